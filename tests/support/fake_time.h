// fake_time.h: a clock a test moves by hand, read as wall time and as monotonic time; the two
// move together, as a sleep of the component under test moves them.
#pragma once

#include <chrono>
#include <mutex>

#include "base/time.h"

namespace vantoric::testing {

struct FakeTime {
  std::mutex mu;  // guards t
  base::Time t = std::chrono::system_clock::now();
  base::Time now() {
    std::lock_guard lk(mu);
    return t;
  }
  base::MonoTime mono() { return base::MonoTime(now().time_since_epoch()); }
  void advance(base::Duration d) {
    std::lock_guard lk(mu);
    t += d;
  }
};

}  // namespace vantoric::testing
