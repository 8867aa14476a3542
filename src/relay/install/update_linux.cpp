// update_linux.cpp: the self-update, on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/program.h"
#include "relay/install/update.h"

namespace vantoric {

std::string updateSystem() { return "linux"; }

std::string_view pathSeparators() { return "/"; }

std::string restartServiceRefusal() { return ""; }

base::Error replaceExecutable(const std::string& executable, const std::string& tmp,
                              const std::string& old,
                              const std::function<base::Error(const std::string&)>&) {
  if (base::Error e = base::RenameFile(executable, old))
    return base::Errorf("rename %s %s: %s", executable, old, base::ReasonOf(e));
  if (base::Error e = base::RenameFile(tmp, executable)) {
    base::Error re = base::Errorf("rename %s %s: %s", tmp, executable, base::ReasonOf(e));
    (void)base::RenameFile(old, executable);
    return re;
  }
  return {};
}

base::Result<std::string> runningExecutable() {
  char buf[PATH_MAX];
  if (!::realpath("/proc/self/exe", buf))
    return {{}, base::SysError("cannot find the running program", errno)};
  return {buf, {}};
}

serviceRunFunc systemctlRunner() {
  return [](const std::vector<std::string>& args) -> base::Error {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // enable --now waits for the relay to report ready, which systemd allows 90 s by default.
    auto [res, err] = base::RunProgram(argv, 2 * base::Minute, {}, 64 * 1024);
    if (!err) return {};
    std::string said = res.err;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    if (auto nl = said.rfind('\n'); nl != std::string::npos) said = said.substr(nl + 1);
    std::string cmd = "systemctl";
    for (const auto& a : args) cmd += " " + a;
    if (said.empty()) return base::Errorf("%s: %w", cmd, err);
    return base::Errorf("%s: %w (%s)", cmd, err, said);
  };
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

namespace {

class fdLock : public updateTempLock {
 public:
  explicit fdLock(int fd) : fd_(fd) {}
  ~fdLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<updateTempLock>> lockUpdateTemp(const std::string& path,
                                                             const base::NewFile& file) {
  int fd = file.Handle();
  int l = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (l < 0 && errno == ENOENT) return {nullptr, {}};
  if (l < 0) return {nullptr, base::SysError(base::Sprintf("open %s", path), errno)};
  // Not waiting: the only other holder could be a run that is about to remove it.
  struct stat mine {
  }, locked{}, named{};
  if (::flock(l, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &mine) != 0 || ::fstat(l, &locked) != 0 ||
      ::lstat(path.c_str(), &named) != 0 || !sameFile(mine, locked) || !sameFile(mine, named)) {
    ::close(l);
    return {nullptr, {}};
  }
  return {std::make_unique<fdLock>(l), {}};
}

void removeStaleUpdateTemps(const std::string& dir, const std::string& ext) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  int dfd = ::dirfd(d);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (isUpdateTempName(e->d_name, ext)) names.push_back(e->d_name);
  for (const auto& name : names) {
    struct stat before {};
    if (::fstatat(dfd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode))
      continue;
    // No link is followed and no FIFO waited on; a file a run holds is in use.
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {
    }, now{};
    if (::fstat(fd, &opened) == 0 && sameFile(before, opened) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, now))
      ::unlinkat(dfd, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace vantoric
