// Requests about single machines: lifting a held verdict, waking one, a JetKVM's MQTT login,
// and the neighbour scan that finds new ones. wake and scan run on tasks of their own.
#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "relay/kvm/mqtt_logins.h"
#include "relay/machines/power.h"
#include "relay/machines/scan.h"
#include "relay/server.h"
#include "base/capped.h"

namespace vantoric {

using base::Json;
using base::OJson;

// The "check" request: lifts a machine's held verdict so the next round tries it again.
after srvConn::check(int64_t id, const OJson& req) {
  std::string machineID;
  if (const OJson* v = base::Field(req, "machine"); v && v->is_string())
    machineID = v->get<std::string>();
  if (!r->w->lift(machineID)) return refuse(id, errc::unknownMachine, "no such machine in the home");
  if (r->kv) r->kv->lift(machineID);
  if (r->jp) r->jp->lift(machineID);
  return answer(id);
}

after srvConn::wake(int64_t id, const OJson& req) {
  std::string machineID;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  if (rd.err()) machineID.clear();
  std::vector<ifaceInfo> ifs;
  if (r->ifaces) {
    auto [list, err] = r->ifaces();
    if (!err) ifs = std::move(list);
  }
  auto [mac, err] = wakeTarget(r->homeCopy().machines, machineID, ifs);
  if (err) {
    const wakeRefused* why = err.As<wakeRefused>();
    return refuseAs(id, why->code, why->message);
  }
  // No context: the pauses are short and the task must finish to answer.
  wakeResult res =
      sendWake(ifs, mac, r->wakeSend, [this](base::Duration d) { r->sleep(std::stop_token(), d); });
  if (res.sent.empty())
    return refuse(id, errc::failed, "no packet went out: " + oneLine(res.lastErr.Text()));
  r->logf("wake %s for %s: %d targets", machineID, label(), res.sent.size());
  return answer(id, Json{{"sent", res.sent}, {"failed", res.failed}});
}

after srvConn::scan(int64_t id, const OJson&) {
  // Tried, never waited for: a phone asking twice gets an answer at once, not a queue.
  std::unique_lock lk(r->scanMu, std::try_to_lock);
  if (!lk.owns_lock()) return refuse(id, errc::busy, "a scan is running");
  auto res = scanHosts(scanLimit);
  lk.unlock();
  scanReply rep = scanAnswer(res, r->now());
  if (!rep.code.empty()) {
    if (rep.code == codeText(errc::failed)) r->logf("scan for %s: %v", label(), res.err);
    return refuseAs(id, rep.code, rep.message);
  }
  r->logf("scan for %s: %d hosts", label(), res.value.hosts.size());
  return answer(id, std::move(rep.members));
}

after srvConn::kvmMQTT(int64_t id, const OJson& req) {
  std::string machineID;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  if (rd.err()) machineID.clear();
  homeFile h = r->homeCopy();
  auto m = std::find_if(h.machines.begin(), h.machines.end(),
                        [&](const machine& x) { return x.id == machineID; });
  if (m == h.machines.end()) return refuse(id, errc::unknownMachine, "no such machine in the home");
  if (!isJetKVM(*m)) return refuse(id, errc::noKVM, "this machine has no JetKVM");
  int port = r->mqtt->listening();
  if (!port) return refuse(id, errc::mqttOff, "the relay is not listening for MQTT");
  auto login = r->mqtt->loginOf(machineID);
  if (!login) return refuse(id, errc::failed, "the relay has no MQTT login for this machine");
  r->logf("mqtt login of %s asked by %s", machineID, label());
  std::vector<ifaceInfo> ifaces;
  if (auto [list, ierr] = r->ifaces(); !ierr) ifaces = std::move(list);
  return answer(id, Json{{"user", login->user},
                            {"password", login->password},
                            {"port", port},
                            {"addresses", mqttAddresses(ifaces, r->host)}});
}

}  // namespace vantoric
