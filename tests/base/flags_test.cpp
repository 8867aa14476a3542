// flags_test.cpp: the flag parser every command uses, through parseFlags as the commands call it:
// value forms, switches, positional words among flags, "--", integer forms and limits, and its
// messages.
#include "base/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vantoric {
namespace {

// Everything one parse yields, copied out of the flag set so that a case can compare it after the
// set is gone. parseWith fills it by position, so the order of the fields must match its return
// line.
struct parsed {
  std::vector<std::string> positional;
  std::string state;
  bool v = false;
  int64_t n = 7;
  base::Duration every = 10 * base::Second;
  std::set<std::string> given;
  base::Error err;
};

// Builds a fresh flag set for each call, so no value or given flag carries over from one case to
// the next. The defaults set here, 7 for n and 10 seconds for every, are what the tables expect
// when a row leaves a flag out.
parsed parseWith(const std::vector<std::string>& words) {
  flagSet fs("test");
  std::string* state = fs.text("state", "", "");
  bool* v = fs.boolean("v", false, "");
  int64_t* n = fs.integer("n", 7, "");
  base::Duration* every = fs.duration("every", 10 * base::Second, "");
  auto [pos, err] = parseFlags(fs, words);
  // The pointers are read only now, after parseFlags has stored the values; read earlier they
  // would give the defaults. They are copied out before fs goes out of scope.
  return {pos, *state, *v, *n, *every, fs.given(), err};
}

// Puts each word in brackets for the failure trace, so that an empty word or a space inside one
// can be seen: "--n" and "1" give "[--n][1]".
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += "[" + w + "]";
  return s;
}

TEST(parseFlags, valueFormsSwitchesAndPositionalWords) {
  using V = std::vector<std::string>;
  // The two ends of the range. The smallest value has a magnitude one greater than the largest, so
  // "-9223372036854775808" fails in a parser that first builds the positive number in an int64_t.
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  struct {
    V words;
    V positional;
    std::string state;
    bool v;
    int64_t n;
    // Stands last with a default, so that rows can leave it out and still check that the flag kept
    // its 10 seconds. Only the "1m30s" row sets it.
    base::Duration every = 10 * base::Second;
  } cases[] = {
      {{"--state=/x"}, {}, "/x", false, 7},
      {{"-state", "/x"}, {}, "/x", false, 7},
      {{"--state", "--v"}, {}, "--v", false, 7},  // the next word is the value, whatever it is
      {{"--state="}, {}, "", false, 7},
      {{"--state=a=b"}, {}, "a=b", false, 7},
      {{"--n", "1", "--n", "2"}, {}, "", false, 2},  // the last one given counts
      {{"--v"}, {}, "", true, 7},
      {{"--v=false"}, {}, "", false, 7},
      {{"-v=T"}, {}, "", true, 7},
      {{"--v", "false"}, {"false"}, "", true, 7},  // a bare switch takes no next word
      {{"a", "--n", "3", "b", "--v"}, {"a", "b"}, "", true, 3},
      {{"-"}, {"-"}, "", false, 7},
      {{"--", "--n", "5"}, {"--n", "5"}, "", false, 7},
      // After "--" one word is positional; the words after it are flags again.
      {{"--", "a", "--n", "5"}, {"a"}, "", false, 5},
      {{"a", "--", "--v"}, {"a", "--v"}, "", false, 7},
      {{"--every", "1m30s"}, {}, "", false, 7, 90 * base::Second},
      {{"--n=0x1F"}, {}, "", false, 31},
      {{"--n=0X1_f"}, {}, "", false, 31},
      {{"--n=-0b101"}, {}, "", false, -5},
      {{"--n=0o17"}, {}, "", false, 15},
      {{"--n=017"}, {}, "", false, 15},
      {{"--n=+5"}, {}, "", false, 5},
      {{"--n=-0"}, {}, "", false, 0},
      {{"--n=9223372036854775807"}, {}, "", false, max},
      {{"--n=-9223372036854775808"}, {}, "", false, min},
      {{"--n=0x7fffffffffffffff"}, {}, "", false, max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    parsed p = parseWith(c.words);
    // A parse error ends the whole test here, so the rows after it do not run; the trace names the
    // words that failed.
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_EQ(p.positional, c.positional);
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.v, c.v);
    EXPECT_EQ(p.n, c.n);
    EXPECT_EQ(p.every, c.every);
  }
}

