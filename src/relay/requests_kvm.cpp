// The KVM requests of a phone: the latest picture of a machine's KVM, and the power actions.
#include "base/encoding.h"
#include "relay/power_actions.h"
#include "relay/server.h"

namespace vantoric {

bool srvConn::picture(int64_t id, const base::OJson& req) {
  std::string machineID;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  if (rd.err()) machineID.clear();
  homeFile h = r->homeCopy();
  bool inHome = std::any_of(h.machines.begin(), h.machines.end(),
                            [&](const machine& m) { return m.id == machineID; });
  if (!inHome) return !fail(id, "unknown-machine", "no such machine in the home");
  if (!r->kv->find(machineID)) return !fail(id, "no-kvm", "this machine has no KVM");
  auto pic = r->kv->latest(machineID);
  if (!pic) return !fail(id, "no-picture", "the KVM has given no picture yet");
  return !ok(id, base::Json{{"at", base::Unix(pic->at)}, {"jpeg", base::Base64Std(pic->jpeg)}});
}

bool srvConn::power(int64_t id, const base::OJson& req) {
  std::string machineID, action;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  rd.str("action", action);
  if (rd.err()) machineID.clear(), action.clear();
  powerDeps d{r->homeCopy().machines, r->w.get(), r->kv.get(), r->mqtt.get(), r->logf};
  powerAnswer a = powerRequest(d, machineID, action, label());
  if (a.code.empty()) return !ok(id, a.hasGone ? base::Json{{"gone", a.gone}} : base::Json());
  base::Json e{{"t", "error"}, {"id", id}, {"code", a.code}, {"message", a.message}};
  if (a.code == "kvm-held") e["status"] = a.status;
  return !send(base::ToOrdered(e));
}

}  // namespace vantoric
