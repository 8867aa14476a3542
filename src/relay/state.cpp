// state.cpp: the relay's description; the state message pushed to watching phones after every
// round, all of its JSON made here from the watcher's and the KVM reader's values; and the
// history kept of it.
#include "relay/state.h"

#include <csignal>
#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "channel/crypto.h"
#include "channel/handshake.h"
#include "base/version.h"
#include "relay/reach/addresses.h"
#include "relay/reach/find.h"
#include "relay/kvm/mqtt_logins.h"
#include "relay/server.h"
#include "relay/state_fit.h"
#include "base/signals.h"
#include "base/task.h"

namespace vantoric {

using base::Error;
using base::Errorf;
using base::Json;
using base::OJson;

// ---- the JSON of the state message ----

OJson toJSON(const kvmATX& a) {
  OJson o;
  o["enabled"] = a.enabled;
  if (a.power) o["power"] = *a.power;
  if (a.hdd) o["hdd"] = *a.hdd;
  return o;
}

OJson toJSON(const kvmDC& d) {
  OJson o;
  o["on"] = d.on;
  o["volts"] = d.volts;
  o["amps"] = d.amps;
  o["watts"] = d.watts;
  return o;
}

OJson toJSON(const kvmState& s) {
  OJson o;
  o["kind"] = s.kind;
  o["status"] = std::string(codeText(s.status));
  if (!s.fingerprint.empty()) o["fingerprint"] = s.fingerprint;
  if (!s.error.empty()) o["error"] = s.error;
  if (s.readAt != 0) o["read_at"] = s.readAt;
  if (s.atx) o["atx"] = toJSON(*s.atx);
  if (s.pictureAt != 0) o["picture_at"] = s.pictureAt;
  if (s.signal) o["signal"] = *s.signal;
  if (s.dc) o["dc"] = toJSON(*s.dc);
  if (!s.mqtt.empty()) o["mqtt"] = s.mqtt;
  if (s.picture) o["picture"] = std::string(codeText(*s.picture));
  if (s.until != 0) o["until"] = s.until;
  return o;
}

OJson toJSON(const machineState& m, const std::optional<kvmState>& kvm) {
  OJson o;
  o["id"] = m.id;
  o["reachable"] = m.reachable;
  o["since"] = m.since;
  if (m.ssh) o["ssh"] = std::string(codeText(*m.ssh));
  if (!m.error.empty()) o["error"] = m.error;
  if (m.cpuPercent) o["cpu_percent"] = *m.cpuPercent;
  if (m.memUsedBytes) o["mem_used_bytes"] = *m.memUsedBytes;
  if (m.memTotalBytes) o["mem_total_bytes"] = *m.memTotalBytes;
  if (m.netRxBytesPerSec) o["net_rx_bytes_per_sec"] = *m.netRxBytesPerSec;
  if (m.netTxBytesPerSec) o["net_tx_bytes_per_sec"] = *m.netTxBytesPerSec;
  if (m.claude) o["claude"] = *m.claude;
  if (kvm) o["kvm"] = toJSON(*kvm);
  if (m.takesPhoneKeys && m.phoneKeys) {
    o["phone_keys"] = std::string(codeText(*m.phoneKeys));
    if (m.phoneKeysAt != 0) o["phone_keys_at"] = m.phoneKeysAt;
    if (!m.phoneKeysError.empty()) o["phone_keys_error"] = m.phoneKeysError;
  }
  return o;
}

// ---- relay: info and state ----

homeFile relay::homeCopy() {
  std::lock_guard lk(homeMu);
  return home;
}

Json relay::info() {
  std::vector<ifaceInfo> ifs;
  if (ifaces) {
    auto [list, err] = ifaces();
    if (!err) ifs = std::move(list);
  }
  double secs = std::chrono::duration<double>(every).count();
  return Json{{"id", id.ID()},
              {"host", host},
              {"version", version},
              {"addresses", relayAddresses(ifs, port, host)},
              {"ssh_key", sshLine},
              {"seal_key", sealPub},
              {"every", static_cast<int64_t>(std::round(secs))},
              {"home_rev", homeCopy().rev},
              {"phone_keys", true}};
}

bool isOwnMAC(const std::vector<ifaceInfo>& ifaces, const std::string& mac) {
  if (mac.empty()) return false;
  auto [m, err] = parseMAC(mac);
  if (err) return false;
  for (const auto& i : ifaces)
    if (i.MAC.size() == 6 && std::equal(i.MAC.begin(), i.MAC.end(), m.begin())) return true;
  return false;
}

std::string relay::selfMachine(const std::vector<machine>& ms) {
  if (!ifaces) return "";
  auto [ifs, err] = ifaces();
  if (err) return "";
  for (const auto& m : ms)
    if (isOwnMAC(ifs, m.mac)) return m.id;
  return "";
}

std::string relay::stateText(std::vector<std::string>* newlyCut) {
  watchSnapshot snap = w->snapshot();
  base::Time at = snap.last == base::Time{} ? now() : snap.last;
  homeFile h = homeCopy();
  Json rel{{"host", host}, {"version", version}};
  if (std::string self = selfMachine(h.machines); !self.empty()) rel["machine"] = self;
  // The KVM reader's state of each machine's KVM, beside the watcher's reading.
  std::vector<std::optional<kvmState>> kvms(snap.machines.size());
  if (kv)
    for (size_t i = 0; i < snap.machines.size(); i++) kvms[i] = kv->state(snap.machines[i].id);
  auto encode = [&] {
    // Each machine keeps its own member order inside the sorted message.
    OJson machines = OJson::array();
    for (size_t i = 0; i < snap.machines.size(); i++)
      machines.push_back(toJSON(snap.machines[i], kvms[i]));
    return base::JSONCompact(base::SortKeys(OJson{{"t", "state"},
                                                  {"at", base::Unix(at)},
                                                  {"round", snap.rounds},
                                                  {"home_rev", h.rev},
                                                  {"relay", base::ToOrdered(rel)},
                                                  {"machines", machines}}));
  };
  std::string text = encode();
  // A frame carries the sealed message: the text and the AEAD tag.
  constexpr size_t limit = channel::MaxFrame - channel::AEAD::TagSize;
  std::vector<std::string> cut = fitSessions(snap.machines, text.size(), limit);
  if (cut.empty()) return text;
  for (auto& id : cut)
    if (cutLogged.insert(id).second) newlyCut->push_back(id);
  return encode();
}

void relay::logCut(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    logf("machine %s: Claude Code sessions cut to fit the state message", id);
}

void relay::pushState() {
  // Building and queueing under one lock: a state built later is never queued before an
  // older one, which would otherwise supersede it.
  std::unique_lock order(pushMu);
  std::vector<std::shared_ptr<srvConn>> watchers;
  {
    std::lock_guard lk(connMu);
    for (auto& [p, c] : conns)
      if (c && c->watching) watchers.push_back(c);
  }
  if (watchers.empty()) return;
  // Queued to each connection's writer: no phone holds up the caller or the others.
  std::vector<std::string> cut;
  std::string text = stateText(&cut);
  std::vector<std::shared_ptr<srvConn>> idle;  // their writers start after pushMu
  for (auto& c : watchers) {
    bool start = false;
    if (c->push(text, &start) && start) idle.push_back(c);
  }
  order.unlock();
  for (auto& c : idle) c->startWriter();
  logCut(cut);
}

Error relay::loadLogins() {
  auto [held, err] = loadMQTT(*st);
  if (err) return err;
  // The broker starts empty; it takes the stored logins so unchanged ones are not rewritten.
  mqtt->setLogins(held);
  auto [c, perr] = planLogins(*st, *mqtt, home.machines);
  if (perr) return perr;
  c.apply();
  homeLogins = [this](const std::vector<machine>& ms) { return planLogins(*st, *mqtt, ms); };
  return {};
}

void relay::afterRound() {
  pushState();
  pruneDevices();
  maybeSnapshot();
}

void relay::maybeSnapshot() {
  base::MonoTime t = mono();
  if (lastSnap == base::MonoTime{}) lastSnap = t;
  if (t - lastSnap >= snapEvery) saveHistory();
}

void relay::saveHistory() {
  lastSnap = mono();
  auto snap = hist.snapshot(now());
  if (Error err = st->writeJSON("history.json", historyToJSON(snap))) logf("history.json: %v", err);
}

}  // namespace vantoric
