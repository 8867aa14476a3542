// find_windows.cpp: the Windows side of the find socket: an IPv4 UDP socket whose reads wait on
// the socket's event together with a cancel event that Close sets.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/net.h"
#include "base/stream.h"
#include "base/sys_windows.h"
#include "relay/reach/find.h"

namespace vantoric {

namespace {

class udpConn : public packetConn {
 public:
  udpConn(SOCKET s, WSAEVENT ready, HANDLE cancel) : s_(s), ready_(ready), cancel_(cancel) {}
  ~udpConn() override {
    ::closesocket(s_);
    ::WSACloseEvent(ready_);
    ::CloseHandle(cancel_);
  }

  base::Result<size_t> ReadFrom(char* buf, size_t n, udpAddr* from) override {
    for (;;) {
      if (closed_) return {0, base::ErrClosed};
      sockaddr_in sa{};
      int len = sizeof sa;
      int k = ::recvfrom(s_, buf, int(n), 0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (k == SOCKET_ERROR) {
        int e = ::WSAGetLastError();
        // A datagram larger than buf is cut, and an ICMP answer to an earlier send shows up
        // as a reset: neither ends the socket.
        if (e == WSAEMSGSIZE) {
          k = int(n);
        } else if (e == WSAECONNRESET) {
          continue;
        } else if (e != WSAEWOULDBLOCK) {
          if (closed_) return {0, base::ErrClosed};
          return {0, base::WinError("read", DWORD(e))};
        } else {
          HANDLE hs[2] = {ready_, cancel_};
          DWORD r = ::WSAWaitForMultipleEvents(2, hs, FALSE, WSA_INFINITE, FALSE);
          if (r == WSA_WAIT_FAILED) return {0, base::WinError("wait", ::WSAGetLastError())};
          ::WSAResetEvent(ready_);
          continue;
        }
      }
      from->ip.clear();
      from->port = 0;
      if (sa.sin_family == AF_INET) {
        auto* p = reinterpret_cast<const uint8_t*>(&sa.sin_addr);
        from->ip.assign(p, p + 4);
        from->port = ntohs(sa.sin_port);
      }
      return {size_t(k), {}};
    }
  }

  base::Error WriteTo(std::string_view b, const udpAddr& to) override {
    if (closed_) return base::ErrClosed;
    if (to.ip.size() != 4) return base::Error::New("not an IPv4 address");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(to.port));
    std::memcpy(&sa.sin_addr, to.ip.data(), 4);
    if (::sendto(s_, b.data(), int(b.size()), 0, reinterpret_cast<const sockaddr*>(&sa),
                 sizeof sa) == SOCKET_ERROR) {
      int e = ::WSAGetLastError();
      return base::WinError("write", DWORD(e));
    }
    return {};
  }

  void Close() override {
    if (!closed_.exchange(true)) ::SetEvent(cancel_);
  }

  std::string LocalAddr() const override {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    auto* p = reinterpret_cast<const uint8_t*>(&sa.sin_addr);
    return base::Sprintf("%s:%d", base::IPText(std::vector<uint8_t>(p, p + 4)),
                         int(ntohs(sa.sin_port)));
  }

 private:
  SOCKET s_;
  WSAEVENT ready_;
  HANDLE cancel_;
  std::atomic<bool> closed_{false};
};

// The IPv4 address of host: a literal (IPv4-mapped IPv6 included) or the first IPv4 address of
// a name.
base::Error resolveV4(const std::string& host, in_addr* out) {
  if (host.empty()) {
    out->s_addr = htonl(INADDR_ANY);
    return {};
  }
  std::vector<uint8_t> ip = base::ParseIP(host);
  if (!ip.empty()) {
    std::vector<uint8_t> v4 = base::IPv4Of(ip);
    if (v4.empty()) return base::Error::New("not an IPv4 address");
    std::memcpy(out, v4.data(), 4);
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return base::Errorf("lookup %s: %s", host, base::WinErrorText(DWORD(rc)));
  *out = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<packetConn>> listenFindUDP(const std::string& addr) {
  auto fail = [&](const base::Error& err) -> base::Result<std::unique_ptr<packetConn>> {
    return {nullptr, base::Errorf("listen udp %s: %w", addr, err)};
  };
  base::StartWinsock();
  auto [hp, perr] = base::SplitHostPort(addr);
  if (perr) return fail(perr);
  char* end = nullptr;
  long port = std::strtol(hp.port.c_str(), &end, 10);
  if (hp.port.empty() || *end != 0 || port < 0 || port > 65535)
    return fail(base::Error::New("invalid port"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  if (base::Error err = resolveV4(hp.host, &sa.sin_addr)) return fail(err);

  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail(base::WinError("socket", ::WSAGetLastError()));
  // Without this, a second relay could bind the same port and take the answers.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int e = ::WSAGetLastError();
    ::closesocket(s);
    return fail(base::WinError("bind", DWORD(e)));
  }
  WSAEVENT ready = ::WSACreateEvent();
  HANDLE cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // WSAEventSelect also makes the socket non-blocking.
  if (ready == WSA_INVALID_EVENT || cancel == nullptr ||
      ::WSAEventSelect(s, ready, FD_READ) != 0) {
    int e = ::WSAGetLastError();
    if (ready != WSA_INVALID_EVENT) ::WSACloseEvent(ready);
    if (cancel) ::CloseHandle(cancel);
    ::closesocket(s);
    return fail(base::WinError("event", DWORD(e)));
  }
  return {std::make_unique<udpConn>(s, ready, cancel), {}};
}

}  // namespace vantoric
