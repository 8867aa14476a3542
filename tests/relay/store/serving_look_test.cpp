// serving_look_test.cpp: the look at a state directory (`relay pair` asking whether a relay serves
// it) against a relay taking and giving up its hold, on this system's own locks: looks, however
// many and however often, never make a starting relay think the directory is taken, and a held
// directory is always seen as served.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "relay/store/serving.h"
#include "relay/store/store.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

TEST(ServingLook, LooksNeverTurnAStartingRelayAway) {
  testing::TempDir d;
  std::string dir = d.file("state");
  relayStore st(dir, -1);
  {
    auto [hold, err] = holdStateDir(st);
    ASSERT_FALSE(err) << err.Text();
  }
  std::atomic<bool> done{false};
  std::atomic<int> looks{0};
  std::vector<std::jthread> lookers;
  for (int i = 0; i < 6; i++)
    lookers.emplace_back([&] {
      while (!done) {
        (void)relayServing(dir);
        looks++;
      }
    });
  std::string failed;
  for (int i = 0; i < 200 && failed.empty(); i++) {
    auto [hold, err] = holdStateDir(st);
    if (err)
      failed = "hold " + std::to_string(i) + ": " + err.Text();
    else if (!relayServing(dir))
      failed = "hold " + std::to_string(i) + " not seen";
  }
  done = true;
  lookers.clear();
  EXPECT_EQ(failed, "");
  EXPECT_GT(looks.load(), 0);
  EXPECT_FALSE(relayServing(dir));
}

}  // namespace
}  // namespace vantoric
