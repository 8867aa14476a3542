#include "relay/link.h"

#include <algorithm>

#include "base/format.h"

namespace vantoric {

const char* const defaultBackend = "https://backend.vantoric.app";

base::Result<std::string> linkURL(const std::string& backend) {
  auto unlike = [&] {
    return base::Result<std::string>{
        {}, base::Errorf("%q is not an address like %s", backend, defaultBackend)};
  };
  auto sep = backend.find("://");
  if (sep == std::string::npos || sep == 0) return unlike();
  std::string scheme = backend.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos)
    return unlike();
  if (scheme != "http" && scheme != "https")
    return {{}, base::Errorf("%q is not an http or https address", backend)};
  std::string rest = backend.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q);
    rest.resize(q);
  }
  std::string authority = rest, path;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  if (path != "" && path != "/") return unlike();
  std::string host = authority.substr(authority.rfind('@') == std::string::npos
                                          ? 0
                                          : authority.rfind('@') + 1);
  if (host.empty() || host[0] == ':' || host.find_first_of(" \t\r\n") != std::string::npos)
    return unlike();
  return {(scheme == "http" ? "ws://" : "wss://") + authority + "/api/v1/relay/link" + query, {}};
}

}  // namespace vantoric
