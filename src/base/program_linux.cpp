// program_linux.cpp: running an outside program with a time limit, input from memory and capped
// output (systemctl, a downloaded release asked for its version), on Linux.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "base/format.h"
#include "base/program.h"
#include "base/spawn_linux.h"

extern char** environ;

namespace vantoric::base {
namespace {

struct fdPair {
  int r = -1, w = -1;
  ~fdPair() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  static void closeOne(int& fd) {
    if (fd >= 0) ::close(fd);
    // The -1 keeps the destructor from closing the number again after the system has given it to
    // another file.
    fd = -1;
  }
};

}  // namespace

Result<int> SpawnChild(const std::vector<std::string>& argv, const int stdio[3],
                       const std::vector<std::string>& env, bool searchPath) {
  if (argv.empty()) return {-1, Error::New("no program to run")};
  // An added NAME replaces the inherited one.
  std::vector<std::string> envText;
  std::vector<char*> envp;
  if (!env.empty()) {
    for (char** e = environ; *e; e++) {
      std::string_view cur(*e);
      bool replaced = false;
      for (const auto& add : env) {
        size_t eq = add.find('=');
        if (eq != std::string::npos &&
            cur.substr(0, eq + 1) == std::string_view(add).substr(0, eq + 1))
          replaced = true;
      }
      if (!replaced) envText.push_back(*e);
    }
    envText.insert(envText.end(), env.begin(), env.end());
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; i++)
    if (stdio[i] >= 0) posix_spawn_file_actions_adddup2(&fa, stdio[i], i);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char** envv = env.empty() ? environ : envp.data();
  pid_t pid = -1;
  int rc = searchPath ? posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envv)
                      : posix_spawn(&pid, args[0], &fa, &attr, args.data(), envv);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return {-1, SysError(Sprintf("start %s", argv[0]), rc)};
  return {int(pid), {}};
}

const Error ErrOverCap = Error::New("the output passed its cap");

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv, Duration limit,
                                 std::string_view input, size_t cap, std::stop_token stop,
                                 bool stopOverCap) {
  ProgramOutput res;
  if (argv.empty()) return {res, Error::New("no program to run")};
  IgnoreBrokenPipes();
  fdPair in, out, errp;
  int p[2];
  for (fdPair* fp : {&in, &out, &errp}) {
    if (::pipe2(p, O_CLOEXEC) != 0) return {res, SysError(Sprintf("start %s", argv[0]), errno)};
    fp->r = p[0];
    fp->w = p[1];
  }

  // The relay blocks the signals it waits for; a child must not inherit that, nor a parent's
  // ignored SIGPIPE. Its own process group lets a time-out kill what it started too.
  const int stdio[3] = {in.r, out.w, errp.w};
  auto [spawned, serr] = SpawnChild(argv, stdio);
  if (serr) return {res, serr};
  pid_t pid = spawned;
  fdPair::closeOne(in.r);
  fdPair::closeOne(out.w);
  fdPair::closeOne(errp.w);
  if (input.empty()) fdPair::closeOne(in.w);
  // Writes to a child that stopped reading fail with EPIPE instead of a signal.
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t written = 0;
  bool timedOut = false, stopped = false, over = false;
  char buf[16384];
  while ((out.r >= 0 || errp.r >= 0) && !over) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) {
      timedOut = true;
      break;
    }
    if (stop.stop_requested()) {
      stopped = true;
      break;
    }
    // Short slices so that a stop request is seen soon.
    auto slice = std::min<Duration>(left, 100 * Millisecond);
    pollfd fds[3] = {{out.r, POLLIN, 0}, {errp.r, POLLIN, 0}, {in.w, POLLOUT, 0}};
    int n = ::poll(fds, 3, int(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (!fds[i].revents) continue;
      int& fd = i == 0 ? out.r : errp.r;
      std::string& dst = i == 0 ? res.out : res.err;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fdPair::closeOne(fd);
        continue;
      }
      if (stopOverCap && i == 0 && dst.size() + size_t(got) > cap) over = true;
      if (dst.size() < cap) dst.append(buf, std::min(size_t(got), cap - dst.size()));
    }
    if (in.w >= 0 && fds[2].revents) {
      ssize_t w = ::write(in.w, input.data() + written, input.size() - written);
      if (w > 0) written += size_t(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
        fdPair::closeOne(in.w);
    }
  }
  if (timedOut || stopped || over) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return {res, Errorf("did not finish within %v", limit)};
  if (stopped) return {res, Error::New("stopped")};
  if (over) return {res, ErrOverCap};
  if (WIFSIGNALED(status)) return {res, Errorf("signal %d", WTERMSIG(status))};
  res.code = WEXITSTATUS(status);
  if (res.code != 0) return {res, Errorf("exit status %d", res.code)};
  return {res, {}};
}

}  // namespace vantoric::base
