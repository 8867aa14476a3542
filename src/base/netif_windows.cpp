// netif_windows.cpp: the interface lister on Windows: GetAdaptersAddresses, which gives each
// adapter's addresses with their prefix lengths and its hardware address.
#include "base/sys_windows.h"

#include <iphlpapi.h>

#include <cstring>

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

std::vector<uint8_t> maskOf(size_t len, unsigned prefix) {
  std::vector<uint8_t> m(len, 0);
  for (size_t i = 0; i < len && prefix > 0; i++) {
    unsigned bits = prefix >= 8 ? 8 : prefix;
    m[i] = uint8_t(0xff << (8 - bits));
    prefix -= bits;
  }
  return m;
}

unsigned flagsOf(const IP_ADAPTER_ADDRESSES& a) {
  unsigned f = 0;
  if (a.OperStatus == IfOperStatusUp) f |= flagUp | flagRunning;
  if (a.IfType == IF_TYPE_SOFTWARE_LOOPBACK) {
    f |= flagLoopback | flagMulticast;
  } else if (a.IfType == IF_TYPE_PPP || a.IfType == IF_TYPE_TUNNEL) {
    f |= flagPointToPoint;
  } else {
    f |= flagBroadcast;
  }
  if (!(a.Flags & IP_ADAPTER_NO_MULTICAST)) f |= flagMulticast;
  return f;
}

}  // namespace

base::Result<std::vector<ifaceInfo>> listIfaces() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16384;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the calls; a few tries settle it.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; i++) {
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return {};
  if (rc != NO_ERROR) return {{}, base::WinError("GetAdaptersAddresses", rc)};
  std::vector<ifaceInfo> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    ifaceInfo ifc;
    ifc.Name = a->FriendlyName ? base::Narrow(a->FriendlyName) : std::string(a->AdapterName);
    ifc.Flags = flagsOf(*a);
    bool zero = true;
    for (ULONG i = 0; i < a->PhysicalAddressLength; i++) zero = zero && a->PhysicalAddress[i] == 0;
    // Loopback and tunnels report no or an all-zero address; they have no hardware address.
    if (!zero && a->PhysicalAddressLength <= MAX_ADAPTER_ADDRESS_LENGTH)
      ifc.MAC.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      auto ip = sockaddrBytes(u->Address.lpSockaddr);
      if (ip.empty()) continue;
      unsigned prefix = u->OnLinkPrefixLength;
      if (prefix > ip.size() * 8) prefix = unsigned(ip.size() * 8);
      ifc.Addrs.push_back(ipNet{ip, maskOf(ip.size(), prefix)});
    }
    out.push_back(std::move(ifc));
  }
  return {std::move(out), {}};
}

}  // namespace vantoric
