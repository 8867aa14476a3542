// watcher.h: a machine watcher for tests, with real services and a log kept for the test; the
// machines it watches; and a view into its pending removals and its phone-key step.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "relay/machines/watch.h"
#include "support/log_book.h"

namespace vantoric {

// Reaches the watcher's private parts, each under the watcher's lock as its own code takes it.
struct watcherPeek {
  static std::vector<std::string> pendingIDs(watcher& w) {
    std::lock_guard lk(w.mu);
    return w.pendingIDsLocked();
  }
  static void setPendingIDs(watcher& w, std::set<std::string> ids) {
    std::lock_guard lk(w.mu);
    w.pending = std::move(ids);
  }
  static std::vector<machine> leaving(watcher& w) {
    std::lock_guard lk(w.mu);
    return w.leavingLocked();
  }
  // What the last save wrote (or the start read): the ids, and each leaving machine's JSON.
  static std::vector<std::string> savedPending(watcher& w) {
    std::lock_guard lk(w.mu);
    return w.savedPending;
  }
  static std::vector<std::string> savedLeaving(watcher& w) {
    std::lock_guard lk(w.mu);
    return w.savedLeaving;
  }
  static void savePendingIDs(watcher& w) { w.savePendingIDs(); }
  // The phone-key step for t alone, as a round runs it after reading t.
  static void phoneStep(watcher& w, target& t, base::Time tm, const machineResult& r) {
    w.phoneStep(t, tm, r);
  }
};

namespace testing {

// A watcher on the real clocks and sockets, signing in with signer, logging into logs, with no
// local addresses or host keys, and cmdTimeout for each command.
inline std::unique_ptr<watcher> newWatcher(sshSigner signer, LogBook& logs,
                                           base::Duration cmdTimeout = 3 * base::Second) {
  auto w = std::make_unique<watcher>();
  w->signer = std::move(signer);
  w->logf = logs.func();
  w->now = [] { return std::chrono::system_clock::now(); };
  w->sleep = [](std::stop_token s, base::Duration d) { return base::SleepCtx(s, d); };
  w->dial = dialSocket;
  w->localAddrs = [] { return base::Result<std::vector<std::string>>{}; };
  w->localHostKeys = [] { return std::vector<std::string>{}; };
  w->cmdTimeout = cmdTimeout;
  return w;
}

// A Linux machine of the home, named by its id.
inline machine watchedMachine(const std::string& id, const std::string& host, int port,
                              const std::string& user, std::vector<std::string> keys) {
  machine m;
  m.id = id;
  m.name = id;
  m.host = host;
  m.port = port;
  m.user = user;
  m.os = "linux";
  m.hostKeys = std::move(keys);
  return m;
}

// What the watcher shows of machine id (a failure when it has none).
inline machineState stateOf(watcher& w, const std::string& id) {
  for (auto& m : w.snapshot().machines)
    if (m.id == id) return m;
  ADD_FAILURE() << "no machine " << id;
  return {};
}

}  // namespace testing
}  // namespace vantoric
