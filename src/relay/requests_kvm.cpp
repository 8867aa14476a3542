// The KVM requests of a phone: the latest picture of a machine's KVM, and the power actions.
#include "base/encoding.h"
#include "relay/power_actions.h"
#include "relay/server.h"

namespace vantoric {

after srvConn::picture(int64_t id, const base::OJson& req) {
  std::string machineID;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  if (rd.err()) machineID.clear();
  homeFile h = r->homeCopy();
  bool inHome = std::any_of(h.machines.begin(), h.machines.end(),
                            [&](const machine& m) { return m.id == machineID; });
  if (!inHome) return refuse(id, errc::unknownMachine, "no such machine in the home");
  if (!r->kv->find(machineID)) return refuse(id, errc::noKVM, "this machine has no KVM");
  auto pic = r->kv->latest(machineID);
  if (!pic) return refuse(id, errc::noPicture, "the KVM has given no picture yet");
  return answer(id, base::Json{{"at", base::Unix(pic->at)}, {"jpeg", base::Base64Std(pic->jpeg)}});
}

after srvConn::power(int64_t id, const base::OJson& req) {
  std::string machineID, action;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  rd.str("action", action);
  if (rd.err()) machineID.clear(), action.clear();
  powerDeps d{r->homeCopy().machines, r->w.get(), r->kv.get(), r->mqtt.get(), r->logf};
  powerAnswer a = powerRequest(d, machineID, action, label());
  if (a.code.empty()) return answer(id, a.hasGone ? base::Json{{"gone", a.gone}} : base::Json());
  base::Json e{{"t", "error"}, {"id", id}, {"code", a.code}, {"message", a.message}};
  if (a.code == "kvm-held") e["status"] = a.status;
  return sent(send(base::ToOrdered(e)));
}

namespace {

// The machine named by a request's payload; empty when the payload does not decode.
std::string machineOf(const base::OJson& req) {
  std::string machineID;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  if (rd.err()) machineID.clear();
  return machineID;
}

}  // namespace

after srvConn::watchPicture(int64_t id, const base::OJson& req) {
  std::string machineID = machineOf(req);
  homeFile h = r->homeCopy();
  auto m = std::find_if(h.machines.begin(), h.machines.end(),
                        [&](const machine& x) { return x.id == machineID; });
  if (m == h.machines.end()) return refuse(id, errc::unknownMachine, "no such machine in the home");
  if (!m->kvm) return refuse(id, errc::noKVM, "this machine has no KVM");
  if (m->kvm->kind == "jetkvm" && r->jp) r->jp->watch(machineID);
  return answer(id);
}

after srvConn::kvmConsole(int64_t id, const base::OJson& req) {
  std::string machineID = machineOf(req);
  homeFile h = r->homeCopy();
  auto m = std::find_if(h.machines.begin(), h.machines.end(),
                        [&](const machine& x) { return x.id == machineID; });
  if (m == h.machines.end()) return refuse(id, errc::unknownMachine, "no such machine in the home");
  if (!m->kvm || m->kvm->kind != "jetkvm" || !r->jp)
    return refuse(id, errc::noKVM, "this machine has no JetKVM");
  r->logf("console of %s asked by %s", machineID, label());
  jetPics::consoleResult c = r->jp->console(machineID);
  if (c.fail) {
    r->logf("jetkvm of %s: console not given, %s", machineID, c.fail->code);
    base::Json e{{"t", "error"}, {"id", id}, {"code", c.fail->code}, {"message", c.fail->text}};
    if (c.fail->until != base::Time{}) e["until"] = base::Unix(c.fail->until);
    return sent(send(base::ToOrdered(e)));
  }
  if (c.token.empty()) return answer(id);
  return answer(id, base::Json{{"cookie", c.token}});
}

}  // namespace vantoric
