// lock_linux.cpp: the state lock and file owners on Linux: flock on state.lock, numeric owners; the
// state directory's mode and the host name.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/net.h"
#include "relay/store/store.h"

namespace vantoric {

const bool stateUnderProgramData = false;

base::Result<int> openLockFile(const std::string& path) {
  return base::OpenRegular(path, O_RDWR | O_CREAT, 0600);
}

void closeLockFile(int fd) { ::close(fd); }

base::Error lockFile(int fd) {
  // flock rather than fcntl locks: fcntl locks belong to the process, so a second open of
  // state.lock in the same process would release them on close.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return base::SysError("lock state.lock", errno);
  }
  return {};
}

base::Error unlockFile(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return base::SysError("unlock state.lock", errno);
  return {};
}

fileOwnerInfo fileOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, true};
}

base::Error chownPath(const std::string& path, uint32_t uid, uint32_t gid) {
  if (::lchown(path.c_str(), uid_t(uid), gid_t(gid)) != 0)
    return base::SysError("chown " + path, errno);
  return {};
}

std::string superuserStateDir() { return "/var/lib/vantoric-relay"; }

base::Error makePrivateDir(const std::string& dir) {
  if (::chmod(dir.c_str(), 0700) != 0 && errno != EPERM)
    return base::SysError("chmod " + dir, errno);
  return {};
}

std::string relayHostname() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "relay";
  return buf;
}

}  // namespace vantoric
