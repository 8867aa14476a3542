// lock_order.cpp: the check of the relay's lock order, kept per thread.
#include "relay/lock_order.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace vantoric {

namespace {

constexpr std::array<const char*, 6> rankNames = {"pushMu", "homeMu", "applyMu",
                                                  "pairMu", "scanMu", "connMu"};
static_assert(rankNames.size() == size_t(lockRank::conn) + 1, "a rank without its name");

// How many of each rank this thread holds.
thread_local std::array<int, rankNames.size()> held{};

}  // namespace

void rankedMutex::lock() {
  for (size_t r = size_t(rank_); r < held.size(); r++) {
    if (held[r] == 0) continue;
    std::fprintf(stderr, "lock order broken: %s taken while %s is held\n", rankNames[size_t(rank_)],
                 rankNames[r]);
    std::abort();
  }
  mu_.lock();
  held[size_t(rank_)]++;
}

bool rankedMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  held[size_t(rank_)]++;
  return true;
}

void rankedMutex::unlock() {
  held[size_t(rank_)]--;
  mu_.unlock();
}

}  // namespace vantoric
