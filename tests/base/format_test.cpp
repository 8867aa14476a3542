// format_test.cpp: tests of base/format.h.
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace vantoric::base {
namespace {

// Checks the formatter on whole strings, since width and padding show only there: "%5.1f" turns
// 3.14159 into "  3.1", which after the space in the format makes three spaces. "%[2]s" picks an
// argument by its number, counted from 1, and "%q" escapes a byte that is not valid UTF-8 but
// leaves é as it is.
TEST(Sprintf, verbsTheMessagesUse) {
  struct {
    std::string got, want;
  } cases[] = {
      {Sprintf("invalid value %q for flag -%s: %v", "a\"b\n", "every", Error::New("parse error")),
       R"(invalid value "a\"b\n" for flag -every: parse error)"},
      {Sprintf("%v %v %v", true, 15 * Minute, Duration(1500 * Millisecond)), "true 15m0s 1.5s"},
      {Sprintf("%[2]s-%[1]s", "a", "b"), "b-a"},
      {Sprintf("%d%% %5.1f|%-4s|%04d|%x", 42, 3.14159, "ab", 7, 255), "42%   3.1|ab  |0007|ff"},
      {Sprintf("%q", "\x01\xff é"), R"("\x01\xff é")"},
      {Sprintf("%v %v", 0.000025, 1e21), "0.000025 1e+21"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, wrapKeepsTheInnerErrorReachable) {
  static const Error errTooMany = Error::New("too many different accounts");
  struct usageError {
    std::string msg;
    std::string text() const { return msg; }
  };
  Error inner = Errorf("store: %w", errTooMany);
  Error outer = Errorf("%s: %w", "devices.json", inner);
  EXPECT_EQ(outer.Text(), "devices.json: store: too many different accounts");
  EXPECT_TRUE(outer.Is(errTooMany));
  // Is goes by identity, not by text: a second error made with the same words does not match.
  EXPECT_FALSE(Error::New("too many different accounts").Is(errTooMany));
  // As finds the typed error by its type through the "relay: " wrap. An Errorf without %w, as in
  // the last check, has nothing inside to find.
  Error u = Errorf("relay: %w", Error::Of(usageError{"bad flag"}));
  ASSERT_NE(u.As<usageError>(), nullptr);
  EXPECT_EQ(u.As<usageError>()->msg, "bad flag");
  EXPECT_EQ(Errorf("plain %s", "x").As<usageError>(), nullptr);
}

// Each row is checked both ways: the duration must format to the text, and the text must parse
// back to the same duration. Duration(5) giving "5ns" shows that a bare count is in nanoseconds.
TEST(Duration, formatsAndParsesLikePeopleTypeThem) {
  struct {
    Duration d;
    std::string text;
  } cases[] = {
      {Duration::zero(), "0s"},   {15 * Minute, "15m0s"},        {Hour, "1h0m0s"},
      {1500 * Millisecond, "1.5s"}, {500 * Millisecond, "500ms"}, {90 * Second, "1m30s"},
      {-2 * Second, "-2s"},       {1500 * Microsecond, "1.5ms"}, {Duration(5), "5ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto [d, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(d, c.d) << c.text;
  }
  // A number needs a unit, and a unit needs a number. The flag parser reports the first two of
  // these texts as just "parse error".
  EXPECT_EQ(ParseDuration("10").err.Text(), R"(missing unit in duration "10")");
  EXPECT_EQ(ParseDuration("3d").err.Text(), R"(unknown unit "d" in duration "3d")");
  EXPECT_EQ(ParseDuration("s").err.Text(), R"(invalid duration "s")");
  EXPECT_EQ(ParseDuration("").err.Text(), R"(invalid duration "")");
}

}  // namespace
}  // namespace vantoric::base
