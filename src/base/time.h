// time.h: the clock types every component uses, and durations written and read the way
// people type them ("1m30s", "500ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantoric::base {

using Duration = std::chrono::nanoseconds;
// The wall clock: only for moments that are shown or stored. It may step (NTP at boot, a
// manual change), so nothing is measured with it.
using Time = std::chrono::system_clock::time_point;
inline Time Now() { return std::chrono::system_clock::now(); }
// The monotonic clock: every deadline, time-out, back-off, hold and sleep is measured on it.
// Its zero (MonoTime{}) stands for "no deadline" where a deadline is optional.
using MonoTime = std::chrono::steady_clock::time_point;
inline MonoTime MonoNow() { return std::chrono::steady_clock::now(); }

constexpr Duration Nanosecond = std::chrono::nanoseconds(1);
constexpr Duration Microsecond = std::chrono::microseconds(1);
constexpr Duration Millisecond = std::chrono::milliseconds(1);
constexpr Duration Second = std::chrono::seconds(1);
constexpr Duration Minute = std::chrono::minutes(1);
constexpr Duration Hour = std::chrono::hours(1);

// "15m0s", "1h0m0s", "1.5s", "500ms", "0s".
std::string FormatDuration(Duration d);
// A decimal number with a unit, several in a row allowed: "10s", "1m30s", "1.5h", "-2ms".
// Units ns, us (or µs), ms, s, m, h. Errors: "invalid duration %q", "missing unit in duration
// %q", "unknown unit %q in duration %q".
Result<Duration> ParseDuration(std::string_view s);

// Whole seconds since 1970 (UTC).
inline int64_t Unix(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         (t.time_since_epoch() < Duration::zero() &&
                  t.time_since_epoch() % std::chrono::seconds(1) != Duration::zero()
              ? 1
              : 0);
}
inline Time FromUnix(int64_t sec) { return Time(std::chrono::seconds(sec)); }

}  // namespace vantoric::base

namespace vantoric::base {

// Sleeps for d or until stop is requested; false when the stop came first.
bool SleepCtx(std::stop_token stop, Duration d);

}  // namespace vantoric::base
