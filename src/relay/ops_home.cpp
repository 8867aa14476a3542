// ops_home.cpp: the relay's operations on the home: replacing it whole, a machine's history,
// and lifting a machine's held verdicts.
#include <algorithm>

#include "base/encoding.h"
#include "relay/server.h"

namespace vantoric {

using base::Error;

void relay::setSealKey(const channel::PrivateKey& k) {
  seal = k;
  sealPub = base::Base64RawURL(k.PublicPoint());
}

void relay::restoreHome(homeFile h) {
  std::lock_guard lk(homeMu);
  home = std::move(h);
}

Error relay::resolveLogins(std::vector<machine>& ms, const homeFile& current) {
  return vantoric::resolveLogins(seal, ms, current);
}

outcome<int64_t> relay::replaceHome(homeRequest hr, const std::string& by) {
  if (Error err = validateHome(hr.place, hr.machines))
    return {0, refusal{errc::badHome, err.Text()}};

  std::unique_lock homeLk(homeMu);
  if (Error err = resolveLogins(hr.machines, home)) {
    homeLk.unlock();
    return {0, refusal{errc::badHome, err.Text()}};
  }
  homeFile next{hr.place, home.rev + 1, std::move(hr.machines)};

  loginsChange logins;
  if (homeLogins) {
    auto [lc, lerr] = homeLogins(next.machines);
    if (lerr) {
      homeLk.unlock();
      logf("mqtt.json: %v", lerr);
      return {0, refusal{errc::failed, "the relay could not save the MQTT logins"}};
    }
    logins = std::move(lc);
  }
  if (Error err = st->writeJSON("home.json", toJSON(next))) {
    // A failure to restore is not reported: the home failure is the one the phone must see.
    if (logins.written && logins.undo) logins.undo();
    homeLk.unlock();
    logf("home.json: %v", err);
    return {0, refusal{errc::failed, "the relay could not save the home"}};
  }
  home = next;
  if (logins.apply) logins.apply();

  // Taken before homeMu is let go, so the components get successive homes in stored order.
  std::unique_lock applyLk(applyMu);
  homeLk.unlock();
  if (w) w->setHome(next.machines);
  if (kv) kv->setHome(next.machines);
  if (jp) jp->setHome(next.machines);
  applyLk.unlock();

  logf("home set by %s: %d machines, rev %d", by, next.machines.size(), next.rev);
  return {next.rev, {}};
}

outcome<std::pair<std::vector<point>, bool>> relay::machineHistory(const std::string& machineID,
                                                                   int64_t since) {
  homeFile h = homeCopy();
  bool inHome = std::any_of(h.machines.begin(), h.machines.end(),
                            [&](const machine& m) { return m.id == machineID; });
  if (!inHome) return {{}, refusal{errc::unknownMachine, "no such machine in the home"}};
  return {hist.query(machineID, since), {}};
}

std::optional<refusal> relay::liftMachine(const std::string& machineID) {
  if (!w->lift(machineID)) return refusal{errc::unknownMachine, "no such machine in the home"};
  if (kv) kv->lift(machineID);
  if (jp) jp->lift(machineID);
  return {};
}

}  // namespace vantoric
