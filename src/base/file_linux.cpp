// file_linux.cpp: careful file writing, used for the key files and for every state file, on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "base/file.h"
#include "base/format.h"
#include "base/net.h"

namespace vantoric::base {
namespace {

// A failed system call on a path, e.g. "open /x/identity.pem: No such file or directory".
struct pathError {
  std::string op, path;
  int errnum = 0;
  std::string text() const { return op + " " + path + ": " + std::strerror(errnum); }
};

Error pathErr(std::string op, const std::string& path, int errnum) {
  return Error::Of(pathError{std::move(op), path, errnum});
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A run of decimal digits for a temporary name; O_EXCL below is what makes the name unique.
std::string randomDigits() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    v = uint64_t(getpid()) * 2654435761u ^ uint64_t(time(nullptr));
  return std::to_string(v % 10000000000u);
}

// Creates "." + base name + "." + digits beside path, writes data, sets mode and flushes it
// to disk. Returns the temporary path; on failure nothing is left behind.
Result<std::string> writeTemp(const std::string& path, std::string_view data, int mode) {
  std::string dir = dirOf(path), prefix = "." + baseOf(path) + ".";
  std::string tmp;
  int fd = -1;
  for (int tries = 0; tries < 100; tries++) {
    tmp = (dir == "/" ? "/" : dir + "/") + prefix + randomDigits();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return {{}, pathErr("open", tmp, errno)};

  Error err;
  for (size_t off = 0; off < data.size() && !err;) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = pathErr("write", tmp, errno);
    else
      off += size_t(n);
  }
  if (!err && ::fchmod(fd, mode_t(mode)) != 0) err = pathErr("chmod", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = pathErr("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = pathErr("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return {{}, err};
  }
  return {tmp, {}};
}

}  // namespace

Result<bool> WriteFileNew(const std::string& path, std::string_view data, int mode) {
  auto [tmp, err] = writeTemp(path, data, mode);
  if (err) return {false, err};
  // Link rather than rename: a new file must not replace one another process made first.
  int rc = ::link(tmp.c_str(), path.c_str());
  int linkErrno = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return {true, {}};
  if (linkErrno == EEXIST) return {false, {}};
  return {false, pathErr("link", path, linkErrno)};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  auto [tmp, err] = writeTemp(path, data, mode);
  if (err) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = pathErr("rename", path, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

namespace {

// "16 MiB", "4 KiB" or "100 bytes".
std::string sizeText(int64_t n) {
  if (n > 0 && n % (1 << 20) == 0) return Sprintf("%d MiB", n >> 20);
  if (n > 0 && n % 1024 == 0) return Sprintf("%d KiB", n >> 10);
  return Sprintf("%d bytes", n);
}

// Reads fd to its end. More than maxSize bytes (-1: no bound) fail, so a file that grows
// while it is read costs no more than the bound.
Result<std::string> readLoop(int fd, const std::string& path, int64_t maxSize, size_t expect) {
  std::string out;
  out.reserve(expect);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, pathErr("read", path, errno)};
    if (n == 0) break;
    if (maxSize >= 0 && int64_t(out.size()) + n > maxSize)
      return {{}, Errorf("%s is larger than %s", path, sizeText(maxSize))};
    out.append(buf, size_t(n));
  }
  return {std::move(out), {}};
}

// readLoop, then closes fd.
Result<std::string> readAll(int fd, const std::string& path, int64_t maxSize = -1,
                            size_t expect = 0) {
  auto r = readLoop(fd, path, maxSize, expect);
  ::close(fd);
  return r;
}

// OpenRegular, leaving the file's stat in st.
Result<int> openRegular(const std::string& path, int flags, int mode, struct stat& st) {
  auto [fd, err] = OpenNoFollow(path, flags | O_NONBLOCK, mode);
  // A directory opened for writing fails in open itself; it is named as when opened to read.
  if (err && err.As<pathError>() && err.As<pathError>()->errnum == EISDIR)
    return {-1, Errorf("%s is not a regular file", path)};
  if (err) return {-1, err};
  if (::fstat(fd, &st) != 0) {
    Error e = pathErr("stat", path, errno);
    ::close(fd);
    return {-1, e};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {-1, Errorf("%s is not a regular file", path)};
  }
  return {fd, {}};
}

}  // namespace

Result<std::string> ReadToEnd(int fd, const std::string& name, int64_t maxSize) {
  return readLoop(fd, name, maxSize, 0);
}

Result<std::string> ReadUpTo(int fd, size_t n, const std::string& name) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    ssize_t r = ::read(fd, out.data() + have, n - have);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {{}, pathErr("read", name, errno)};
    if (r == 0) break;
    have += size_t(r);
  }
  out.resize(have);
  return {std::move(out), {}};
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathErr("write", name, errno);
    if (n == 0) return pathErr("write", name, EIO);
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, pathErr("open", path, errno)};
  return readAll(fd, path);
}

