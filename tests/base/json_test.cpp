#include "base/json.h"

#include <gtest/gtest.h>

namespace vantoric::base {
namespace {

TEST(JSONCompact, followsTheOutputRules) {
  Json m = {{"z", 1}, {"a", "<b>&"}, {"m", Json::array({3.0, 230.0, 1e20, 1e-6, 2.5e-5, 0.1})}};
  EXPECT_EQ(JSONCompact(m),
            R"({"a":"\u003cb\u003e\u0026","m":[3,230,100000000000000000000,0.000001,0.000025,0.1],"z":1})");
  OJson rec;
  rec["z"] = nullptr;
  rec["a"] = "\xE2\x80\xA8";
  rec["bad"] = std::string("\xff");
  EXPECT_EQ(JSONCompact(rec), "{\"z\":null,\"a\":\"\\u2028\",\"bad\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(JSONIndent(OJson::object()), "{}\n");
  EXPECT_EQ(JSONIndent(OJson{{"a", OJson::array()}, {"b", {1, 2}}}),
            "{\n  \"a\": [],\n  \"b\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(JSONCompact(Json(1e21)), "1e+21");
  EXPECT_EQ(JSONCompact(Json(-1e-7)), "-1e-7");
}

TEST(JSONReader, matchesKeysWithoutCaseAndNamesTheWrongTypeByPath) {
  auto [v, err] = ParseJSON(
      R"({"Machine":"m1","MACHINE":"m2","n":3,"f":2.0,"list":null,"kvm":{"Port":"x"},"arr":[{"ok":true},{"ok":1}]})");
  ASSERT_FALSE(err);
  JSONReader r(v);
  std::string machine;
  int64_t n = 0, f = 0;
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
  r.object("kvm", [&](JSONReader& k) { k.integer("port", port); });
  EXPECT_EQ(r.err().Text(), "kvm.port: wrong type");
  JSONReader r2(v);
  r2.array("arr", [](JSONReader& e) {
    bool ok = false;
    e.boolean("ok", ok);
  });
  EXPECT_EQ(r2.err().Text(), "arr.1.ok: wrong type");
  EXPECT_TRUE(ParseJSON("{\"a\":").err);
}

}  // namespace
}  // namespace vantoric::base
