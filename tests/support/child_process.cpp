// child_process.cpp: an outside program a test talks to line by line (a mosquitto client, a Python
// stand-in): its output read a line at a time, its input written a line at a time, and the program
// stopped by its pid when the value goes.
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace vantoric::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), {}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options opts) {
  int i[2] = {-1, -1}, o[2];
  if (opts.input && pipe2(i, O_CLOEXEC) != 0) return;
  if (pipe2(o, O_CLOEXEC) != 0) {
    if (opts.input) {
      close(i[0]);
      close(i[1]);
    }
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    if (opts.input) dup2(i[0], 0);
    dup2(o[1], 1);
    if (opts.mergeErr) dup2(o[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (opts.input) {
    close(i[0]);
    in_ = i[1];
  }
  close(o[1]);
  out_ = o[0];
}

ChildProcess::~ChildProcess() {
  if (in_ >= 0) close(in_);
  stop();
  if (out_ >= 0) close(out_);
}

int ChildProcess::readSome(char* p, int n, std::chrono::milliseconds bound) {
  if (out_ < 0) return 0;
  pollfd pfd{out_, POLLIN, 0};
  int ready = poll(&pfd, 1, int(bound.count()));
  if (ready < 0) return 0;
  if (ready == 0) return -1;
  ssize_t k = ::read(out_, p, size_t(n));
  return k > 0 ? int(k) : 0;
}

bool ChildProcess::say(const std::string& l) {
  std::string s = l + "\n";
  return in_ >= 0 && ::write(in_, s.data(), s.size()) == ssize_t(s.size());
}

int ChildProcess::wait() {
  int st = 0;
  if (pid_ <= 0 || waitpid(pid_, &st, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace vantoric::testing
