// changes_linux.cpp: telling that a file of the state directory changed, on Linux: an inotify
// watch of the directory, read without waiting.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "relay/store/changes.h"

namespace vantoric {

namespace {

// inotify on the directory: a file replaced by a rename shows as moved-to under its name, an
// edit in place as modified, a removal as deleted. The queue is filled during the system call
// that made the change, so a non-blocking read sees every change that has ended.
class inotifyChanges : public fileChanges {
 public:
  inotifyChanges(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~inotifyChanges() override { ::close(fd_); }
  inotifyChanges(const inotifyChanges&) = delete;
  inotifyChanges& operator=(const inotifyChanges&) = delete;

  bool changed() override {
    if (broken_) return true;
    bool seen = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) broken_ = true;
        break;
      }
      if (n == 0) {
        broken_ = true;
        break;
      }
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* name = buf + at + sizeof ev;
        at += ssize_t(sizeof ev + ev.len);
        // Events were lost, or the directory itself went: nothing can be told from now on.
        if (ev.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
          broken_ = true;
        else if (ev.len > 0 && name_ == std::string(name, strnlen(name, ev.len)))
          seen = true;
      }
    }
    return seen || broken_;
  }

 private:
  int fd_;
  std::string name_;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<fileChanges> watchFile(const std::string& dir, const std::string& name) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  constexpr uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                            IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                            IN_ONLYDIR;
  if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<inotifyChanges>(fd, name);
}

}  // namespace vantoric
