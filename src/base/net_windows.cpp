// net_windows.cpp: TCP on Winsock. A read waits on the socket's event together with a cancel event
// that Close sets: a local shutdown does not wake a waiting WSAPoll everywhere (Wine), an event
// does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/net.h"
#include "base/sys_windows.h"

namespace vantoric::base {

std::vector<uint8_t> ParseIP(std::string_view text) {
  StartWinsock();
  std::string t(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return {buf, buf + 16};
  return {};
}

std::string IPText(const std::vector<uint8_t>& ip) {
  StartWinsock();
  char buf[INET6_ADDRSTRLEN];
  if (ip.size() != 4 && ip.size() != 16) return "";
  if (!inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf)) return "";
  return buf;
}

namespace {

// Winsock's codes (10000 and up) have texts of their own; the C library's are SysError's.
Error sockError(std::string_view op, int errnum) {
  if (errnum >= 10000) return WinError(op, unsigned(errnum));
  return SysError(op, errnum);
}

}  // namespace

namespace {

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    // An IPv4 peer on a dual-stack socket reads as plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &v4, host, sizeof host);
    }
  }
  return JoinHostPort(host, std::to_string(port));
}

// Milliseconds to wait for a deadline: at most a second (a deadline may change meanwhile),
// 0 when already past.
DWORD waitMs(MonoTime deadline, int64_t most = 1000) {
  if (deadline == MonoTime{}) return DWORD(most);
  auto left = deadline - MonoNow();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return DWORD(std::min<int64_t>(ms, most));
}

bool passed(MonoTime d) { return d != MonoTime{} && MonoNow() >= d; }

class tcpConn : public Stream {
 public:
  tcpConn(SOCKET s, std::string remote) : s_(s), remote_(std::move(remote)) {
    readEv_ = WSACreateEvent();
    cancel_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Also makes the socket non-blocking.
    WSAEventSelect(s_, readEv_, FD_READ | FD_CLOSE);
  }
  ~tcpConn() override {
    Close();
    closesocket(s_);
    WSACloseEvent(readEv_);
    CloseHandle(cancel_);
  }

  Result<size_t> Read(uint8_t* p, size_t n) override {
    for (;;) {
      if (closed_) return {0, ErrClosed};
      MonoTime d = readDeadline();
      if (passed(d)) return {0, ErrTimeout};
      // Reset before trying: a recv that would block re-arms the event for the next bytes.
      WSAResetEvent(readEv_);
      int k = ::recv(s_, reinterpret_cast<char*>(p), int(std::min<size_t>(n, 1 << 30)), 0);
      if (k > 0) return {size_t(k), {}};
      if (k == 0) return {0, closed_ ? ErrClosed : ErrEOF};
      int e = WSAGetLastError();
      if (closed_) return {0, ErrClosed};
      if (e != WSAEWOULDBLOCK && e != WSAEINTR) return {0, sockError("read", e)};
      HANDLE evs[2] = {readEv_, cancel_};
      WaitForMultipleObjects(2, evs, FALSE, waitMs(d));
    }
  }

  Error Write(const uint8_t* p, size_t n) override {
    while (n > 0) {
      if (closed_) return ErrClosed;
      MonoTime d = writeDeadline();
      if (passed(d)) return ErrTimeout;
      int k = ::send(s_, reinterpret_cast<const char*>(p), int(std::min<size_t>(n, 1 << 30)), 0);
      if (k < 0) {
        int e = WSAGetLastError();
        if (closed_) return ErrClosed;
        if (e != WSAEWOULDBLOCK && e != WSAEINTR) return sockError("write", e);
        // Room to write is polled in short slices: Close is seen within them.
        fd_set wr;
        FD_ZERO(&wr);
        FD_SET(s_, &wr);
        DWORD ms = waitMs(d, 50);
        timeval tv{long(ms / 1000), long(ms % 1000) * 1000};
        ::select(0, nullptr, &wr, nullptr, &tv);
        continue;
      }
      p += k;
      n -= size_t(k);
    }
    return {};
  }

  void Close() override {
    if (!closed_.exchange(true)) {
      ::shutdown(s_, SD_BOTH);
      SetEvent(cancel_);
    }
  }
  void CloseWrite() override {
    if (!closed_) ::shutdown(s_, SD_SEND);
  }
  void SetReadDeadline(MonoTime t) override {
    {
      std::lock_guard lk(mu_);
      rd_ = t;
    }
    // A waiting read looks at the new deadline now rather than after its slice.
    WSASetEvent(readEv_);
  }
  void SetWriteDeadline(MonoTime t) override {
    std::lock_guard lk(mu_);
    wd_ = t;
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  MonoTime readDeadline() {
    std::lock_guard lk(mu_);
    return rd_;
  }
  MonoTime writeDeadline() {
    std::lock_guard lk(mu_);
    return wd_;
  }

  SOCKET s_;
  std::string remote_;
  WSAEVENT readEv_;
  HANDLE cancel_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards rd_, wd_
  MonoTime rd_{}, wd_{};
};

class tcpListener : public Listener {
 public:
  tcpListener(SOCKET s, std::string addr, int port) : s_(s), addr_(std::move(addr)), port_(port) {
    ev_ = WSACreateEvent();
    cancel_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WSAEventSelect(s_, ev_, FD_ACCEPT);
  }
  ~tcpListener() override {
    Close();
    closesocket(s_);
    WSACloseEvent(ev_);
    CloseHandle(cancel_);
  }
  Result<std::unique_ptr<Stream>> Accept() override {
    for (;;) {
      if (closed_) return {nullptr, ErrClosed};
      WSAResetEvent(ev_);
      sockaddr_storage ss{};
      int len = sizeof ss;
      SOCKET c = ::accept(s_, reinterpret_cast<sockaddr*>(&ss), &len);
      if (c == INVALID_SOCKET) {
        int e = WSAGetLastError();
        if (closed_) return {nullptr, ErrClosed};
        if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET) {
          HANDLE evs[2] = {ev_, cancel_};
          WaitForMultipleObjects(2, evs, FALSE, 1000);
          continue;
        }
        return {nullptr, sockError("accept", e)};
      }
      // The accepted socket carries the listener's event selection; its own replaces it.
      WSAEventSelect(c, nullptr, 0);
      SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      BOOL one = TRUE;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return {std::make_unique<tcpConn>(c, sockaddrText(ss)), {}};
    }
  }
  void Close() override {
    if (!closed_.exchange(true)) SetEvent(cancel_);
  }
  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }

 private:
  SOCKET s_;
  std::string addr_;
  int port_;
  WSAEVENT ev_;
  HANDLE cancel_;
  std::atomic<bool> closed_{false};
};

