// sync.h: small concurrency pieces the standard library lacks.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vantoric::base {

// Counts tasks in flight; Wait returns when the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    n_ += n;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;  // guards n_
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace vantoric::base
