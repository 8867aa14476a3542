// time.cpp: the clock types every component uses, and durations written and read the way people
// type them ("1m30s", "500ms").
#include "base/time.h"

#include <limits>

#include "base/format.h"

namespace vantoric::base {

namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string fixedFrac(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; i++) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros lost by to_string: 1050 with prec 3 has frac 50, padded to "050",
    // trimmed to "05", giving "1.05".
    f.insert(0, prec - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Under a second: the largest unit that keeps the number at least 1.
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fixedFrac(u, 3) + "µs";
    } else {
      out = fixedFrac(u, 6) + "ms";
    }
  } else {
    // For 3661.5 s this leaves 1.5 s and 61 minutes, which become "1h1m1.5s". Smaller units stay
    // once a larger one is present, so one hour is "1h0m0s".
    uint64_t secNanos = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    out = fixedFrac(secNanos, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&] { return Result<Duration>{{}, Errorf("invalid duration %q", orig)}; };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return {Duration::zero(), {}};
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Stops before whole * 10 + 9 could wrap around.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid();
      whole = whole * 10 + uint64_t(s[i] - '0');
      digits = true;
      i++;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += (s[i] - '0') * scale;
        digits = true;
        i++;
      }
    }
    // ".5s" and "1.s" pass, "." and "s" do not.
    if (!digits) return invalid();
    // The unit runs up to the next digit or dot, so "1h30m" splits into 1 h and 30 m, while "1h
    // 30m" fails on the unit "h ".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return {{}, Errorf("missing unit in duration %q", orig)};
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return {{}, Errorf("unknown unit %q in duration %q", unit, orig)};
    total += (static_cast<long double>(whole) + frac) * mult;
    // Checked after each pair, so the conversion to int64_t below never sees a larger total.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // Rounds to the nearest nanosecond, 1.7ns to 2 and 0.4ns to 0. The sign comes afterwards, so
  // negative values round alike.
  auto n = static_cast<int64_t>(total + 0.5L);
  return {Duration(neg ? -n : n), {}};
}

}  // namespace vantoric::base

#include <condition_variable>
#include <mutex>

namespace vantoric::base {

bool SleepCtx(std::stop_token stop, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate stays false, so stray wake-ups resume the wait and wait_for returns false for
  // time-out and stop alike. The token decides: true after a full sleep, false once stop was
  // requested.
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace vantoric::base
