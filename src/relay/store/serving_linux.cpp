// serving_linux.cpp: the relay's hold on its state directory on Linux: an open-file-description
// lock on relay.lock, which the kernel releases when the process ends in any way, so a killed relay
// never leaves a stale lock; and which another process can test for without taking it, so a look by
// `relay pair` never makes a starting relay think the directory is taken.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/net.h"
#include "base/text.h"
#include "relay/store/serving.h"

namespace vantoric {

using base::Error;
using base::Errorf;

namespace {

std::string lockPath(const std::string& dir) {
  return dir + (dir.empty() || dir.back() != '/' ? "/" : "") + "relay.lock";
}

struct flock wholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

servingLock::~servingLock() { ::close(fd_); }

base::Result<std::unique_ptr<servingLock>> holdStateDir(relayStore& st) {
  std::error_code ec;
  if (std::filesystem::create_directories(st.dir, ec) && ::chmod(st.dir.c_str(), 0700) != 0)
    return {nullptr, base::SysError("chmod " + st.dir, errno)};
  if (ec) return {nullptr, Errorf("create %s: %s", st.dir, ec.message())};
  std::string p = lockPath(st.dir);
  auto [fd, oerr] = base::OpenNoFollow(p, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (oerr) return {nullptr, oerr};
  auto lock = std::make_unique<servingLock>(fd);
  if (Error err = st.own(p)) return {nullptr, err};
  struct flock l = wholeFile(F_WRLCK);
  while (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return {nullptr, base::SysError("lock " + p, errno)};
    char buf[32] = {0};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string pid = n > 0 ? std::string(base::Trim(std::string(buf, size_t(n)))) : "";
    return {nullptr,
            Errorf("another relay%s is serving the state directory %s; stop it first, or give "
                   "--state for a relay of its own",
                   pid.empty() ? "" : " (pid " + pid + ")", st.dir)};
  }
  // Who holds it, for the message above; the lock itself is what counts.
  std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0)
    return {nullptr, base::SysError("write " + p, errno)};
  return {std::move(lock), {}};
}

bool relayServing(const std::string& dir) {
  auto [fd, err] = base::OpenNoFollow(lockPath(dir), O_RDONLY | O_CLOEXEC);
  if (err) return false;
  struct flock l = wholeFile(F_WRLCK);
  int rc;
  while ((rc = ::fcntl(fd, F_OFD_GETLK, &l)) != 0 && errno == EINTR) {
  }
  ::close(fd);
  return rc == 0 && l.l_type != F_UNLCK;
}


}  // namespace vantoric
