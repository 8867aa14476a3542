// requests.cpp: the request table (every request type a known device may send), and the
// requests answered at once: ping, watch and info.
#include "relay/server.h"

namespace vantoric {

using base::Json;
using base::OJson;

// A later request registers here: its type, its srvConn handler (declared in conn.h, defined in
// the requests file of its group; it decodes the request, calls one operation of the relay and
// answers), whether it needs the manage right, and whether it runs on a task of its own because
// it may take long (its reply then comes later, matched by id).
// pair and join also serve devices not yet known; handle sends those there first.
const std::map<std::string, request>& requestTable() {
  static const std::map<std::string, request> table = {
      // type: {handler, needs manage, runs on a task of its own}
      {"pair", {&srvConn::pair, false, false}},
      {"join", {&srvConn::join, false, false}},
      {"ping", {&srvConn::ping, false, false}},
      {"info", {&srvConn::infoReq, false, false}},
      {"watch", {&srvConn::watch, false, false}},
      {"get-home", {&srvConn::getHome, false, false}},
      {"set-home", {&srvConn::setHome, true, false}},
      {"check", {&srvConn::check, false, false}},
      {"history", {&srvConn::historyReq, false, false}},
      {"wake", {&srvConn::wake, false, true}},
      {"scan", {&srvConn::scan, true, true}},
      {"ssh-key", {&srvConn::sshKey, false, false}},
      {"devices", {&srvConn::devices, true, false}},
      // A use device may still remove itself: refuseManage lets that one through.
      {"remove-device", {&srvConn::removeDevice, true, false}},
      {"admits", {&srvConn::admits, true, false}},
      {"add-admit", {&srvConn::addAdmit, true, false}},
      {"remove-admit", {&srvConn::removeAdmit, true, false}},
      {"kvm-mqtt", {&srvConn::kvmMQTT, false, false}},
      {"picture", {&srvConn::picture, false, false}},
      {"power", {&srvConn::power, false, true}},
      {"watch-picture", {&srvConn::watchPicture, false, false}},
      {"kvm-console", {&srvConn::kvmConsole, false, true}},
  };
  return table;
}

// ---- srvConn: requests answered here ----

after srvConn::ping(int64_t id, const OJson&) {
  return answer(id, Json{{"at", base::Unix(r->now())}});
}

after srvConn::watch(int64_t id, const OJson&) {
  return r->startWatching(*this, id) ? after::keep : after::close;
}

after srvConn::infoReq(int64_t id, const OJson&) {
  return answer(id, Json{{"relay", r->infoFor(currentDeviceID())}});
}

}  // namespace vantoric
