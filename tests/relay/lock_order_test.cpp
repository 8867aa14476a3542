// lock_order_test.cpp: the relay's locks stop the process when taken against their order.
#include "relay/lock_order.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vantoric {
namespace {

// A lock of the same or an earlier rank taken under a held one is the first half of a
// deadlock: it stops at once instead of waiting for the second thread.
TEST(lockOrder, aLockTakenAgainstTheOrderStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    lockRank held, taken;
    const char* line;
  } cases[] = {
      {lockRank::conn, lockRank::home, "homeMu taken while connMu is held"},
      {lockRank::apply, lockRank::push, "pushMu taken while applyMu is held"},
      {lockRank::home, lockRank::home, "homeMu taken while homeMu is held"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto both = [&] {
      rankedMutex held(c.held);
      rankedMutex taken(c.taken);
      std::lock_guard a(held);
      std::lock_guard b(taken);
    };
    EXPECT_DEATH(both(), std::string("lock order broken: ") + c.line);
  }
}

// The written order passes, releases in any order, and a released lock no longer counts.
TEST(lockOrder, theOrderAndAnyReleaseOrderPass) {
  rankedMutex push(lockRank::push), home(lockRank::home), apply(lockRank::apply),
      conn(lockRank::conn), scan(lockRank::scan);
  std::unique_lock p(push), h(home);
  p.unlock();  // home is still held: apply may come, push may not
  std::unique_lock a(apply);
  h.unlock();
  a.unlock();
  std::unique_lock c(conn);
  // A try never waits, so it is not held to the order.
  std::unique_lock s(scan, std::try_to_lock);
  EXPECT_TRUE(s.owns_lock());
  s.unlock();
  c.unlock();
  p.lock();
  h.lock();
}

}  // namespace
}  // namespace vantoric
