/*
 * Keeps a round counter, the time of the last round and the machine list under one mutex, and
 * writes a machine's state as JSON. setHome replaces the list, and snapshot copies everything out
 * under the lock.
 */
#include "relay_watch.h"

namespace vantoric {

base::OJson toJSON(const machineState& m) {
  base::OJson o;
  o["id"] = m.id;
  o["reachable"] = m.reachable;
  o["since"] = m.since;
  if (!m.ssh.empty()) o["ssh"] = m.ssh;
  if (!m.error.empty()) o["error"] = m.error;
  // Tests presence, not value: a reading of 0 is still written.
  if (m.cpuPercent) o["cpu_percent"] = *m.cpuPercent;
  if (m.memUsedBytes) o["mem_used_bytes"] = *m.memUsedBytes;
  if (m.memTotalBytes) o["mem_total_bytes"] = *m.memTotalBytes;
  if (m.netRxBytesPerSec) o["net_rx_bytes_per_sec"] = *m.netRxBytesPerSec;
  if (m.netTxBytesPerSec) o["net_tx_bytes_per_sec"] = *m.netTxBytesPerSec;
  if (m.claude) o["claude"] = *m.claude;
  if (m.kvm) o["kvm"] = *m.kvm;
  // Without key text none of the three members appears, not even the error.
  if (m.takesPhoneKeys && !m.phoneKeys.empty()) {
    o["phone_keys"] = m.phoneKeys;
    if (m.phoneKeysAt != 0) o["phone_keys_at"] = m.phoneKeysAt;
    if (!m.phoneKeysError.empty()) o["phone_keys_error"] = m.phoneKeysError;
  }
  return o;
}

void watcher::round(std::stop_token stop) {
  (void)stop;
  // Called before the mutex is taken, so the clock function never runs under it.
  base::Time t = now();
  std::lock_guard lk(mu_);
  rounds_++;
  last_ = t;
}

watchSnapshot watcher::snapshot() {
  std::lock_guard lk(mu_);
  watchSnapshot s;
  s.rounds = rounds_;
  s.last = last_;
  for (const auto& m : machines_) {
    machineState st;
    st.id = m.id;
    st.takesPhoneKeys = m.phoneKeys;
    s.machines.push_back(std::move(st));
  }
  return s;
}

void watcher::setHome(const std::vector<machine>& ms) {
  std::lock_guard lk(mu_);
  machines_ = ms;
}

}  // namespace vantoric
