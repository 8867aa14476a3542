// system_windows.cpp: the command line's system calls on Windows.
#include <io.h>

#include <cstdlib>
#include <ctime>

#include "base/format.h"
#include "base/sys_windows.h"
#include "cli/system.h"

namespace vantoric {

base::Result<std::string> userHomeDir() {
  if (const char* h = std::getenv("USERPROFILE"); h && *h) return {h, {}};
  if (const char* h = std::getenv("HOME"); h && *h) return {h, {}};
  return {{}, base::Error::New("no home directory")};
}

// Windows has no user numbers.
int effectiveUser() { return -1; }

bool pathExists(const std::string& path) {
  return ::GetFileAttributesW(base::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool stdoutIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::string localMinuteText(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_s(&tm, &t);
  return base::Sprintf("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min);
}

void exitNow(int code) { ::_exit(code); }

}  // namespace vantoric
