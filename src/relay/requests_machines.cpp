// requests_machines.cpp: the requests about single machines: lifting a held verdict, waking
// one, a JetKVM's MQTT login, and the neighbour scan that finds new ones. wake and scan run on
// tasks of their own.
#include "relay/server.h"

namespace vantoric {

using base::Json;
using base::OJson;

// The "check" request: lifts a machine's held verdict so the next round tries it again.
after srvConn::check(int64_t id, const OJson& req) {
  std::string machineID;
  if (const OJson* v = base::Field(req, "machine"); v && v->is_string())
    machineID = v->get<std::string>();
  if (auto no = r->liftMachine(machineID)) return refuse(id, *no);
  return answer(id);
}

after srvConn::wake(int64_t id, const OJson& req) {
  std::string machineID;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  if (rd.err()) machineID.clear();
  auto [res, no] = r->wakeMachine(machineID, label());
  if (no) return refuse(id, *no);
  return answer(id, Json{{"sent", res.sent}, {"failed", res.failed}});
}

after srvConn::scan(int64_t id, const OJson&) {
  auto [members, no] = r->scanNeighbours(label());
  if (no) return refuse(id, *no);
  return answer(id, std::move(members));
}

after srvConn::kvmMQTT(int64_t id, const OJson& req) {
  std::string machineID;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  if (rd.err()) machineID.clear();
  auto [login, no] = r->jetkvmLogin(machineID, label());
  if (no) return refuse(id, *no);
  return answer(id, Json{{"user", login.user},
                         {"password", login.password},
                         {"port", login.port},
                         {"addresses", login.addresses}});
}

}  // namespace vantoric
