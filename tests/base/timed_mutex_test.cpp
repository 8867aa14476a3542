// timed_mutex_test.cpp: tests of base/timed_mutex.h.
#include "base/timed_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace vantoric::base {
namespace {

TEST(TimedMutex, WaitsWithALimitAndOrdersWhatItGuards) {
  TimedMutex mu;
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_for(std::chrono::milliseconds(20)));
  EXPECT_FALSE(mu.try_lock_until(MonoNow()));
  mu.unlock();

  // Sections taken by a limited wait in one thread and a plain lock in another are ordered:
  // under ThreadSanitizer an unseen lock shows here as a race on n.
  int n = 0;
  mu.lock();
  std::thread t([&] {
    for (int i = 0; i < 1000; i++) {
      while (!mu.try_lock_for(std::chrono::seconds(60))) {
      }
      n++;
      mu.unlock();
    }
  });
  mu.unlock();
  for (int i = 0; i < 1000; i++) {
    std::lock_guard lk(mu);
    n++;
  }
  t.join();
  EXPECT_EQ(n, 2000);
}

}  // namespace
}  // namespace vantoric::base
