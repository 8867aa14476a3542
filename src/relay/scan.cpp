/*
 * Runs a neighbour scan for a connected phone, one at a time across the whole relay, and turns its
 * result into either a refusal code with a message or a JSON body of hosts.
 */
#include "relay/scan.h"

#include <mutex>

#include "base/format.h"
#include "relay/server.h"

namespace vantoric {

scanReply scanAnswer(const base::Result<scanResult>& res, base::Time at) {
  // Tested before the general error below, which would otherwise report it as "failed" and have it
  // logged.
  if (res.err.Is(errNotSupported))
    return {nullptr, "not-supported", "this relay's system has no neighbour table it can read"};
  if (res.err) return {nullptr, "failed", "could not read the neighbour table"};
  base::OJson m{{"at", base::Unix(at)}};
  if (res.value.cut) m["cut"] = true;
  m["hosts"] = hostsJSON(res.value.hosts);
  return {std::move(m), "", ""};
}

bool srvConn::scan(int64_t id, const base::OJson&) {
  // Tried, never waited for: a phone asking twice gets an answer at once, not a queue.
  std::unique_lock lk(r->scanMu, std::try_to_lock);
  if (!lk.owns_lock()) return !fail(id, "busy", "a scan is running");
  auto res = scanHosts(scanLimit);
  // Let go before logging and answering, so neither keeps another phone's scan "busy".
  lk.unlock();
  scanReply rep = scanAnswer(res, r->now());
  // An empty code marks success; only then does the reply carry members.
  if (!rep.code.empty()) {
    if (rep.code == "failed") r->logf("scan for %s: %v", label(), res.err);
    return !fail(id, rep.code, rep.message);
  }
  r->logf("scan for %s: %d hosts", label(), res.value.hosts.size());
  return !ok(id, std::move(rep.members));
}

}  // namespace vantoric
