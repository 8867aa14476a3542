// read_error.cpp: preloaded into the sessions of a test sshd: a read of a file named
// authorized_keys fails with EIO once it reaches byte readErrorAt, as a failing disk or a network
// mount that times out would fail part-way. Every other read goes through untouched.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr off_t readErrorAt = 100;

bool brokenFile(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* name = "/authorized_keys";
  size_t len = std::strlen(name);
  return size_t(n) >= len && std::strcmp(path + n - len, name) == 0;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  using readFunc = ssize_t (*)(int, void*, size_t);
  static readFunc real = reinterpret_cast<readFunc>(dlsym(RTLD_NEXT, "read"));
  if (brokenFile(fd)) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= readErrorAt) {
      errno = EIO;
      return -1;
    }
    if (at >= 0 && off_t(count) > readErrorAt - at) count = size_t(readErrorAt - at);
  }
  return real(fd, buf, count);
}
