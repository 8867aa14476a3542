// netif_linux.cpp: the interface lister on Linux: getifaddrs, with the hardware address from the
// packet family.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>

#include "base/net.h"
#include "base/netif.h"

namespace vantoric {

namespace {

std::vector<uint8_t> sockaddrBytes(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    auto* p =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

unsigned flagsOf(unsigned f) {
  unsigned out = 0;
  if (f & IFF_UP) out |= flagUp;
  if (f & IFF_BROADCAST) out |= flagBroadcast;
  if (f & IFF_LOOPBACK) out |= flagLoopback;
  if (f & IFF_POINTOPOINT) out |= flagPointToPoint;
  if (f & IFF_MULTICAST) out |= flagMulticast;
  if (f & IFF_RUNNING) out |= flagRunning;
  return out;
}

}  // namespace

base::Result<std::vector<ifaceInfo>> listIfaces() {
  struct ifaddrs* list;
  if (::getifaddrs(&list) != 0) return {{}, base::SysError("getifaddrs", errno)};
  // getifaddrs gives one entry per address; they are gathered per interface in the order the
  // interfaces first appear, which is the kernel's index order.
  std::vector<ifaceInfo> out;
  std::map<std::string, size_t> pos;
  for (auto* a = list; a; a = a->ifa_next) {
    std::string name = a->ifa_name;
    auto [it, added] = pos.emplace(name, out.size());
    if (added) out.push_back(ifaceInfo{name, flagsOf(a->ifa_flags), {}, {}});
    ifaceInfo& ifc = out[it->second];
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      bool zero = true;
      for (int i = 0; i < ll->sll_halen; i++) zero = zero && ll->sll_addr[i] == 0;
      // Loopback and tunnels report an all-zero address; they have no hardware address.
      if (!zero) ifc.MAC.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    auto ip = sockaddrBytes(a->ifa_addr);
    if (ip.empty()) continue;
    auto mask = sockaddrBytes(a->ifa_netmask);
    if (mask.size() != ip.size()) mask.assign(ip.size(), 0xff);
    ifc.Addrs.push_back(ipNet{std::move(ip), std::move(mask)});
  }
  ::freeifaddrs(list);
  return {std::move(out), {}};
}

}  // namespace vantoric
