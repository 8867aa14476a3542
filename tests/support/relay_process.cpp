// relay_process.cpp: the built program running as `vantoric relay` for end-to-end tests and the
// benchmark.
#include "support/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "base/format.h"
#include "base/net.h"

// Runs a program as a child process and turns its standard error into a list of lines that tests
// can wait on. Launch builds the arguments and environment, forks and starts a reader thread;
// Start adds a wait for the line that names the port. The reader appends to lines_ under mu_ and
// signals cv_, which wakes waitLine, and at end of file it sets ended_ so that waiters give up.
// Stop and Wait collect the exit code through reap, which also joins the reader; later calls
// return the stored code.
extern char** environ;

namespace vantoric::testing {

using base::Error;

std::string programPath() {
#ifdef VANTORIC_BIN
  return VANTORIC_BIN;
#else
  return "";
#endif
}

namespace {

// The port of "..., listening on HOST:PORT, state in DIR".
int startLinePort(const std::string& line) {
  static const std::string lead = "listening on ", tail = ", state in ";
  size_t a = line.find(lead);
  if (line.rfind("version ", 0) != 0 || a == std::string::npos) return 0;
  a += lead.size();
  size_t b = line.find(tail, a);
  if (b == std::string::npos) return 0;
  // The search runs backwards from the tail, so colons in the state path or an IPv6 host do no
  // harm: "version 1, listening on [::1]:4711, state in /a:b" gives 4711.
  size_t colon = line.rfind(':', b);
  if (colon == std::string::npos || colon < a) return 0;
  try {
    return std::stoi(line.substr(colon + 1, b - colon - 1));
  } catch (...) {
    return 0;
  }
}

}  // namespace

base::Result<std::unique_ptr<RelayProcess>> RelayProcess::Start(Options o) {
  // Copied first, because o is moved into Launch on the next line.
  base::Duration limit = o.startLimit;
  auto [p, err] = Launch(std::move(o));
  if (err) return {nullptr, err};
  int i = p->waitLine([](const std::string& l) { return startLinePort(l) > 0; }, 0, limit);
  if (i < 0) {
    // Stopping first joins the reader, so the dump in the error holds the output up to its end.
    p->Stop();
    return {nullptr, base::Errorf("the relay did not start:\n%s", p->dump())};
  }
  p->port_ = startLinePort(p->lines()[size_t(i)]);
  return {std::move(p), {}};
}

base::Result<std::unique_ptr<RelayProcess>> RelayProcess::Launch(Options o) {
  std::vector<std::string> argv = {o.bin,      "relay",       "--state",      o.state,
                                   "--listen", "127.0.0.1:0", "--no-backend", "--mqtt",
                                   "off",      "--no-find",   "--every",      o.every};
  if (!o.backend.empty()) {
    // Index 6 is --no-backend in the list above, so with backend B slots 6 and 7 become
    // "--backend" and "B". A change to the order of that list must change these numbers too.
    argv[6] = "--backend";
    argv.insert(argv.begin() + 7, o.backend);
  }
  argv.insert(argv.end(), o.extra.begin(), o.extra.end());
  // words replaces the whole list built so far, extra included; launcher still goes in front.
  if (!o.words.empty()) {
    argv = {o.bin};
    argv.insert(argv.end(), o.words.begin(), o.words.end());
  }
  argv.insert(argv.begin(), o.launcher.begin(), o.launcher.end());

  // Built before fork: the child of a threaded process must not allocate.
  std::vector<char*> args;
  // These pointers lead into the strings of argv, so argv must not change from here to the fork.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The environment is built before the fork: the child only execs.
  std::vector<std::string> envText;
  // An added NAME replaces the inherited one (getenv would find the first).
  for (char** e = environ; *e; e++) {
    std::string_view have(*e);
    bool replaced = false;
    // Names are compared up to and including the '=', so an added "PATH=/x" replaces "PATH=/bin"
    // but leaves "PATHEXT=.exe" alone.
    for (const auto& add : o.env)
      if (have.substr(0, have.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    if (!replaced) envText.push_back(*e);
  }
  envText.insert(envText.end(), o.env.begin(), o.env.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return {nullptr, base::SysError("pipe", errno)};
  // Taken before the fork so the child can tell whether its parent died before prctl took effect;
  // in that case no signal would come, and it exits by itself.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(errPipe[0]);
    close(errPipe[1]);
    return {nullptr, base::SysError("fork", errno)};
  }
  if (pid == 0) {
    // A test that dies must not leave its relay behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // The copy made by dup2 does not carry O_CLOEXEC, so descriptor 2 survives execve while the
    // pipe's own descriptors close.
    dup2(errPipe[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The reader sees end of file only when no write end is left open, this one included.
  close(errPipe[1]);

  std::unique_ptr<RelayProcess> p(new RelayProcess);
  p->pid_ = pid;
  int fd = errPipe[0];
  // The thread keeps the raw pointer, which stays valid when the unique_ptr is moved to the
  // caller.
  p->reader_ = std::jthread([raw = p.get(), fd] { raw->readLoop(fd); });
  return {std::move(p), {}};
}

RelayProcess::~RelayProcess() { Stop(); }

std::string RelayProcess::addr() const { return base::Sprintf("127.0.0.1:%d", port_); }

int RelayProcess::Stop() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (reaped_ || pid_ <= 0) return exitCode_;
  kill(pid_, SIGTERM);
  return reap();
}

int RelayProcess::Stop(base::Duration limit) {
  if (reaped_ || pid_ <= 0) return exitCode_;
  kill(pid_, SIGTERM);
  if (Wait(limit) != stillRunning) return exitCode_;
  kill(pid_, SIGKILL);
  // Stores the real outcome for later calls, -1 when SIGKILL ended the relay, while this call
  // reports stillRunning.
  reap();
  return stillRunning;
}

int RelayProcess::Wait(base::Duration limit) {
  if (reaped_ || pid_ <= 0) return exitCode_;
  // A pidfd becomes readable when the process ends: a wait for the event, not a poll loop.
  // Through syscall(): the arm64 cross libc has no pidfd_open wrapper to link.
  int fd = int(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) return reap();
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pf{fd, POLLIN, 0};
    // Clamped to 0 because a negative timeout would make poll wait forever. The time left is
    // worked out again after each EINTR, so interruptions do not stretch the limit.
    int n = poll(&pf, 1, int(std::max<int64_t>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    ended = n > 0;
    break;
  }
  close(fd);
  return ended ? reap() : stillRunning;
}

int RelayProcess::reap() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The reader ends at end of file, so after the join lines_ is complete. The caller must not hold
  // mu_, which the reader needs to finish.
  if (reader_.joinable()) reader_.join();
  return exitCode_;
}

void RelayProcess::readLoop(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t nl;
    std::vector<std::string> got;
    // A read can hold several lines or part of one: "relay: a\nrel" yields the line "a" and leaves
    // "rel" in buf for the next read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.rfind("relay: ", 0) == 0) line.erase(0, 7);
      got.push_back(std::move(line));
    }
    if (!got.empty()) {
      std::lock_guard lk(mu_);
      for (auto& l : got) lines_.push_back(std::move(l));
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lk(mu_);
  // Text after the last newline still counts as a line. It is added under the same lock that sets
  // ended_, so a waiter that sees the end can see this line too.
  if (!buf.empty()) lines_.push_back(buf);
  ended_ = true;
  cv_.notify_all();
}

std::vector<std::string> RelayProcess::lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

int RelayProcess::waitLine(const std::function<bool(const std::string&)>& match, size_t from,
                           base::Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // match runs with mu_ held, so it must not call lines, has, mark or dump, which lock the same
  // mutex.
  std::unique_lock lk(mu_);
  size_t next = from;
  for (;;) {
    // next carries over between wakeups, so no line is tested twice. Lines are searched before
    // ended_ is looked at, so a match in the final output is still found.
    for (; next < lines_.size(); next++)
      if (match(lines_[next])) return int(next);
    if (ended_) return -1;
    // Lines that arrived just as the time ran out get one more search before the wait fails.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && next == lines_.size()) return -1;
  }
}

int RelayProcess::waitFor(std::string_view text, size_t from, base::Duration limit) {
  return waitLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, from,
                  limit);
}

bool RelayProcess::has(std::string_view text, size_t from) {
  std::lock_guard lk(mu_);
  for (size_t i = from; i < lines_.size(); i++)
    if (lines_[i].find(text) != std::string::npos) return true;
  return false;
}

// Take the mark before the action under test and pass it as from, so that an older line with the
// same text cannot satisfy the wait.
size_t RelayProcess::mark() {
  std::lock_guard lk(mu_);
  return lines_.size();
}

std::string RelayProcess::dump() {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

}  // namespace vantoric::testing
