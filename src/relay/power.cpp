/*
 * Turns a request to wake a machine into a checked MAC address and then into packets. wakeTarget
 * finds the address in the home, or returns a wakeRefused inside the error, and sends nothing
 * itself. The connection's handler gives it a copy of the home and this computer's interfaces,
 * sends only to an address it returned, and answers with the targets that worked and those that
 * failed.
 */
#include "relay/power.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "relay/server.h"
#include "relay/text.h"

namespace vantoric {

base::Result<macAddr> wakeTarget(const std::vector<machine>& home, const std::string& machineID,
                                 const std::vector<ifaceInfo>& ifaces) {
  auto refuse = [](std::string code, std::string message) -> base::Result<macAddr> {
    return {{}, base::Error::Of(wakeRefused{std::move(code), std::move(message)})};
  };
  auto m =
      std::find_if(home.begin(), home.end(), [&](const machine& x) { return x.id == machineID; });
  if (m == home.end()) return refuse("unknown-machine", "no such machine in the home");
  auto [mac, err] = parseMAC(m->mac);
  if (m->mac.empty() || err) return refuse("no-mac", "this machine has no MAC address");
  // Compares parsed bytes, so the spelling in the home does not matter. An empty interface list
  // lets every address through.
  for (const auto& i : ifaces)
    if (std::equal(i.MAC.begin(), i.MAC.end(), mac.begin(), mac.end()))
      return refuse("self", "a machine cannot wake itself");
  return {mac, {}};
}

bool srvConn::wake(int64_t id, const base::OJson& req) {
  std::string machineID;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  // An unreadable request is looked up as an empty ID, so it ends in wakeTarget's ordinary
  // refusal.
  if (rd.err()) machineID.clear();
  std::vector<ifaceInfo> ifs;
  if (r->ifaces) {
    auto [list, err] = r->ifaces();
    if (!err) ifs = std::move(list);
  }
  auto [mac, err] = wakeTarget(r->homeCopy().machines, machineID, ifs);
  if (err) {
    const wakeRefused* why = err.As<wakeRefused>();
    return !fail(id, why->code, why->message);
  }
  // No context: the pauses are short and the task must finish to answer.
  wakeResult res =
      sendWake(ifs, mac, r->wakeSend, [this](base::Duration d) { r->sleep(std::stop_token(), d); });
  if (res.sent.empty())
    return !fail(id, "failed", "no packet went out: " + oneLine(res.lastErr.Text()));
  r->logf("wake %s for %s: %d targets", machineID, label(), res.sent.size());
  return !ok(id, base::Json{{"sent", res.sent}, {"failed", res.failed}});
}

}  // namespace vantoric
