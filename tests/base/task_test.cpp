// task_test.cpp: tests of base/task.h.
#include "base/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_book.h"

namespace vantoric {
namespace {

// Blocks a task until its stop token is requested; records that it saw the stop.
void untilStopped(std::stop_token st, std::atomic<int>& ended) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate stays false, so a spurious wake-up goes back to waiting and the stop request
  // alone ends the wait. A token already stopped returns at once.
  cv.wait(lk, st, [] { return false; });
  ended++;
}

TEST(TaskGroup, containsAndLogsWhatATaskThrows) {
  testing::LogBook logs;
  base::TaskGroup g(logs.func());
  std::atomic<int> after{0};
  ASSERT_TRUE(g.Go("broken", [](std::stop_token) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(g.Go("odd", [](std::stop_token) { throw 7; }));
  g.Wait();
  // The group and the process go on: a later task runs as usual.
  ASSERT_TRUE(g.Go("after", [&](std::stop_token) { after++; }));
  g.Wait();
  EXPECT_EQ(after.load(), 1);
  std::vector<std::string> lines = logs.take();
  // The two tasks may fail in either order, so the lines are sorted first.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"broken: boom", "odd: unknown failure"}));
}

TEST(TaskGroup, stopReachesEveryTaskAndWaitJoinsThem) {
  base::TaskGroup g;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(g.Go("waiter", [&](std::stop_token st) { untilStopped(st, ended); }));
  // A task may start another; Wait joins that one too.
  std::atomic<bool> childStarted{false};
  ASSERT_TRUE(g.Go("starter", [&](std::stop_token) {
    childStarted = g.Go("child", [&](std::stop_token st) { untilStopped(st, ended); });
    childStarted.notify_all();
  }));
  // Without this wait, Stop could arrive before the starter has called Go; the child would be
  // refused and the count would end at 3 instead of 4.
  childStarted.wait(false);
  EXPECT_EQ(ended.load(), 0);
  g.Stop();
  g.Wait();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(g.Running(), 0);
}

TEST(TaskGroup, goAfterStopRefusesAndRunsNothing) {
  testing::LogBook logs;
  base::TaskGroup g(logs.func());
  g.Stop();
  bool ran = false;
  EXPECT_FALSE(g.Go("late", [&](std::stop_token) { ran = true; }));
  g.Wait();
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, parentTokenStopsTheGroupAndDestructorJoins) {
  std::stop_source parent;
  // Declared outside both blocks: the tasks hold a reference to it, and it is read after the
  // second group is gone.
  std::atomic<int> ended{0};
  {
    base::TaskGroup g({}, parent.get_token());
    ASSERT_TRUE(g.Go("waiter", [&](std::stop_token st) { untilStopped(st, ended); }));
    // Nobody calls Stop here; the parent's request releases the waiter and makes the group refuse
    // later tasks.
    parent.request_stop();
    g.Wait();
    EXPECT_EQ(ended.load(), 1);
    EXPECT_FALSE(g.Go("late", [](std::stop_token) {}));
  }
  {
    base::TaskGroup g;
    ASSERT_TRUE(g.Go("waiter", [&](std::stop_token st) { untilStopped(st, ended); }));
  }  // stopped and joined here
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace vantoric
