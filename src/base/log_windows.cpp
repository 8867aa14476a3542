// log_windows.cpp: standard error on Windows is never the journal; the event log comes with the
// service.
#include <io.h>

#include "base/log.h"
#include "base/sys_windows.h"

namespace vantoric::base {

bool StderrIsJournal() { return false; }

WriteFunc FDWriter(int fd) {
  return [fd](std::string_view s) {
    // The console and pipes get the bytes as they are (no text-mode line-end translation).
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    while (!s.empty() && h != INVALID_HANDLE_VALUE) {
      DWORD n = 0;
      if (!WriteFile(h, s.data(), DWORD(std::min<size_t>(s.size(), 1 << 30)), &n, nullptr)) return;
      s.remove_prefix(n);
    }
  };
}

}  // namespace vantoric::base
