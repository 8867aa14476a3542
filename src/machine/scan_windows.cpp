// scan_windows.cpp: windows has no neighbour table this program reads; reverse look-ups go through
// Winsock.
#include "base/sys_windows.h"

#include "base/net.h"
#include "machine/scan.h"

namespace vantoric {

// scanHosts returns this error before addNames, so a scan here starts no look-ups.
base::Result<std::vector<Host>> systemARP() { return {{}, errNotSupported}; }

std::vector<std::string> reverseLookup(const std::string& ip, base::MonoTime deadline) {
  // A deadline already reached gives no names, and Winsock is not touched.
  if (deadline - base::MonoNow() <= base::Duration::zero()) return {};
  // Comes before the Winsock calls below, since getnameinfo fails in a process that has not
  // started Winsock.
  base::StartWinsock();
  sockaddr_storage ss = {};
  int len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail instead of returning its digits as the name.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return {};
  return {host};
}

}  // namespace vantoric
