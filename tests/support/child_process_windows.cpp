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

int ChildProcess::readSome(char* p, int n, std::chrono::milliseconds bound) {
  if (!peer_->child.started()) return 0;
  return readWithin(peer_->child.data(), p, n, bound);
}

bool ChildProcess::say(const std::string& l) {
  std::string s = l + "\n";
  return peer_->input && peer_->child.started() &&
         send(peer_->child.data(), s.data(), int(s.size()), 0) == int(s.size());
}

int ChildProcess::wait() { return peer_->child.wait(); }

void ChildProcess::stop() { peer_->child.stop(); }

}  // namespace vantoric::testing