Result<std::string> ReadFileNoFollow(const std::string& path, int64_t maxSize) {
  struct stat st {};
  auto [fd, err] = openRegular(path, O_RDONLY, 0, st);
  if (err) return {{}, err};
  // Refused before reading: a huge file must cost neither the time nor the memory.
  if (st.st_size > maxSize) {
    ::close(fd);
    return {{}, Errorf("%s is larger than %s", path, sizeText(maxSize))};
  }
  return readAll(fd, path, maxSize, size_t(st.st_size));
}

Result<int> OpenNoFollow(const std::string& path, int flags, int mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
  if (fd >= 0) return {fd, {}};
  int e = errno;
  struct stat st {};
  // ELOOP also comes from a loop in the directories above; only a final link is named so.
  if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return {-1, Errorf("%s is a symbolic link, which is not followed", path)};
  return {-1, pathErr("open", path, e)};
}

Result<int> OpenRegular(const std::string& path, int flags, int mode) {
  struct stat st {};
  return openRegular(path, flags, mode, st);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

const char PathListSeparator = ':';

std::vector<std::string> ProgramFileNames(const std::string& name) { return {name}; }

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return pathErr("remove", path, errno);
  return {};
}

void SyncAllFiles() { ::sync(); }

namespace {

class newFile : public NewFile {
 public:
  newFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~newFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Write(std::string_view data) override { return WriteAll(fd_, data, path_); }

  Error Finish(int mode) override {
    Error err;
    if (::fchmod(fd_, mode_t(mode)) != 0) err = pathErr("chmod", path_, errno);
    if (!err && ::fsync(fd_) != 0) err = pathErr("sync", path_, errno);
    if (::close(fd_) != 0 && !err) err = pathErr("close", path_, errno);
    fd_ = -1;
    return err;
  }

  int Handle() const override { return fd_; }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<NewFile>> NewFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, pathErr("open", path, errno)};
  return {std::make_unique<newFile>(path, fd), {}};
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return pathErr("rename", from + " to " + to, errno);
  return {};
}

Result<FileStamp> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {{}, pathErr("stat", path, errno)};
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {{uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), ns(st.st_mtim),
           ns(st.st_ctim)},
          {}};
}


namespace {

Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir %s: not a directory", dir);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return SysError(Sprintf("mkdir %s", dir), errno);
  return {};
}

}  // namespace

Error MakePrivateDir(const std::string& dir) {
  if (auto err = mkdirAll(dir)) return err;
  if (::chmod(dir.c_str(), 0700) != 0) return SysError(Sprintf("chmod %s", dir), errno);
  return {};
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {{}, pathErr("open", dir, errno)};
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d)) {
    DirEntry de;
    de.name = e->d_name;
    if (de.name == "." || de.name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      de.stat = true;
      de.isDir = S_ISDIR(st.st_mode);
      de.mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
                 std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  return {std::move(out), {}};
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string JoinPath(std::string_view dir, std::string_view name) {
  return std::string(dir) + "/" + std::string(name);
}

bool IsNotExist(const Error& err) {
  auto* e = err.As<pathError>();
  return e != nullptr && e->errnum == ENOENT;
}

bool IsExist(const Error& err) {
  auto* e = err.As<pathError>();
  return e != nullptr && e->errnum == EEXIST;
}

std::string ReasonOf(const Error& err) {
  auto* e = err.As<pathError>();
  return e != nullptr ? std::strerror(e->errnum) : err.Text();
}

}  // namespace vantoric::base
