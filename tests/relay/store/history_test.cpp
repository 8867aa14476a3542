// history_test.cpp: tests of relay/store/history.h.
#include "relay/store/history.h"

#include <gtest/gtest.h>

namespace vantoric {
namespace {

base::Time at(int64_t sec) { return base::FromUnix(sec); }

TEST(history, aMinuteAveragesItsSamplesAndClosesOnTheNextMinute) {
  history h;
  // Rounded down to the start of a minute, so the offsets below fall in known minutes.
  const int64_t m0 = 1'800'000'000 / 60 * 60;
  // The means expected below: cpu 210 / 6 = 35, mem 1002.5 rounded to 1003, tx 35 / 6 = 5.83
  // rounded to 6. One answered sample of six makes the minute up, and rx, never given, is left
  // out.
  double cpus[] = {10, 20, 30, 40, 50, 60};
  for (int i = 0; i < 6; i++)
    h.add("m1", at(m0 + i * 10), i == 3, cpus[i], 1000 + i, 9999, std::nullopt, i == 0 ? 5 : 6);
  h.add("m1", at(m0 + 65), false, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt);
  // The current minute is never returned.
  auto [ps, more] = h.query("m1", 0);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_FALSE(more);
  EXPECT_EQ(base::JSONCompact(toJSON(ps[0])),
            "{\"at\":" + std::to_string(m0) + ",\"up\":true,\"cpu\":35,\"mem\":1003,\"tx\":6}");
  // The time asked for is exclusive: a point at m0 itself is not returned.
  EXPECT_TRUE(h.query("m1", m0).first.empty());
  EXPECT_TRUE(h.query("other", 0).first.empty());
  // The open minute of a machine that never answered saves with up false and no numbers.
  auto snap = h.snapshot(at(m0 + 70));
  ASSERT_EQ(snap["m1"].size(), 2u);
  EXPECT_EQ(base::JSONCompact(toJSON(snap["m1"][1])),
            "{\"at\":" + std::to_string(m0 + 60) + ",\"up\":false}");
}

TEST(history, queriesAreCappedAndOldPointsDropOnLoadAndSave) {
  history h;
  h.maxOut = 3;
  const int64_t now = 1'800'000'000 / 60 * 60;
  std::map<std::string, std::vector<point>> saved;
  // Eleven points, newest first, so load has to sort them.
  for (int64_t i = 10; i >= 0; i--) saved["m"].push_back(point{now - i * 60, true, {}, {}, {}, {}});
  saved["m"].push_back(point{now - 86400 - 60, true, {}, {}, {}, {}});  // older than a day
  h.load(saved, at(now));
  auto [first, more] = h.query("m", 0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(more);
  EXPECT_EQ(first[0].at, now - 600);  // the day-old point is gone, the rest sorted
  // Only the points at now - 60 and now are later, fewer than the cap of three.
  auto [rest, more2] = h.query("m", now - 60 * 2);
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_FALSE(more2);

  // A day before this time is now - 90, so again just the last two points are kept.
  auto [back, err] = historyFromJSON(historyToJSON(h.snapshot(at(now + 86400 - 90))));
  ASSERT_FALSE(err);
  EXPECT_EQ(back["m"].size(), 2u);
  EXPECT_TRUE(historyFromJSON(base::OJson::array()).err);
  // Valid JSON of the wrong shape: the error names the file and the machine.
  auto [bad, err2] = base::ParseJSON(R"({"m":[{"at":"x"}]})");
  ASSERT_FALSE(err2);
  EXPECT_EQ(historyFromJSON(bad).err.Text(), "history.json: m: wrong type");
}

}  // namespace
}  // namespace vantoric
