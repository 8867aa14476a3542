// log_test.cpp: tests of base/log.h.
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantoric::base {
namespace {

TEST(LogLimiter, FirstLineAtOnceThenOnePerPeriodWithTheCountHeldBack) {
  std::vector<std::string> lines;
  LogFunc logf([&](const std::string& l) { lines.push_back(l); });
  MonoTime t{};
  LogLimiter lim;
  lim.mono = [&] { return t; };

  struct step {
    Duration after;  // since the start
    const char* kind;
    const char* line;
    const char* want;  // what is written, or nullptr when held back
  };
  const step steps[] = {
      {0 * Second, "hs", "a 1", "a 1"},
      {1 * Second, "hs", "a 2", nullptr},
      {2 * Second, "hs", "a 3", nullptr},
      // Another kind has its own period.
      {3 * Second, "open", "b 1", "b 1"},
      {9 * Second, "hs", "a 4", nullptr},
      {10 * Second, "hs", "a 5", "a 5 (and 3 more since the last line of this kind)"},
      {11 * Second, "hs", "a 6", nullptr},
      // Nothing held back since the last line: written plain.
      {13 * Second, "open", "b 2", "b 2"},
      {40 * Second, "hs", "a 7", "a 7 (and 1 more since the last line of this kind)"},
      {60 * Second, "hs", "a 8", "a 8"},
  };
  for (const auto& s : steps) {
    t = MonoTime{} + s.after;
    size_t before = lines.size();
    lim.Log(logf, s.kind, s.line);
    if (s.want == nullptr) {
      EXPECT_EQ(lines.size(), before) << s.line;
    } else {
      ASSERT_EQ(lines.size(), before + 1) << s.line;
      EXPECT_EQ(lines.back(), s.want);
    }
  }
}

}  // namespace
}  // namespace vantoric::base
