// changes.h: waiting for a condition that a component's own callback says may have changed,
// instead of sleeping and looking again. Hand note() to the component's hook (a broker's
// changed, a relay's placesChanged, ...) and wait with until().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/time.h"

namespace vantoric::testing {

class Changes {
 public:
  // Called by the component after the state the condition reads has changed, with none of its
  // locks held.
  void note() {
    std::lock_guard lk(mu_);
    n_++;
    cv_.notify_all();
  }
  // A function that calls note(), for a callback field; this must outlive the component's use.
  template <class... Args>
  std::function<void(Args...)> func() {
    return [this](Args...) { note(); };
  }
  // Waits until cond holds, looking again after every note; false when limit passes first,
  // which guards against a hang and measures nothing. cond runs without this object's lock, so
  // it may take the component's.
  bool until(const std::function<bool()>& cond, base::Duration limit = 30 * base::Second) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard lk(mu_);
        seen = n_;
      }
      if (cond()) return true;
      std::unique_lock lk(mu_);
      if (!cv_.wait_until(lk, deadline, [&] { return n_ != seen; })) {
        lk.unlock();
        return cond();
      }
    }
  }

 private:
  std::mutex mu_;  // guards n_
  std::condition_variable cv_;
  uint64_t n_ = 0;
};

}  // namespace vantoric::testing
