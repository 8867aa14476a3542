#include "relay/install/selfkey.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "base/task.h"

namespace vantoric {

using base::Error;
using base::Sprintf;

const Error errSSHNotDir = Error::New(".ssh is not a directory");
const Error errKeysSymlink = Error::New("authorized_keys is a symbolic link");
const Error errKeysNotRegular = Error::New("authorized_keys is not a regular file");
const Error errSelfKeyUnsupported = Error::New("not supported on this platform");

namespace {

std::string joinPath(const std::string& home, const char* a, const char* b = nullptr) {
  std::filesystem::path p = std::filesystem::path(home) / a;
  if (b) p /= b;
  return p.lexically_normal().string();
}

// The content of the regular file at path, not following a final link; nullopt otherwise.
std::optional<std::string> readRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    if (n == 0) out = std::move(data);
  }
  ::close(fd);
  return out;
}

// One line from fd (without its line break), read on a task of its own so that ctx can end the
// wait; nullopt when ctx ended first. Reads at most 4096 bytes: the answer is a word.
std::optional<std::string> readLine(std::stop_token ctx, int fd) {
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

}  // namespace

bool keyAuthorized(std::string_view content, std::string_view line) {
  auto want = base::Fields(line);
  if (want.size() < 2) return false;
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view l = base::Trim(content.substr(start, end - start));
    start = end + 1;
    if (l.empty() || l[0] == '#') continue;
    auto f = base::Fields(l);
    for (size_t i = 0; i + 1 < f.size(); i++)
      if (f[i] == want[0] && f[i + 1] == want[1]) return true;
  }
  return false;
}

selfKeyEnv::whoAnswer selfKeyEnv::who() const {
  if (goos != "linux" && goos != "darwin") return {};
  if (euid != 0 || !interactive || sudoUser.empty() || sudoUser == "root") return {};
  if (!lookup || !write || stdinFD < 0) return {};
  auto [u, err] = lookup(sudoUser);
  if (err || u.home.empty()) return {};
  return {u.name, u.home, true};
}

void selfKeyEnv::offer(std::stop_token ctx, const base::WriteFunc& out,
                       const std::string& line) const {
  auto [name, home, ok] = who();
  if (!ok) return;
  std::string path = joinPath(home, ".ssh", "authorized_keys");
  if (auto content = readRegular(path); content && keyAuthorized(*content, line)) return;

  if (flush) flush();
  out(
      Sprintf("Let the relay sign in to this machine as %[1]s, to watch it and put your phones' "
              "keys here? This adds its key to %[2]s. [y/N] ",
              name, path));
  std::string answer;
  if (auto got = readLine(ctx, stdinFD)) {
    answer = base::Trim(*got);
  } else {
    out("\n");
  }
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::tolower(c); });

  if (answer != "y" && answer != "yes") {
    out(
        Sprintf("Not added. To add it later, put the line \"sudo vantoric relay key\" prints in "
                "%s.\n",
                path));
    return;
  }
  Error err = write(name, home, line);
  if (!err) {
    out(Sprintf("Added the relay's key to %s.\n", path));
    return;
  }
  std::string why = "the file could not be written";
  if (err.Is(errSSHNotDir)) {
    why = joinPath(home, ".ssh") + " is not a directory";
  } else if (err.Is(errKeysSymlink)) {
    why = path + " is a symbolic link";
  } else if (err.Is(errKeysNotRegular)) {
    why = path + " is not a regular file";
  }
  out(Sprintf("Not added: %s. Put the line \"sudo vantoric relay key\" prints there yourself.\n",
              why));
}

}  // namespace vantoric
