// requests_home.cpp: the requests about the home: reading and replacing it, and a machine's
// history.
#include <algorithm>

#include "base/format.h"
#include "relay/server.h"

namespace vantoric {

using base::Json;
using base::OJson;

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
  auto [rev, no] = r->replaceHome(std::move(hr), label());
  if (no) return refuse(id, *no);
  return answer(id, Json{{"rev", rev}});
}

after srvConn::historyReq(int64_t id, const OJson& req) {
  std::string machineID;
  int64_t since = 0;
  base::JSONReader rd(req);
  rd.str("machine", machineID);
  rd.integer("since", since);
  if (rd.err()) machineID.clear(), since = 0;
  auto [found, no] = r->machineHistory(machineID, since);
  if (no) return refuse(id, *no);
  const auto& [points, more] = found;
  OJson list = OJson::array();
  for (const auto& p : points) list.push_back(toJSON(p));
  return answer(id, OJson{{"more", more}, {"points", list}});
}

}  // namespace vantoric
