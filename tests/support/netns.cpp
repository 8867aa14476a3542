// netns.cpp: network namespaces that a test makes for itself (as root) and removes afterwards, so
// that broadcasts, private addresses and neighbour tables never touch the host's network.
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <tuple>

#include "base/format.h"
#include "base/net.h"
#include "support/process.h"

namespace vantoric::testing {

namespace {

// Only the exit code decides success. The command is joined with spaces for the error text alone;
// the program gets argv as it is.
base::Error runIP(const std::vector<std::string>& argv) {
  ProgramResult r = runProgram(argv);
  if (r.code == 0) return {};
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return base::Errorf("%s: %s", cmd, r.err);
}

}  // namespace

base::Result<std::unique_ptr<Netns>> Netns::Make(const std::string& stem) {
  static std::atomic<int> seq{0};
  if (geteuid() != 0) return {nullptr, base::Error::New("needs root to make a network namespace")};
  // The process id keeps test processes apart and the atomic counter keeps threads apart: stem "a"
  // in process 1234 gives vt-a-1234-0, then vt-a-1234-1.
  std::string name = base::Sprintf("vt-%s-%d-%d", stem, int(getpid()), seq++);
  if (base::Error err = runIP({"ip", "netns", "add", name})) return {nullptr, err};
  // From here the object owns the namespace, so a failure to bring up lo also deletes it.
  std::unique_ptr<Netns> ns(new Netns(name));
  if (base::Error err = ns->ip({"link", "set", "lo", "up"})) return {nullptr, err};
  return {std::move(ns), {}};
}

Netns::~Netns() { (void)runIP({"ip", "netns", "del", name_}); }  // best effort

base::Error Netns::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runIP(argv);
}

// An empty error says only that fn was run; whatever fn finds out must leave through its captures.
// On an error fn was not run.
base::Error Netns::run(const std::function<void()>& fn) const {
  // setns moves only the calling thread, so the way back is that thread's own namespace, opened
  // before the move.
  int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return base::SysError("open own namespace", errno);
  int there = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (there < 0) {
    // close may overwrite errno.
    int e = errno;
    close(home);
    return base::SysError("open " + name_, e);
  }
  base::Error err;
  if (setns(there, CLONE_NEWNET) != 0) {
    err = base::SysError("setns", errno);
  } else {
    fn();
    if (setns(home, CLONE_NEWNET) != 0) abort();  // a test thread left in the wrong namespace
  }
  close(there);
  close(home);
  return err;
}

base::Error linkPair(const Netns& a, const std::string& ifA, const std::string& addrA,
                     const Netns& b, const std::string& ifB, const std::string& addrB) {
  // The peer is created directly in b, so neither end ever appears in the host's namespace.
  if (base::Error err =
          a.ip({"link", "add", ifA, "type", "veth", "peer", "name", ifB, "netns", b.name()}))
    return err;
  // Pointers, because a Netns cannot be copied into the tuple.
  for (auto [ns, ifc, addr] : {std::tuple{&a, ifA, addrA}, std::tuple{&b, ifB, addrB}}) {
    if (base::Error err = ns->ip({"addr", "add", addr, "dev", ifc})) return err;
    if (base::Error err = ns->ip({"link", "set", ifc, "up"})) return err;
  }
  return {};
}

}  // namespace vantoric::testing
