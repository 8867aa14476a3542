// scan.cpp: the answer to a phone's scan, the relay's neighbour table as seen from its own machine.
#include "relay/machines/scan.h"

#include <mutex>

#include "base/format.h"

namespace vantoric {

scanReply scanAnswer(const base::Result<scanResult>& res, base::Time at) {
  if (res.err.Is(errNotSupported))
    return {nullptr, errc::notSupported, "this relay's system has no neighbour table it can read"};
  if (res.err) return {nullptr, errc::failed, "could not read the neighbour table"};
  base::OJson m{{"at", base::Unix(at)}};
  if (res.value.cut) m["cut"] = true;
  m["hosts"] = hostsJSON(res.value.hosts);
  return {std::move(m), std::nullopt, ""};
}

}  // namespace vantoric
