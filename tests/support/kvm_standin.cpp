// kvm_standin.cpp: a PiKVM and JetKVM stand-in (tests/support/kvm_standin.py under the Debian
// Python) over HTTP or HTTPS, started by the test and stopped by pid.
#include "support/kvm_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace vantoric::testing {

namespace {

// Runs a Python HTTP server as a child process and steers it through two files in one directory.
// The constructor writes both files, forks the server and blocks until it prints its port. After
// that control() swaps the answers file, while requests() and count() read the log anew on each
// call, so no pipe or thread stays in use.
std::string script() { return std::string(VANTORIC_SOURCE_DIR) + "/tests/support/kvm_standin.py"; }

}  // namespace

KvmStandIn::KvmStandIn(const std::string& dir, const std::string& cert, const std::string& key)
    : dir_(dir), ctl_(dir + "/control.json"), log_(dir + "/requests.log"), tls_(!cert.empty()) {
  std::filesystem::create_directories(dir);
  writeFile(ctl_, "{}");
  writeFile(log_, "");
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {"/usr/bin/python3", script(), ctl_, log_};
  if (tls_) args.insert(args.end(), {cert, key});
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With this copy closed, a child that exits early, or a failed fork, ends the read below at once
  // instead of after the 30 seconds.
  close(out[1]);
  std::string line;
  char c;
  pollfd pfd{out[0], POLLIN, 0};
  while (poll(&pfd, 1, 30000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // An empty or non-numeric line gives 0, which ok() reports as not started.
  port_ = atoi(line.c_str());
}

KvmStandIn::~KvmStandIn() { stop(); }

void KvmStandIn::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  // Makes a second call, such as the destructor's after an explicit stop(), do nothing rather than
  // signal a reaped pid.
  pid_ = -1;
}

std::string KvmStandIn::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void KvmStandIn::control(const base::Json& c) {
  // Renamed into place, so the server never reads half a file.
  writeFile(ctl_ + ".new", base::JSONCompact(c));
  rename((ctl_ + ".new").c_str(), ctl_.c_str());
}

std::vector<base::OJson> KvmStandIn::requests() const {
  std::vector<base::OJson> out;
  std::istringstream in(readFile(log_));
  std::string line;
  while (std::getline(in, line)) {
    auto [v, err] = base::ParseJSON(line);
    // A line that does not parse is skipped.
    if (!err) out.push_back(v);
  }
  return out;
}

int KvmStandIn::count(const std::string& prefix) const {
  int n = 0;
  // Searching backwards from position 0 can match only at the start: "/api" counts "/api/info" but
  // not "/x/api".
  for (const auto& r : requests())
    if (r["path"].get<std::string>().rfind(prefix, 0) == 0) n++;
  return n;
}

void KvmStandIn::clearLog() { writeFile(log_, ""); }

}  // namespace vantoric::testing
