// addresses.h: the addresses at which phones on the LAN can reach the relay.
#pragma once

#include <string>
#include <vector>

#include "base/netif.h"

namespace vantoric {

// IPv4 addresses of the up, non-loopback, non-virtual interfaces as "ip:port": at most 4, those
// in 100.64.0.0/10 (overlay VPNs) last; the host name and port when there are none.
std::vector<std::string> relayAddresses(const std::vector<ifaceInfo>& ifaces, int port,
                                        const std::string& host);

// Whether an address ("ip:port" or a bare ip) lies in 100.64.0.0/10.
bool inCGNAT(const std::string& addr);

}  // namespace vantoric
