// child_process_windows.cpp: ChildProcess in the Windows test binary: the program is a Linux
// one (a mosquitto client, a Python stand-in) run beside this one under Wine, its output and
// input on a loopback connection of linux_launcher.c.
#include <utility>

#include "support/child_process.h"
#include "support/linux_child_windows.h"

namespace vantoric::testing {

struct ChildProcess::peer {
  LinuxChild child;
  bool input;
  peer(std::vector<std::string> argv, Options opts)
      : child(argv, opts.input,
              opts.mergeErr ? LinuxChild::errTo::data : LinuxChild::errTo::inherit),
        input(opts.input) {}
};

ChildProcess::ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), {}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options opts)
    : peer_(std::make_unique<peer>(std::move(argv), opts)) {}

ChildProcess::~ChildProcess() {
  // Its input ends first, as a closed pipe would end it.
  if (peer_->input && peer_->child.started()) shutdown(peer_->child.data(), SD_SEND);
  stop();
}

std::string ChildProcess::line(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!peer_->child.started() || left.count() <= 0) return std::exchange(buf_, {});
    char tmp[512];
    int k = readWithin(peer_->child.data(), tmp, sizeof tmp, std::min(left, bound));
    if (k == 0) return std::exchange(buf_, {});
    if (k > 0) buf_.append(tmp, static_cast<size_t>(k));
  }
}

bool ChildProcess::say(const std::string& l) {
  std::string s = l + "\n";
  return peer_->input && peer_->child.started() &&
         send(peer_->child.data(), s.data(), int(s.size()), 0) == int(s.size());
}

int ChildProcess::wait() { return peer_->child.wait(); }

void ChildProcess::stop() { peer_->child.stop(); }

}  // namespace vantoric::testing
