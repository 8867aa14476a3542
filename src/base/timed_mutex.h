// timed_mutex.h: a mutex that can be waited for with a limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/time.h"

namespace vantoric::base {

// What std::timed_mutex offers, built on a mutex and a condition variable. libstdc++'s timed
// lock calls pthread_mutex_clocklock, which ThreadSanitizer does not see, so every section
// taken that way looked unguarded to it; a condition variable's wait it does see.
class TimedMutex {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    free_.wait(lk, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Clock, class Dur>
  bool try_lock_until(const std::chrono::time_point<Clock, Dur>& t) {
    std::unique_lock lk(mu_);
    if (!free_.wait_until(lk, t, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    return try_lock_until(std::chrono::steady_clock::now() + d);
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace vantoric::base
