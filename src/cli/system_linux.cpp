// system_linux.cpp: the command line's system calls on Linux.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/format.h"
#include "cli/system.h"

namespace vantoric {

base::Result<std::string> userHomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return {h, {}};
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir) return {pw->pw_dir, {}};
  return {{}, base::Error::New("no home directory")};
}

int effectiveUser() { return static_cast<int>(geteuid()); }

bool pathExists(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0;
}

// A character device: a terminal.
bool stdoutIsTerminal() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string localMinuteText(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&t, &tm);
  return base::Sprintf("%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min);
}

void exitNow(int code) { ::_exit(code); }

}  // namespace vantoric
