// addresses.cpp: the addresses at which phones on the LAN can reach the relay.
#include "relay/reach/addresses.h"

#include <algorithm>
#include <set>

#include "base/net.h"

namespace vantoric {

namespace {

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

bool cgnat(const std::vector<uint8_t>& v4) {
  return v4.size() == 4 && v4[0] == 100 && (v4[1] & 0xC0) == 64;
}

}  // namespace

bool inCGNAT(const std::string& addr) {
  std::string host = addr;
  if (auto [hp, err] = base::SplitHostPort(addr); !err) host = hp.host;
  std::vector<uint8_t> ip = base::ParseIP(host);
  return ip.size() == 4 && cgnat(ip);
}

std::vector<std::string> relayAddresses(const std::vector<ifaceInfo>& ifaces, int port,
                                        const std::string& host) {
  std::vector<std::string> lan, vpn;
  std::set<std::vector<uint8_t>> seen;
  const std::string p = std::to_string(port);
  for (const auto& ifc : ifaces) {
    if (!(ifc.Flags & flagUp) || (ifc.Flags & flagLoopback)) continue;
    if (startsWith(ifc.Name, "docker") || startsWith(ifc.Name, "veth") ||
        startsWith(ifc.Name, "br-") || startsWith(ifc.Name, "virbr"))
      continue;
    for (const auto& a : ifc.Addrs) {
      auto v4 = base::IPv4Of(a.ip);
      if (v4.empty() || !seen.insert(v4).second) continue;
      (cgnat(v4) ? vpn : lan).push_back(base::JoinHostPort(base::IPText(v4), p));
    }
  }
  if (!vpn.empty() && lan.size() > 3) lan.resize(3);
  lan.insert(lan.end(), vpn.begin(), vpn.end());
  if (lan.size() > 4) lan.resize(4);
  if (lan.empty()) lan.push_back(base::JoinHostPort(host, p));
  return lan;
}

}  // namespace vantoric