// A socket no child process inherits.
SOCKET newSocket(int family, int type, int protocol) {
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s;
}

}  // namespace

Result<std::unique_ptr<Stream>> DialTCP(std::string_view addr, Duration timeout,
                                        std::stop_token stop) {
  auto [fd, err] = DialTCPSocket(addr, timeout, stop);
  if (err) return {nullptr, err};
  SOCKET s = SOCKET(fd);
  sockaddr_storage ss{};
  int len = sizeof ss;
  getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len);
  return {std::make_unique<tcpConn>(s, sockaddrText(ss)), {}};
}

Result<int> DialTCPSocket(std::string_view addr, Duration timeout, std::stop_token stop) {
  StartWinsock();
  auto [hp, err] = SplitHostPort(addr);
  if (err) return {-1, Errorf("dial tcp %s: %w", addr, err)};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string host = hp.host.empty() ? "localhost" : hp.host;
  int gai = getaddrinfo(host.c_str(), hp.port.c_str(), &hints, &res);
  if (gai != 0)
    return {-1, Errorf("dial tcp %s: lookup %s: %s", addr, host, WinErrorText(unsigned(gai)))};
  MonoTime deadline = timeout > Duration::zero() ? MonoNow() + timeout : MonoTime{};
  Error last = Errorf("dial tcp %s: no address", addr);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    SOCKET s = newSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = Errorf("dial tcp %s: %w", addr, sockError("socket", WSAGetLastError()));
      continue;
    }
    u_long nb = 1;
    ioctlsocket(s, FIONBIO, &nb);
    int rc = ::connect(s, ai->ai_addr, int(ai->ai_addrlen));
    if (rc != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
      last = Errorf("dial tcp %s: %w", addr, sockError("connect", WSAGetLastError()));
      closesocket(s);
      continue;
    }
    bool ok = rc == 0;
    while (!ok) {
      if (stop.stop_requested()) {
        last = Errorf("dial tcp %s: operation was canceled", addr);
        break;
      }
      if (passed(deadline)) {
        last = Errorf("dial tcp %s: %w", addr, ErrTimeout);
        break;
      }
      DWORD ms = waitMs(deadline, 100);
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(s, &wr);
      FD_SET(s, &ex);
      timeval tv{long(ms / 1000), long(ms % 1000) * 1000};
      int r = ::select(0, nullptr, &wr, &ex, &tv);
      if (r > 0) {
        int soerr = 0;
        int len = sizeof soerr;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
        if (soerr != 0 || FD_ISSET(s, &ex)) {
          last = Errorf("dial tcp %s: %w", addr,
                        sockError("connect", soerr != 0 ? soerr : WSAECONNREFUSED));
          break;
        }
        ok = true;
      }
    }
    if (!ok) {
      closesocket(s);
      if (stop.stop_requested() || passed(deadline)) break;
      continue;
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    freeaddrinfo(res);
    // Socket handles fit in an int in practice; the SSH library takes them back as SOCKET.
    return {int(s), {}};
  }
  freeaddrinfo(res);
  return {-1, last};
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  StartWinsock();
  auto [hp, err] = SplitHostPort(addr);
  if (err) return {nullptr, Errorf("listen tcp %s: %w", addr, err)};
  auto [port, perr] = ParsePort(hp.port);
  if (perr) return {nullptr, Errorf("listen tcp %s: %w", addr, perr)};
  sockaddr_storage ss{};
  int len;
  int family;
  if (hp.host.empty()) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(uint16_t(port));
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
    if (gai != 0)
      return {nullptr, Errorf("listen tcp %s: lookup %s: %s", addr, hp.host,
                              WinErrorText(unsigned(gai)))};
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = int(res->ai_addrlen);
    family = res->ai_family;
    freeaddrinfo(res);
  }
  SOCKET s = newSocket(family, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET && hp.host.empty()) {
    // No IPv6 on this machine: all IPv4 addresses instead.
    family = AF_INET;
    ss = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(uint16_t(port));
    len = sizeof(sockaddr_in);
    s = newSocket(family, SOCK_STREAM, 0);
  }
  if (s == INVALID_SOCKET)
    return {nullptr, Errorf("listen tcp %s: %w", addr, sockError("socket", WSAGetLastError()))};
  // Exclusive: on Windows SO_REUSEADDR would let another socket take the same port.
  BOOL one = TRUE, zero = FALSE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (family == AF_INET6 && hp.host.empty())
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 128) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    return {nullptr, Errorf("listen tcp %s: %w", addr, sockError("bind", e))};
  }
  sockaddr_storage bound{};
  int blen = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &blen);
  int bport = bound.ss_family == AF_INET
                  ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                  : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return {std::make_unique<tcpListener>(s, sockaddrText(bound), bport), {}};
}

}  // namespace vantoric::base
