// status.h: a machine's CPU share, memory and network rates, computed from two samples of raw
// counters. The same parsers and computation serve `status --json` here and the relay's
// watcher, which reads a Linux machine's /proc text over SSH.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"

namespace vantoric {

// The numbers `status --json` prints; an absent value is printed as null.
struct Status {
  std::optional<double> cpuPercent;  // 0 to 100, one decimal
  std::optional<uint64_t> memUsedBytes;
  std::optional<uint64_t> memTotalBytes;  // present exactly when memUsedBytes is
  std::optional<uint64_t> netRxBytesPerSec;
  std::optional<uint64_t> netTxBytesPerSec;  // present exactly when netRxBytesPerSec is

  bool operator==(const Status&) const = default;
};

// The record with its five keys in order (cpu_percent, mem_used_bytes, mem_total_bytes,
// net_rx_bytes_per_sec, net_tx_bytes_per_sec), nulls included.
base::OJson statusJSON(const Status& s);
// How deep JSON read from a machine may nest; deeper output is refused as a failed read.
constexpr int machineJSONDepth = 32;

// Reads a record printed by statusJSON (keys matched ignoring case, null or absent is empty).
// Errors: the decoder's message, "nested deeper than 32" or "<key>: wrong type".
base::Result<Status> parseStatus(std::string_view text);

// One raw sample of the cumulative counters. CPU times are in the system's own unit.
struct counters {
  uint64_t cpuBusy = 0;
  uint64_t cpuTotal = 0;
  bool hasCPU = false;
  uint64_t rx = 0;
  uint64_t tx = 0;
  bool hasNet = false;
};

// One reading of memory, in bytes.
struct memory {
  uint64_t used = 0;
  uint64_t total = 0;
  bool ok = false;
};

// What the watcher keeps of a machine between rounds.
struct sample {
  counters c;
  memory m;
};

// Turns two samples taken elapsed apart, and one memory reading, into numbers. A counter that
// went backwards gives null for its numbers rather than a wrong value. Pure.
Status computeStatus(const counters& first, base::Duration elapsed, const counters& second,
                     const memory& mem);

// Parsers of Linux /proc text. Each ignores the lines that are not its own, so all three can be
// applied to the concatenation of /proc/stat, /proc/meminfo and /proc/net/dev.
struct cpuTimes {
  uint64_t cpuBusy = 0;
  uint64_t cpuTotal = 0;
  bool ok = false;
};
struct netBytes {
  uint64_t rx = 0;
  uint64_t tx = 0;
  bool ok = false;
};
// The first "cpu" line with at least five numbers: the sum of its first 8 numbers as total,
// that minus idle and iowait as busy.
cpuTimes parseProcStat(std::string_view text);
// MemTotal and MemAvailable (or MemFree + Buffers + Cached); not ok without a non-zero MemTotal.
memory parseMeminfo(std::string_view text);
// Received and transmitted bytes of every interface except loopback, VPN, container and bridge
// ones; not ok when no interface line could be read.
netBytes parseNetDev(std::string_view text);

// Whether an interface with this description is left out of the network numbers where only a
// description is known (loopback and Tailscale adapters).
bool descriptionSkipped(std::string_view description);

// The local readers; an error means the system's counters could not be read at all, while
// counters it does not offer are only marked absent.
base::Result<counters> readCounters();
base::Result<memory> readMemory();

// What the status command needs from the system, the system's own as built; tests set theirs.
struct statusEnv {
  std::function<base::Result<counters>()> readCounters = vantoric::readCounters;
  std::function<base::Result<memory>()> readMemory = vantoric::readMemory;
  std::function<std::chrono::steady_clock::time_point()> now = base::MonoNow;
  std::function<void(base::Duration)> sleep = [](base::Duration d) {
    std::this_thread::sleep_for(d);
  };
};
statusEnv systemStatusEnv();

// `status [--json]`: samples for one second and prints the Status as one line of JSON.
base::Error cmdStatus(const std::vector<std::string>& args, const base::WriteFunc& out);
base::Error runStatus(const statusEnv& env, const std::vector<std::string>& args,
                      const base::WriteFunc& out);

}  // namespace vantoric