// A flag counts as given because it is named on the line, not because its value changed: 7 and
// false are the defaults, and comparing values would miss both.
TEST(parseFlags, givenCountsFlagsOnTheLineEvenAtTheirDefault) {
  parsed p = parseWith({"x", "--n=7", "--v=false", "y"});
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(p.given, (std::set<std::string>{"n", "v"}));
  // "--state" is the one word that "--" makes positional, and "s" is then a plain word, so no flag
  // is given. In the next line "a" takes that place and "--state" is a flag again.
  EXPECT_TRUE(parseWith({"--", "--state", "s"}).given.empty());
  EXPECT_EQ(parseWith({"--", "a", "--state", "s"}).given, (std::set<std::string>{"state"}));
}

// Besides the texts, the table fixes where the integer forms end: "_" is taken only singly between
// digits after a base prefix, so "1_000" fails while "0X1_f" passes above, and "08" fails because
// a leading 0 means octal. 18446744073709551616 and 0x10000000000000000 are both 2^64, which would
// wrap to 0 in 64 bits if overflow went unnoticed.
TEST(parseFlags, mistakesAreUsageErrorsWithTheParsersMessage) {
  struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"--x"}, "flag provided but not defined: -x"},
      {{"a", "--x=1"}, "flag provided but not defined: -x"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"--n"}, "flag needs an argument: -n"},
      {{"a", "-state"}, "flag needs an argument: -state"},
      {{"---n", "1"}, "bad flag syntax: ---n"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"--v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"--v="}, R"(invalid boolean value "" for -v: parse error)"},
      {{"--n", "x"}, R"(invalid value "x" for flag -n: parse error)"},
      {{"--n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"--n", "-"}, R"(invalid value "-" for flag -n: parse error)"},
      {{"--n", "1.5"}, R"(invalid value "1.5" for flag -n: parse error)"},
      {{"--n", "1_000"}, R"(invalid value "1_000" for flag -n: parse error)"},
      {{"--n", "0x"}, R"(invalid value "0x" for flag -n: parse error)"},
      {{"--n", "0x1__f"}, R"(invalid value "0x1__f" for flag -n: parse error)"},
      {{"--n", "0x1f_"}, R"(invalid value "0x1f_" for flag -n: parse error)"},
      {{"--n", "08"}, R"(invalid value "08" for flag -n: parse error)"},
      {{"--n", "0b2"}, R"(invalid value "0b2" for flag -n: parse error)"},
      {{"--n", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"--n", "-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -n: value out of range)"},
      {{"--n", "18446744073709551616"},
       R"(invalid value "18446744073709551616" for flag -n: value out of range)"},
      {{"--n", "0x10000000000000000"},
       R"(invalid value "0x10000000000000000" for flag -n: value out of range)"},
      {{"--every", "10"}, R"(invalid value "10" for flag -every: parse error)"},
      {{"--every", "3d"}, R"(invalid value "3d" for flag -every: parse error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.words));
    parsed p = parseWith(c.words);
    EXPECT_EQ(p.err.Text(), c.err);
    // As gives null when the error is of another type, so the pointer is checked before msg is
    // read.
    auto* u = p.err.As<usageError>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->msg, c.err);
    // Holds even for rows such as "a", "--x=1", where a positional word came before the mistake: a
    // failed parse hands back no partial list.
    EXPECT_TRUE(p.positional.empty());
  }
}

}  // namespace
}  // namespace vantoric
