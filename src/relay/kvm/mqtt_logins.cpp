// mqtt_logins.cpp: the JetKVMs' MQTT logins: made once per JetKVM machine, kept in mqtt.json so a
// JetKVM's settings stay valid, and shown to whoever types them into it.
#include "relay/kvm/mqtt_logins.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "channel/crypto.h"
#include "relay/reach/addresses.h"
#include "relay/store/store.h"

namespace vantoric {

using base::Errorf;
using base::Error;
using base::Sprintf;

const jetCommand* jetCommandOf(const std::string& action) {
  static const std::map<std::string, jetCommand> table = {
      {"dc-on", {"dc_power/set", "ON", "dc"}},
      {"dc-off", {"dc_power/set", "OFF", "dc"}},
      // On and off are the same short press; the power LED tells them apart.
      {"atx-on", {"atx_power_short/set", "press", "atx"}},
      {"atx-off", {"atx_power_short/set", "press", "atx"}},
      {"atx-off-hard", {"atx_power_long/set", "press", "atx"}},
      {"atx-reset-hard", {"atx_reset/set", "press", "atx"}},
  };
  auto it = table.find(action);
  return it == table.end() ? nullptr : &it->second;
}

bool isJetKVM(const machine& m) { return m.kvm && m.kvm->kind == "jetkvm"; }

base::Result<mqttLogin> newMQTTLogin(const mqttLogins& held, const randomFunc& rnd) {
  const randomFunc& draw = rnd ? rnd : randomFunc(channel::RandomBytes);
  std::set<std::string> users;
  for (const auto& [id, l] : held) users.insert(l.user);
  for (;;) {
    auto [u, uerr] = draw(4);
    if (uerr) return {{}, uerr};
    auto [p, perr] = draw(13);
    if (perr) return {{}, perr};
    mqttLogin l{"vantoric-" + base::Hex(u), base::Base32NoPad(p)};
    std::transform(l.password.begin(), l.password.end(), l.password.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    l.password.resize(20);
    if (!users.count(l.user)) return {l, {}};
  }
}

base::Result<mqttLogins> jetKVMLogins(const mqttLogins& current,
                                      const std::vector<machine>& machines,
                                      const randomFunc& rnd) {
  mqttLogins inUse = current, out;
  for (const auto& m : machines) {
    if (!isJetKVM(m)) continue;
    if (auto it = current.find(m.id); it != current.end()) {
      out[m.id] = it->second;
      continue;
    }
    // Keyed apart from machine ids so a new login never replaces one in use.
    auto [l, err] = newMQTTLogin(inUse, rnd);
    if (err) return {{}, err};
    inUse["\x01" + m.id] = l;
    out[m.id] = l;
  }
  return {out, {}};
}

base::Result<mqttLogins> loadMQTT(relayStore& st) {
  base::OJson v;
  auto [found, err] = st.readJSON("mqtt.json", v);
  if (err) return {{}, err};
  mqttLogins out;
  if (!found) return {out, {}};
  base::JSONReader r(v);
  if (!r.expectObject()) return {{}, Errorf("mqtt.json: %v", r.err())};
  for (const auto& [id, _] : v.items()) {
    mqttLogin l;
    r.object(id, [&](base::JSONReader& lr) {
      lr.str("user", l.user);
      lr.str("password", l.password);
    });
    out[id] = l;
  }
  if (r.err()) return {{}, Errorf("mqtt.json: %v", r.err())};
  return {out, {}};
}

Error saveMQTT(relayStore& st, const mqttLogins& logins) {
  base::Json v = base::Json::object();
  for (const auto& [id, l] : logins) v[id] = {{"password", l.password}, {"user", l.user}};
  return st.writeJSON("mqtt.json", v);
}

base::Result<loginsChange> planLogins(relayStore& st, mqttBroker& b,
                                      const std::vector<machine>& machines) {
  mqttLogins before = b.loginsCopy();
  auto [next, err] = jetKVMLogins(before, machines);
  if (err) return {{}, err};
  loginsChange c;
  if (next != before) {
    if (Error werr = saveMQTT(st, next)) return {{}, werr};
    c.written = true;
    relayStore* sp = &st;
    c.undo = [sp, before] { (void)saveMQTT(*sp, before); };
  }
  mqttBroker* bp = &b;
  c.apply = [bp, next] { bp->setLogins(next); };
  return {c, {}};
}

std::vector<std::string> mqttAddresses(const std::vector<ifaceInfo>& ifaces,
                                       const std::string& host) {
  std::vector<std::string> out;
  for (const auto& a : relayAddresses(ifaces, 7420, host)) {
    if (inCGNAT(a)) continue;
    auto [hp, err] = base::SplitHostPort(a);
    out.push_back(err ? a : hp.host);
  }
  return out;
}

base::Result<std::vector<jetKVMLoginView>> jetKVMLoginList(relayStore& st) {
  auto [home, herr] = loadHome(st);
  if (herr) return {{}, herr};
  auto [logins, lerr] = loadMQTT(st);
  if (lerr) return {{}, lerr};
  std::vector<jetKVMLoginView> out;
  for (const auto& m : home.machines) {
    if (!isJetKVM(m)) continue;
    jetKVMLoginView v;
    v.name = m.name;
    if (auto it = logins.find(m.id); it != logins.end()) {
      v.made = true;
      v.login = it->second;
    }
    out.push_back(std::move(v));
  }
  return {out, {}};
}

}  // namespace vantoric
