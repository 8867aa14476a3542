// netns.h: network namespaces that a test makes for itself (as root) and removes afterwards,
// so that broadcasts, private addresses and neighbour tables never touch the host's network.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantoric::testing {

class Netns {
 public:
  // `ip netns add` under a name unique to this process, with its loopback up. Fails when not
  // root or when namespaces cannot be made here.
  static base::Result<std::unique_ptr<Netns>> Make(const std::string& stem);
  // `ip netns del`.
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // Runs `ip -n NAME args...`; the error holds what ip printed.
  base::Error ip(const std::vector<std::string>& args) const;
  // Runs fn with the calling thread inside the namespace and moves it back afterwards. Sockets
  // made by fn stay in the namespace; a child forked by fn starts in it.
  base::Error run(const std::function<void()>& fn) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A veth pair from a (named ifA, with addrA such as "10.77.0.1/24") to b (ifB, addrB).
base::Error linkPair(const Netns& a, const std::string& ifA, const std::string& addrA,
                     const Netns& b, const std::string& ifB, const std::string& addrB);

}  // namespace vantoric::testing
