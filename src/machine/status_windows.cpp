// status_windows.cpp: the local counters of a Windows machine: GetSystemTimes, GetIfTable and
// GlobalMemoryStatusEx. A failed call only leaves its numbers absent; these readers never
// report an error.
#include "base/sys_windows.h"

#include <iphlpapi.h>

#include <cstddef>
#include <vector>

#include "machine/status.h"
#include "machine/status_windows.h"

namespace vantoric {

namespace {

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1
// and low 5 give 4294967301.
uint64_t ticks(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

constexpr DWORD softwareLoopback = 24;

}  // namespace

netBytes sumIfTable(const uint8_t* buf, size_t len) {
  netBytes s;
  // The row count lies before the first row, so a shorter buffer cannot even be asked for it.
  if (len < offsetof(MIB_IFTABLE, table)) return s;
  auto* t = reinterpret_cast<const MIB_IFTABLE*>(buf);
  for (DWORD i = 0; i < t->dwNumEntries; i++) {
    // The end of row i is checked against len, so a row count larger than the buffer holds stops
    // the sum at the last whole row.
    size_t end = offsetof(MIB_IFTABLE, table) + (size_t(i) + 1) * sizeof(MIB_IFROW);
    if (end > len) break;
    const MIB_IFROW& r = t->table[i];
    if (r.dwType == softwareLoopback) continue;
    // bDescr holds 256 bytes; a longer stated length is cut to that.
    size_t n = std::min<size_t>(r.dwDescrLen, 256);
    std::string_view desc(reinterpret_cast<const char*>(r.bDescr), n);
    if (descriptionSkipped(desc)) continue;
    // A row's 32-bit counter that wraps can make the sum drop between samples; computeStatus then
    // gives no rates.
    s.rx += r.dwInOctets;
    s.tx += r.dwOutOctets;
    s.ok = true;
  }
  return s;
}

namespace {

netBytes netCounters() {
  ULONG size = 16384;
  std::vector<uint8_t> buf;
  // When the buffer is too small, GetIfTable puts the size it needs in have. The table can grow
  // again before the next call, so this is tried up to four times.
  for (int call = 0; call < 4; call++) {
    buf.assign(size, 0);
    ULONG have = size;
    DWORD rc = GetIfTable(reinterpret_cast<MIB_IFTABLE*>(buf.data()), &have, FALSE);
    if (rc == NO_ERROR) return sumIfTable(buf.data(), buf.size());
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    size = have;
  }
  return {};
}

}  // namespace

base::Result<counters> readCounters() {
  counters c;
  FILETIME idle, kernel, user;
  if (GetSystemTimes(&idle, &kernel, &user)) {
    // Kernel time includes idle time.
    c.cpuTotal = ticks(kernel) + ticks(user);
    // With kernel 80, of which idle 60, and user 20, the total is 100 and busy is 40. The cap
    // keeps the unsigned difference from wrapping.
    c.cpuBusy = c.cpuTotal - std::min(c.cpuTotal, ticks(idle));
    c.hasCPU = true;
  }
  netBytes n = netCounters();
  c.rx = n.rx;
  c.tx = n.tx;
  c.hasNet = n.ok;
  return {c, {}};
}

base::Result<memory> readMemory() {
  memory m;
  MEMORYSTATUSEX st{};
  // GlobalMemoryStatusEx fails unless the size is set beforehand.
  st.dwLength = sizeof st;
  if (GlobalMemoryStatusEx(&st) && st.ullTotalPhys != 0) {
    m.total = st.ullTotalPhys;
    m.used = st.ullTotalPhys - std::min(st.ullTotalPhys, st.ullAvailPhys);
    m.ok = true;
  }
  return {m, {}};
}

}  // namespace vantoric
