// waiting_call.h: a call (a read, a write, a handshake) run on a thread of its own, and a way
// to tell that it waits: it sleeps in the kernel. A test changes a deadline or closes a stream
// only then, so the change reaches a call that is really waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/time.h"

namespace vantoric::testing {

// The calling thread, as sleepsInKernel names it (waiting_call_linux.cpp, _windows.cpp).
int64_t currentThread();
// True when thread t of this process sleeps in the kernel now: waits on a stream, a lock or a
// timer.
bool sleepsInKernel(int64_t t);

// A call on a thread of its own, so that the test can act while it waits.
class WaitingCall {
 public:
  explicit WaitingCall(std::function<base::Error()> call)
      : th_([this, call = std::move(call)] {
          {
            std::lock_guard lk(mu_);
            tid_ = currentThread();
          }
          cv_.notify_all();
          base::Error err = call();
          {
            std::lock_guard lk(mu_);
            err_ = err;
          }
          cv_.notify_all();
        }) {}

  // True once the call sleeps in the kernel, as a read or write waiting on its stream does;
  // false when that does not happen within 10 s (or the call already ended).
  bool waiting() {
    int64_t tid;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return tid_ != 0; })) return false;
      tid = tid_;
    }
    for (auto until = base::MonoNow() + 10 * base::Second; base::MonoNow() < until;) {
      if (finished()) return false;
      if (sleepsInKernel(tid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool finished() {
    std::lock_guard lk(mu_);
    return err_.has_value();
  }
  // True when the call ends before t.
  bool endsBefore(base::MonoTime t) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [&] { return err_.has_value(); });
  }
  // The call's error once it has ended; nullopt when it has not within 10 s. unstick then makes
  // it end, so the thread can be joined.
  std::optional<base::Error> result(const std::function<void()>& unstick) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return err_.has_value(); })) {
      lk.unlock();
      unstick();
      th_.join();
      return std::nullopt;
    }
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t tid_ = 0;
  std::optional<base::Error> err_;
  std::jthread th_;  // last: it starts once the rest is set up
};

}  // namespace vantoric::testing
