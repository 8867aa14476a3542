// status_linux.cpp: the local counters of a Linux machine: the same /proc text the relay's watcher
// reads over SSH, through the same parsers, so both give the same numbers.
#include "base/file.h"
#include "machine/status.h"

namespace vantoric {

base::Result<counters> readCounters() {
  auto stat = base::ReadFile("/proc/stat");
  if (stat.err) return {{}, stat.err};
  auto dev = base::ReadFile("/proc/net/dev");
  if (dev.err) return {{}, dev.err};
  counters c;
  cpuTimes t = parseProcStat(stat.value);
  c.cpuBusy = t.cpuBusy;
  c.cpuTotal = t.cpuTotal;
  c.hasCPU = t.ok;
  netBytes n = parseNetDev(dev.value);
  c.rx = n.rx;
  c.tx = n.tx;
  c.hasNet = n.ok;
  return {c, {}};
}

base::Result<memory> readMemory() {
  auto info = base::ReadFile("/proc/meminfo");
  if (info.err) return {{}, info.err};
  return {parseMeminfo(info.value), {}};
}

}  // namespace vantoric
