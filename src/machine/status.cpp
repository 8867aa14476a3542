// status.cpp: a machine's CPU share, memory and network rates, computed from two samples of raw
// counters.
#include "machine/status.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <iterator>
#include <thread>

#include "base/format.h"
#include "base/flags.h"
#include "base/output.h"
#include "base/text.h"

namespace vantoric {

namespace {

// Calls f with each line of text, split at line feeds.
template <class F>
void eachLine(std::string_view text, F f) {
  // A final line feed adds no empty line: "a\nb\n" gives "a" and "b". Blank lines in between do
  // reach f, as empty views.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    // Without this, npos + 1 would wrap to zero, nothing would be removed and the loop would not
    // end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Digits only: no sign, no spaces, no overflow.
bool parseUint(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so "12kB" yields 12 with end short
  // of the text and is refused.
  return ec == std::errc() && end == s.data() + s.size();
}

// The first fields of s (as base::Fields splits them), at most `most` of them, into out; returns
// how many. The watcher parses every machine's counters each round: no allocation per line.
size_t leadingFields(std::string_view s, std::string_view* out, size_t most) {
  size_t n = 0, i = 0;
  while (n < most && i < s.size()) {
    while (i < s.size() && base::IsASCIISpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !base::IsASCIISpace(s[i])) i++;
    // Trailing spaces leave start equal to i and add no field. The views point into s and are
    // valid only as long as its text is.
    if (i > start) out[n++] = s.substr(start, i - start);
  }
  return n;
}

// Absent and null both give an empty value without an error. A wrong type is noted in err only if
// none is there yet, so the first bad key is the one reported.
std::optional<uint64_t> readUint(const base::OJson& obj, std::string_view key, base::Error& err) {
  const base::OJson* f = base::Field(obj, key);
  if (!f || f->is_null()) return std::nullopt;
  // Negative numbers and numbers with a fraction are refused too, as they are not stored as
  // unsigned.
  if (!f->is_number_unsigned()) {
    if (!err) err = base::Errorf("%s: wrong type", key);
    return std::nullopt;
  }
  return f->get<uint64_t>();
}

}  // namespace

base::OJson statusJSON(const Status& s) {
  // Tests whether a value is present, not whether it is zero: 0 is printed as 0, and only an
  // absent value as null.
  auto put = [](auto v) { return v ? base::OJson(*v) : base::OJson(nullptr); };
  base::OJson j = base::OJson::object();
  j["cpu_percent"] = put(s.cpuPercent);
  j["mem_used_bytes"] = put(s.memUsedBytes);
  j["mem_total_bytes"] = put(s.memTotalBytes);
  j["net_rx_bytes_per_sec"] = put(s.netRxBytesPerSec);
  j["net_tx_bytes_per_sec"] = put(s.netTxBytesPerSec);
  return j;
}

base::Result<Status> parseStatus(std::string_view text) {
  auto [v, err] = base::ParseJSON(text, {.depth = machineJSONDepth});
  if (err) return {{}, err};
  if (!v.is_object()) return {{}, base::Error::New("value: wrong type")};
  Status s;
  if (const base::OJson* f = base::Field(v, "cpu_percent"); f && !f->is_null()) {
    if (!f->is_number()) return {{}, base::Error::New("cpu_percent: wrong type")};
    s.cpuPercent = f->get<double>();
  }
  // err is known to be empty here, so the four reads can share it and be checked once afterwards.
  s.memUsedBytes = readUint(v, "mem_used_bytes", err);
  s.memTotalBytes = readUint(v, "mem_total_bytes", err);
  s.netRxBytesPerSec = readUint(v, "net_rx_bytes_per_sec", err);
  s.netTxBytesPerSec = readUint(v, "net_tx_bytes_per_sec", err);
  if (err) return {{}, err};
  return {s, {}};
}

Status computeStatus(const counters& first, base::Duration elapsed, const counters& second,
                     const memory& mem) {
  Status s;
  if (mem.ok) {
    s.memUsedBytes = mem.used;
    s.memTotalBytes = mem.total;
  }
  // The total must have grown, or the division would be by zero; busy must not have dropped, or
  // the unsigned difference would wrap. Busy 100 to 150 over total 1000 to 1200 gives 50 / 200, so
  // 25.0.
  if (first.hasCPU && second.hasCPU && second.cpuTotal > first.cpuTotal &&
      second.cpuBusy >= first.cpuBusy) {
    double p = static_cast<double>(second.cpuBusy - first.cpuBusy) /
               static_cast<double>(second.cpuTotal - first.cpuTotal) * 100;
    // std::round takes halves away from zero: 12.25 is shown as 12.3.
    s.cpuPercent = std::round(std::min(p, 100.0) * 10) / 10;
  }
  // Both directions are tested together, so the two rates are present or absent as a pair.
  if (first.hasNet && second.hasNet && elapsed > base::Duration::zero() && second.rx >= first.rx &&
      second.tx >= first.tx) {
    // Whole seconds and the nanoseconds left over are added as doubles: 1.5 s is 1 + 500000000 /
    // 1e9. A growth of 3000 bytes then gives 2000 per second, with any fraction cut off.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    double sec =
        static_cast<double>(secs.count()) + static_cast<double>((elapsed - secs).count()) / 1e9;
    auto rate = [sec](uint64_t delta) -> uint64_t {
      double r = static_cast<double>(delta) / sec;
      // Converting a double at or past 2^64 is undefined; such a rate can only come from a
      // tiny interval, so it is held at the largest value.
      if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
      return static_cast<uint64_t>(r);
    };
    s.netRxBytesPerSec = rate(second.rx - first.rx);
    s.netTxBytesPerSec = rate(second.tx - first.tx);
  }
  return s;
}

cpuTimes parseProcStat(std::string_view text) {
  cpuTimes out;
  bool found = false;
  eachLine(text, [&](std::string_view line) {
    // eachLine cannot be stopped early, so later lines are passed over here.
    if (found) return;
    std::string_view f[9];
    // Nine fields are the label and eight numbers. Guest times come after those and are left out,
    // as Linux already counts them in user time.
    size_t nf = leadingFields(line, f, 9);
    // At least five numbers after the label; older four-number lines lack iowait.
    if (nf < 6 || f[0] != "cpu") return;
    // Set before the numbers are parsed: if one of them is bad, the result stays not ok and no
    // later line is tried.
    found = true;
    uint64_t v[8] = {};
    for (size_t i = 0; i < 8 && i + 1 < nf; i++) {
      if (!parseUint(f[i + 1], v[i])) return;
    }
    // "cpu 10 0 20 60 10 0 0 0" gives total 100 and busy 100 - 60 - 10 = 30. Columns an older
    // kernel lacks stay zero.
    uint64_t total = 0;
    for (uint64_t x : v) total += x;
    out.cpuTotal = total;
    // Busy is everything but idle (3) and iowait (4).
    out.cpuBusy = total - v[3] - v[4];
    out.ok = true;
  });
  return out;
}

memory parseMeminfo(std::string_view text) {
  // The names used below; of each, the last line that gives a number counts.
  static constexpr std::string_view names[] = {"MemTotal", "MemAvailable", "MemFree", "Buffers",
                                               "Cached"};
  std::optional<uint64_t> kv[std::size(names)];
  eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // The whole name must match, so "SwapCached" is not taken for "Cached".
    auto at = std::find(std::begin(names), std::end(names), line.substr(0, colon));
    if (at == std::end(names)) return;
    std::string_view f[1];
    uint64_t kb;
    if (leadingFields(line.substr(colon + 1), f, 1) == 0 || !parseUint(f[0], kb)) return;
    // The value is given in kB; one that would overflow when multiplied by 1024 is ignored like an
    // unreadable line.
    if (kb > std::numeric_limits<uint64_t>::max() / 1024) return;
    // The position in names is the index into kv, and the code below uses fixed indexes, so the
    // order of names must not change on its own.
    kv[at - std::begin(names)] = kb * 1024;
  });
  memory m;
  auto total = kv[0];
  if (!total || *total == 0) return m;
  uint64_t avail;
  if (auto a = kv[1]) {
    avail = *a;
  } else {
    // Kernels without MemAvailable get this estimate, in which a missing part counts as zero.
    avail = kv[2].value_or(0) + kv[3].value_or(0) + kv[4].value_or(0);
  }
  m.total = *total;
  // The cap keeps the subtraction from wrapping: with 8000 total and 9000 available, used is 0.
  m.used = *total - std::min(*total, avail);
  m.ok = true;
  return m;
}

