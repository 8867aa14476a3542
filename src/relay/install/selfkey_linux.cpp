// selfkey_linux.cpp: the self-key offer on Linux. It runs as root inside a home that its user
// controls, so every step works on descriptors opened without following links, and what it creates
// is given to that user.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "relay/install/selfkey.h"

namespace vantoric {

using base::Error;
using base::Errorf;

namespace {

Error sysErr(const std::string& what) { return base::SysError(what, errno); }

// Closes a descriptor when it goes out of scope.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct userIDs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  bool ok = false;
};

userIDs userByName(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{}, *res = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return {};
  return {pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : "", true};
}

bool isTTY(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// Opens (or creates, 0700 and owned by the user) home/.ssh as a directory, never through a link.
base::Result<int> openSSHDir(const std::string& home, const userIDs& u) {
  fdCloser h{::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (h.fd < 0) return {-1, sysErr(home)};
  bool made = false;
  if (::mkdirat(h.fd, ".ssh", 0700) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return {-1, sysErr(home + "/.ssh")};
  }
  int d = ::openat(h.fd, ".ssh", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return {-1, errSSHNotDir};
    return {-1, sysErr(home + "/.ssh")};
  }
  if (made && (::fchown(d, u.uid, u.gid) != 0 || ::fchmod(d, 0700) != 0)) {
    Error e = sysErr(home + "/.ssh");
    ::close(d);
    return {-1, e};
  }
  return {d, {}};
}

}  // namespace

Error writeSelfKey(const std::string& name, const std::string& home, const std::string& line) {
  userIDs u = userByName(name);
  if (!u.ok) return Errorf("no such user %q", name);
  auto [dir, derr] = openSSHDir(home, u);
  if (derr) return derr;
  fdCloser d{dir};

  struct stat st {};
  bool exists = ::fstatat(d.fd, "authorized_keys", &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return sysErr("authorized_keys");
  if (exists && S_ISLNK(st.st_mode)) return errKeysSymlink;
  if (exists && !S_ISREG(st.st_mode)) return errKeysNotRegular;

  // O_NOFOLLOW and O_NONBLOCK keep a file swapped in since the check from being a link or a
  // FIFO that blocks; the fstat below settles what was opened.
  int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (!exists) flags |= O_CREAT | O_EXCL;
  fdCloser f{::openat(d.fd, "authorized_keys", flags, 0600)};
  if (f.fd < 0) {
    if (errno == ELOOP) return errKeysSymlink;
    return sysErr("authorized_keys");
  }
  if (::fstat(f.fd, &st) != 0) return sysErr("authorized_keys");
  if (!S_ISREG(st.st_mode)) return errKeysNotRegular;
  if (!exists && (::fchown(f.fd, u.uid, u.gid) != 0 || ::fchmod(f.fd, 0600) != 0))
    return sysErr("authorized_keys");

  std::string add = line + "\n";
  if (st.st_size > 0) {
    char last = 0;
    if (::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') add = "\n" + add;
  }
  size_t off = 0;
  while (off < add.size()) {
    ssize_t n = ::write(f.fd, add.data() + off, add.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysErr("authorized_keys");
    off += static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) return sysErr("authorized_keys");
  return {};
}

selfKeyEnv newSelfKeyEnv() {
  selfKeyEnv e;
  e.goos = "linux";
  e.euid = static_cast<int>(::geteuid());
  if (const char* s = std::getenv("SUDO_USER")) e.sudoUser = s;
  e.lookup = [](const std::string& name) -> base::Result<selfUser> {
    userIDs u = userByName(name);
    if (!u.ok) return {{}, Errorf("no such user %q", name)};
    return {{name, u.home}, {}};
  };
  e.stdinFD = STDIN_FILENO;
  e.interactive = isTTY(STDIN_FILENO) && isTTY(STDOUT_FILENO);
  // Keys pressed while waiting for the phone must not answer the question.
  e.flush = [] { ::tcflush(STDIN_FILENO, TCIFLUSH); };
  e.write = writeSelfKey;
  return e;
}

std::optional<std::string> readAnswerLine(std::stop_token ctx, int fd) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::string();
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::string line;
  bool got = false;
  {
    base::TaskGroup tasks;
    bool started = tasks.Go("selfkey reader", [&](std::stop_token) {
      std::string buf;
      char chunk[4096];
      while (buf.size() < sizeof chunk && buf.find('\n') == std::string::npos) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (p[1].revents) break;  // given up
        ssize_t n = ::read(fd, chunk, sizeof chunk - buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::lock_guard lk(mu);
      line = buf.substr(0, buf.find('\n'));
      done = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    // Without a reader the answer is read as empty, as when the pipe could not be made.
    got = !started || cv.wait(lk, ctx, [&] { return done; });
    if (!got) {
      lk.unlock();
      char c = 1;
      (void)!::write(wake[1], &c, 1);
    }
  }  // joins the reader
  ::close(wake[0]);
  ::close(wake[1]);
  if (!got) return std::nullopt;
  return line;
}

}  // namespace vantoric
