// json_test.cpp: tests of base/json.h.
#include "base/json.h"

#include <gtest/gtest.h>

namespace vantoric::base {
namespace {

// Json writes its keys sorted, while OJson keeps the order of insertion. Whole floats lose their
// point, so 3.0 becomes 3, and the switch to an exponent lies between 1e20 and 1e21 at the large
// end and between 1e-6 and 1e-7 at the small end.
TEST(JSONCompact, followsTheOutputRules) {
  Json m = {{"z", 1}, {"a", "<b>&"}, {"m", Json::array({3.0, 230.0, 1e20, 1e-6, 2.5e-5, 0.1})}};
  EXPECT_EQ(JSONCompact(m),
            R"({"a":"\u003cb\u003e\u0026","m":[3,230,100000000000000000000,0.000001,0.000025,0.1],"z":1})");
  OJson rec;
  rec["z"] = nullptr;
  rec["a"] = "\xE2\x80\xA8";
  // A byte that is not valid UTF-8 is written as the replacement character U+FFFD instead of
  // failing the whole output.
  rec["bad"] = std::string("\xff");
  EXPECT_EQ(JSONCompact(rec), "{\"z\":null,\"a\":\"\\u2028\",\"bad\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(JSONIndent(OJson::object()), "{}\n");
  // Empty containers stay on one line, and the indented form ends with a newline, which the
  // compact form does not.
  EXPECT_EQ(JSONIndent(OJson{{"a", OJson::array()}, {"b", {1, 2}}}),
            "{\n  \"a\": [],\n  \"b\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(JSONCompact(Json(1e21)), "1e+21");
  EXPECT_EQ(JSONCompact(Json(-1e-7)), "-1e-7");
}

// One reader goes over the good fields first, so that err() can be seen empty before a wrong type
// sets it. "Machine" and "MACHINE" both match "machine" and the later one wins; 2.0 is accepted as
// the integer 2.
TEST(JSONReader, matchesKeysWithoutCaseAndNamesTheWrongTypeByPath) {
  auto [v, err] = ParseJSON(
      R"({"Machine":"m1","MACHINE":"m2","n":3,"f":2.0,"list":null,"kvm":{"Port":"x"},"arr":[{"ok":true},{"ok":1}]})");
  ASSERT_FALSE(err);
  JSONReader r(v);
  std::string machine;
  int64_t n = 0, f = 0;
  // Starts filled so that the null in the text can be seen to empty the list, not leave it as it
  // was.
  std::vector<std::string> list{"stale"};
  r.str("machine", machine);
  r.integer("n", n);
  r.integer("f", f);
  r.strings("list", list);
  EXPECT_EQ(machine, "m2");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(f, 2);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(r.err());
  int port = 0;
  // The inner reader meets the wrong type, but the error is read from the outer one, with "kvm."
  // put before the key.
  r.object("kvm", [&](JSONReader& k) { k.integer("port", port); });
  EXPECT_EQ(r.err().Text(), "kvm.port: wrong type");
  // A new reader, because r already holds the error about the port.
  JSONReader r2(v);
  r2.array("arr", [](JSONReader& e) {
    bool ok = false;
    e.boolean("ok", ok);
  });
  // Elements are counted from 0, so 1 is the second one, whose number 1 does not pass as a
  // boolean.
  EXPECT_EQ(r2.err().Text(), "arr.1.ok: wrong type");
  EXPECT_TRUE(ParseJSON("{\"a\":").err);
}

// Arrays inside one another and nothing else: a depth of 2 gives "[[]]".
std::string nested(int depth) {
  return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
}
// Each member gets its own number as key, so that none is a duplicate: 2 gives {"0":0,"1":0}.
std::string objectOf(int members) {
  std::string s = "{";
  for (int i = 0; i < members; i++) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return s + "}";
}
// The element may itself be an array text, which lets the cases pass the bound on values while
// each array stays within its own: 9 arrays of 4096 make 9 * 4097 + 1 = 36874 values, as the
// arrays count too.
std::string arrayOf(int elements, const std::string& element = "0") {
  std::string s = "[";
  for (int i = 0; i < elements; i++) s += (i ? "," : "") + element;
  return s + "]";
}

// What one text may hold, with the default bounds (those of a request) and with wider ones.
TEST(ParseJSON, boundsDepthMembersElementsAndValues) {
  // Depth, members, elements and values, in that order, small enough to pass one at a time.
  // "[[1,2,3],[4,5,6],[7,8]]" has 8 numbers and 4 arrays, 12 values against 10, yet no array holds
  // more than 3. Members are counted by distinct key, so the row with "a" twice fits in 3.
  JSONLimits small{4, 3, 3, 10};
  struct {
    const char* name;
    std::string text;
    JSONLimits lim;
    std::string err;  // empty: parses
  } cases[] = {
      {"32 levels", nested(32), {}, ""},
      {"33 levels", nested(33), {}, "nested deeper than 32"},
      {"a million levels", nested(1000000), {}, "nested deeper than 32"},
      {"1024 members", objectOf(1024), {}, ""},
      {"1025 members", objectOf(1025), {}, "more than 1024 members in an object"},
      {"4096 elements", arrayOf(4096), {}, ""},
      {"4097 elements", arrayOf(4097), {}, "more than 4096 elements in an array"},
      // 9 arrays of 4096 and the outer one: past 32768 values however they are spread.
      {"36874 values", arrayOf(9, arrayOf(4096)), {}, "more than 32768 values"},
      {"28680 values", arrayOf(7, arrayOf(4096)), {}, ""},
      {"state file", arrayOf(9, arrayOf(4096)), fileJSONLimits, ""},
      {"512-character number", "[0." + std::string(510, '1') + "]", {}, ""},
      {"513-character number",
       "[1" + std::string(512, '0') + "]",
       {},
       "a number longer than 512 characters"},
      {"digits in strings",
       R"(["\")" + std::string(2000, '1') + R"(\\",")" + std::string(2000, '2') + R"("])",
       {},
       ""},
      {"own limits: depth", nested(5), small, "nested deeper than 4"},
      {"own limits: members", R"({"a":1,"b":2,"a":3,"c":4})", small, ""},
      {"own limits: a fourth member", R"({"a":1,"b":2,"c":3,"d":4})", small,
       "more than 3 members in an object"},
      {"own limits: elements", "[1,2,3,4]", small, "more than 3 elements in an array"},
      {"own limits: values", "[[1,2,3],[4,5,6],[7,8]]", small, "more than 10 values"},
      {"not JSON",
       R"({"a":)",
       {},
       "parse error at line 1, column 6: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"trailing text",
       "{} x",
       {},
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
       "last read: '{} x'; expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [v, err] = ParseJSON(c.text, c.lim);
    EXPECT_EQ(err ? err.Text() : "", c.err);
    // The library's own parser as the reference for what was built.
    if (!err) {
      // Both sides go through the same writer, so a difference can come only from what the two
      // parsers built. Texts that were refused are not compared.
      EXPECT_EQ(JSONCompact(v), JSONCompact(OJson::parse(c.text)));
    }
  }
}

// Keys exactly equal keep the last value in the first one's place; Field takes the last key
// that matches without case, as it always has.
TEST(ParseJSON, duplicateKeysLastValueWins) {
  auto [v, err] = ParseJSON(R"({"t":"a","T":"b","n":1,"t":"c","n":{"x":[1]}})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(JSONCompact(v), R"({"t":"c","T":"b","n":{"x":[1]}})");
  // The value "c" was read last, but it sits in the place of the first "t", so "T" is the last key
  // that matches.
  EXPECT_EQ(Field(v, "t")->get<std::string>(), "b");
  EXPECT_EQ(JSONCompact(*Field(v, "N")), R"({"x":[1]})");
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it must be kept as
  // unsigned and not turned into a float.
  auto [n, nerr] = ParseJSON(R"([-1,18446744073709551615,1.5,"s",true,null])");
  ASSERT_FALSE(nerr);
  // The library's is_number_integer is true for unsigned numbers as well, so the second half is
  // needed to show that -1 is held as signed.
  EXPECT_TRUE(n[0].is_number_integer() && !n[0].is_number_unsigned());
  EXPECT_TRUE(n[1].is_number_unsigned());
  EXPECT_TRUE(n[2].is_number_float());
}

}  // namespace
}  // namespace vantoric::base
