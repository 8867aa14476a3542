// wake_windows.cpp: the Windows side of the magic-packet sender.
#include "base/sys_windows.h"

#include "base/format.h"
#include "base/net.h"
#include "machine/wake.h"

namespace vantoric {

base::Error sendMagic(const std::string& addr, const macAddr& mac) {
  base::StartWinsock();
  auto [hp, err] = base::SplitHostPort(addr);
  if (err) return err;
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res;
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res); rc != 0)
    return base::Errorf("lookup %s: %s", hp.host, base::WinErrorText(unsigned(rc)));
  SOCKET s = WSASocketW(res->ai_family, res->ai_socktype, res->ai_protocol, nullptr, 0,
                        WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    int e = WSAGetLastError();
    ::freeaddrinfo(res);
    return base::SysError("socket", e);
  }
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
  auto pkt = magicPacket(mac);
  int n = ::sendto(s, reinterpret_cast<const char*>(pkt.data()), int(pkt.size()), 0, res->ai_addr,
                   int(res->ai_addrlen));
  int e = WSAGetLastError();
  ::freeaddrinfo(res);
  ::closesocket(s);
  if (n < 0) return base::SysError(base::Sprintf("write to %s", addr), e);
  if (size_t(n) != pkt.size()) return base::Errorf("write to %s: short write", addr);
  return {};
}

}  // namespace vantoric
