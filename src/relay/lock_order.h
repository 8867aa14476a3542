// lock_order.h: the relay's locks, each knowing its place in the one order they are taken in,
// so that the order is checked where the locks are, not trusted to every caller.
#pragma once

#include <mutex>

namespace vantoric {

// The relay's locks in the order a thread may take them: a later one may be taken while an
// earlier one is held, never the other way round. The components' own locks come after applyMu
// and before connMu; they are not ranked, so that part of the order is not checked.
enum class lockRank { push, home, apply, pair, scan, conn };

// A mutex that knows its rank. Taking it while this thread holds one of the same or a later
// rank is a deadlock waiting for a second thread: the process stops at once, naming both.
// try_lock never waits, so it is not checked. Releases may come in any order.
class rankedMutex {
 public:
  explicit rankedMutex(lockRank r) : rank_(r) {}
  rankedMutex(const rankedMutex&) = delete;
  rankedMutex& operator=(const rankedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
  lockRank rank_;
};

}  // namespace vantoric