netBytes parseNetDev(std::string_view text) {
  static const std::string_view skippedPrefixes[] = {"tailscale", "docker", "veth", "br-", "virbr"};
  netBytes out;
  eachLine(text, [&](std::string_view line) {
    // Split at the colon, not at spaces, because a counter may directly follow it, as in
    // "eth0:123". The table's heading lines have no colon and drop out here.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = base::Trim(line.substr(0, colon));
    if (name == "lo") return;
    for (auto p : skippedPrefixes) {
      if (name.substr(0, p.size()) == p) return;
    }
    std::string_view f[9];
    uint64_t rx, tx;
    // Field 0 is received bytes and field 8 transmitted bytes, after eight receive columns. Lines
    // of /proc/meminfo also have a colon but too few fields. Both numbers must parse before either
    // is added.
    if (leadingFields(line.substr(colon + 1), f, 9) < 9 || !parseUint(f[0], rx) ||
        !parseUint(f[8], tx))
      return;
    out.rx += rx;
    out.tx += tx;
    out.ok = true;
  });
  return out;
}

bool descriptionSkipped(std::string_view description) {
  std::string lower(description);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes past ASCII can be in a plain char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("tailscale") != std::string::npos ||
         lower.find("loopback") != std::string::npos;
}

statusEnv systemStatusEnv() { return statusEnv{}; }

base::Error cmdStatus(const std::vector<std::string>& args, const base::WriteFunc& out) {
  return runStatus(systemStatusEnv(), args, out);
}

base::Error runStatus(const statusEnv& env, const std::vector<std::string>& args,
                      const base::WriteFunc& out) {
  flagSet fs("status");
  fs.boolean("json", true, "print JSON (the only format; accepted for symmetry)");
  auto [pos, err] = parseFlags(fs, args);
  if (err) return err;
  if (!pos.empty()) return newUsageError("usage: vantoric status --json");

  auto first = env.readCounters();
  if (first.err) return first.err;
  // The clock is read after the first sample, so the time that reading took is not counted in the
  // interval.
  auto t0 = env.now();
  env.sleep(base::Second);
  auto second = env.readCounters();
  if (second.err) return second.err;
  auto mem = env.readMemory();
  if (mem.err) return mem.err;
  // Measured rather than taken as one second, since the sleep can overrun. The interval also
  // covers the second sample and the memory reading.
  auto elapsed = std::chrono::duration_cast<base::Duration>(env.now() - t0);
  return writeJSON(out, statusJSON(computeStatus(first.value, elapsed, second.value, mem.value)));
}

}  // namespace vantoric
