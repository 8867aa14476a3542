// log_linux.cpp: whether standard error goes to the journal: systemd sets JOURNAL_STREAM to the
// device and inode of the stream it connects, so a redirected standard error is told apart. And
// writers on file descriptors.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <string>

#include "base/log.h"

namespace vantoric::base {

bool StderrIsJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (!v || !*v) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  return std::string(v) == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

WriteFunc FDWriter(int fd) {
  return [fd](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
}

}  // namespace vantoric::base
