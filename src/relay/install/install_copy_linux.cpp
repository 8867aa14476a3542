// install_copy_linux.cpp: copying the program into place for the service, on Linux: folders
// made with their modes, the file written aside and renamed over the old one.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"
#include "relay/install/service.h"

namespace vantoric {
namespace {

base::Error sysErr(const char* op, const std::string& path) {
  int e = errno;
  return base::SysError(std::string(op) + " " + path, e);
}

// mkdir -p with mode for the directories it makes.
base::Error makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
  auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (base::Error e = makeDirs(dir.substr(0, slash), mode)) return e;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysErr("mkdir", dir);
  return {};
}

}  // namespace

base::Error copyExecutable(const std::string& src, const std::string& dst) {
  struct stat s {
  }, d{};
  if (::stat(src.c_str(), &s) != 0) return sysErr("stat", src);
  if (::stat(dst.c_str(), &d) == 0 && s.st_dev == d.st_dev && s.st_ino == d.st_ino) return {};
  auto slash = dst.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dst.substr(0, slash));
  if (base::Error e = makeDirs(dir, 0755)) return e;

  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysErr("open", src);
  std::string tmp;
  int out = -1;
  for (int tries = 0; tries < 10 && out < 0; tries++) {
    unsigned char r[8];
    RAND_bytes(r, sizeof r);
    tmp = dir + "/.vantoric-install-" +
          base::Hex(std::string_view(reinterpret_cast<char*>(r), sizeof r));
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    base::Error e = sysErr("open", tmp);
    ::close(in);
    return e;
  }
  base::Error err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysErr("read", src);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n && !err;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        err = sysErr("write", tmp);
      else
        off += w;
    }
    if (err) break;
  }
  ::close(in);
  if (!err && ::fchmod(out, 0755) != 0) err = sysErr("chmod", tmp);
  if (!err && ::fsync(out) != 0) err = sysErr("sync", tmp);
  if (::close(out) != 0 && !err) err = sysErr("close", tmp);
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = sysErr("rename", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // The rename itself reaches the disk with the directory.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace vantoric
