// serving.h: one relay per state directory. The relay holds relay.lock in its state directory
// for its whole life; a second relay on the same directory is refused, and the subcommands
// that only make sense beside a running relay can tell whether one is there.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "relay/store/store.h"

namespace vantoric {

// The hold on a state directory; released when destroyed (or when the process ends, however).
class servingLock {
 public:
  explicit servingLock(int fd) : fd_(fd) {}
  ~servingLock();
  servingLock(const servingLock&) = delete;
  servingLock& operator=(const servingLock&) = delete;

 private:
  int fd_;
};

// Creates the directory (0700) when missing and takes its relay.lock without waiting, writing
// this process's id into it. Fails naming the directory when another relay holds it.
base::Result<std::unique_ptr<servingLock>> holdStateDir(relayStore& st);

// Whether a relay holds the directory's relay.lock now.
bool relayServing(const std::string& dir);

}  // namespace vantoric
