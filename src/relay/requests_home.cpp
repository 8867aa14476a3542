// Requests about the home: reading and replacing it, and a machine's history.
#include <algorithm>

#include "base/format.h"
#include "relay/server.h"

namespace vantoric {

using base::Error;
using base::Json;
using base::OJson;

Error relay::resolveLogins(std::vector<machine>& ms, const homeFile& current) {
  return vantoric::resolveLogins(seal, ms, current);
}

after srvConn::getHome(int64_t id, const OJson&) {
  homeFile h = r->homeCopy();
  OJson ms = OJson::array();
  for (auto& m : h.machines) {
    // Stored logins never leave the relay; the phone sends "keep" back for them.
    if (m.kvm && !m.kvm->login.empty()) m.kvm->login = "keep";
    ms.push_back(toJSON(m));
  }
  return answer(id, OJson{{"machines", ms}, {"place", h.place}, {"rev", h.rev}});
}

after srvConn::setHome(int64_t id, const OJson& req) {
  auto [hr, perr] = parseHomeRequest(req);
  if (perr) return refuse(id, errc::badHome, perr.Text());
  if (Error err = validateHome(hr.place, hr.machines)) return refuse(id, errc::badHome, err.Text());

  std::unique_lock homeLk(r->homeMu);
  if (Error err = r->resolveLogins(hr.machines, r->home)) {
    homeLk.unlock();
    return refuse(id, errc::badHome, err.Text());
  }
  homeFile next{hr.place, r->home.rev + 1, std::move(hr.machines)};

  loginsChange logins;
  if (r->homeLogins) {
    auto [lc, lerr] = r->homeLogins(next.machines);
    if (lerr) {
      homeLk.unlock();
      r->logf("mqtt.json: %v", lerr);
      return refuse(id, errc::failed, "the relay could not save the MQTT logins");
    }
    logins = std::move(lc);
  }
  if (Error err = r->st->writeJSON("home.json", toJSON(next))) {
    // A failure to restore is not reported: the home failure is the one the phone must see.
    if (logins.written && logins.undo) logins.undo();
    homeLk.unlock();
    r->logf("home.json: %v", err);
    return refuse(id, errc::failed, "the relay could not save the home");
  }
  r->home = next;
  if (logins.apply) logins.apply();

  // Taken before homeMu is let go, so the components get successive homes in stored order.
  std::unique_lock applyLk(r->applyMu);
  homeLk.unlock();
  if (r->w) r->w->setHome(next.machines);
  if (r->kv) r->kv->setHome(next.machines);
  if (r->jp) r->jp->setHome(next.machines);
  applyLk.unlock();

  r->logf("home set by %s: %d machines, rev %d", label(), next.machines.size(), next.rev);
  return answer(id, Json{{"rev", next.rev}});
}

after srvConn::historyReq(int64_t id, const OJson& req) {
  std::string machineID;
  int64_t since = 0;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  rd.integer("since", since);
  if (rd.err()) machineID.clear(), since = 0;
  homeFile h = r->homeCopy();
  bool inHome = std::any_of(h.machines.begin(), h.machines.end(),
                            [&](const machine& m) { return m.id == machineID; });
  if (!inHome) return refuse(id, errc::unknownMachine, "no such machine in the home");
  auto [points, more] = r->hist.query(machineID, since);
  OJson list = OJson::array();
  for (const auto& p : points) list.push_back(toJSON(p));
  return answer(id, OJson{{"more", more}, {"points", list}});
}

}  // namespace vantoric
