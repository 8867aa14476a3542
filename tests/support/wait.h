// wait.h: waiting for a condition that nothing announces (a file another process writes, a
// lock it takes, a count behind a lock), looked at often until a generous bound. Where an event
// can be waited for (a condition variable, a log line, a process exit), wait for that instead.
#pragma once

#include <chrono>
#include <thread>

namespace vantoric::testing {

// Calls cond until it returns true (then true) or bound has passed on the monotonic clock
// (then false, after one last look).
template <class Cond>
bool waitFor(Cond&& cond, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vantoric::testing
