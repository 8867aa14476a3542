// relay_watch.h: the machine watcher: every round it looks at each machine of the home and
// keeps what it saw for the state message.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "relay_home.h"

namespace vantoric {

// One machine in the state message.
struct machineState {
  std::string id;
  bool reachable = false;
  int64_t since = 0;
  std::string ssh, error;
  std::optional<double> cpuPercent;
  std::optional<int64_t> memUsedBytes, memTotalBytes, netRxBytesPerSec, netTxBytesPerSec;
  std::optional<base::OJson> claude;
  std::optional<base::OJson> kvm;
  bool takesPhoneKeys = false;
  std::string phoneKeys;
  int64_t phoneKeysAt = 0;
  std::string phoneKeysError;
};
// Members in their fixed order, the optional ones only when set.
base::OJson toJSON(const machineState& m);

struct watchSnapshot {
  int64_t rounds = 0;
  base::Time last{};  // when the last round finished; zero before the first
  std::vector<machineState> machines;
};

class watcher {
 public:
  std::function<base::Time()> now;
  base::LogFunc logf;

  // Runs one round over the machines last given to setHome. Never overlaps itself: the round
  // loop calls it from one task.
  void round(std::stop_token stop);
  // What the last rounds saw, one entry per watched machine in home order. Safe from any task.
  watchSnapshot snapshot();
  // The machines to watch from the next round on.
  void setHome(const std::vector<machine>& ms);

 private:
  std::mutex mu_;  // guards everything below; taken before a target's lock
  int64_t rounds_ = 0;
  base::Time last_{};
  std::vector<machine> machines_;
};

}  // namespace vantoric
