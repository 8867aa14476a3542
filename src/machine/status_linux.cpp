// The local counters of a Linux machine: the same /proc text the relay's watcher reads over SSH,
// through the same parsers, so both give the same numbers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/net.h"
#include "machine/status.h"

namespace vantoric {

namespace {

base::Result<std::string> readProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, base::SysError(base::Sprintf("open %s", path), errno)};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {{}, base::SysError(base::Sprintf("read %s", path), e)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(text), {}};
}

}  // namespace

base::Result<counters> readCounters() {
  auto stat = readProcFile("/proc/stat");
  if (stat.err) return {{}, stat.err};
  auto dev = readProcFile("/proc/net/dev");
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
  auto info = readProcFile("/proc/meminfo");
  if (info.err) return {{}, info.err};
  return {parseMeminfo(info.value), {}};
}

}  // namespace vantoric
