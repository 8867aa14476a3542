// find_linux.cpp: the Linux side of the find socket: an IPv4 UDP socket whose reads a close can
// wake.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/net.h"
#include "base/stream.h"
#include "relay/reach/find.h"

namespace vantoric {

namespace {

class udpConn : public packetConn {
 public:
  udpConn(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~udpConn() override {
    ::close(fd_);
    ::close(wake_);
  }

  base::Result<size_t> ReadFrom(char* buf, size_t n, udpAddr* from) override {
    for (;;) {
      if (closed_) return {0, base::ErrClosed};
      // The event descriptor rather than shutdown: a UDP socket has no connection to end.
      pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(pfd, 2, -1);
      if (closed_) return {0, base::ErrClosed};
      if (r < 0) {
        if (errno == EINTR) continue;
        return {0, base::SysError("poll", errno)};
      }
      if (!(pfd[0].revents & (POLLIN | POLLERR))) continue;
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      ssize_t k = ::recvfrom(fd_, buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
      if (k < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return {0, base::SysError("read", errno)};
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
    if (::sendto(fd_, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa),
                 sizeof sa) < 0)
      return base::SysError("write", errno);
    return {};
  }

  void Close() override {
    if (!closed_.exchange(true)) {
      uint64_t one = 1;
      // An eventfd write fails only when its counter would overflow; one write never does.
      (void)!::write(wake_, &one, sizeof one);
    }
  }

  std::string LocalAddr() const override {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return base::Sprintf("%s:%d", ip, int(ntohs(sa.sin_port)));
  }

 private:
  int fd_, wake_;
  std::atomic<bool> closed_{false};
};

// The IPv4 address of host: a literal (IPv4-mapped IPv6 included) or the first IPv4 address of
// a name.
base::Error resolveV4(const std::string& host, in_addr* out) {
  if (host.empty()) {
    out->s_addr = htonl(INADDR_ANY);
    return {};
  }
  if (inet_pton(AF_INET, host.c_str(), out) == 1) return {};
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, mapped, 12) != 0) return base::Error::New("not an IPv4 address");
    std::memcpy(out, v6.s6_addr + 12, 4);
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return base::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  *out = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<packetConn>> listenFindUDP(const std::string& addr) {
  auto fail = [&](const base::Error& err) -> base::Result<std::unique_ptr<packetConn>> {
    return {nullptr, base::Errorf("listen udp %s: %w", addr, err)};
  };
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

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::SysError("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return fail(base::SysError("bind", e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return fail(base::SysError("eventfd", e));
  }
  return {std::make_unique<udpConn>(fd, wake), {}};
}

}  // namespace vantoric
