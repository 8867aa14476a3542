// wake_linux.cpp: the Linux side of the magic-packet sender.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/net.h"
#include "machine/wake.h"

namespace vantoric {

base::Error sendMagic(const std::string& addr, const macAddr& mac) {
  auto [hp, err] = base::SplitHostPort(addr);
  if (err) return err;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res;
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res); rc != 0) {
    if (rc == EAI_SYSTEM) return base::SysError(base::Sprintf("lookup %s", hp.host), errno);
    return base::Errorf("lookup %s: %s", hp.host, ::gai_strerror(rc));
  }
  // Uses the first address the lookup gave and tries no other.
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    int e = errno;
    ::freeaddrinfo(res);
    return base::SysError("socket", e);
  }
  // Linux refuses a datagram to a broadcast address on a socket without SO_BROADCAST.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  auto pkt = magicPacket(mac);
  ssize_t n = ::sendto(fd, pkt.data(), pkt.size(), 0, res->ai_addr, res->ai_addrlen);
  // Saved at once, because freeaddrinfo and close may overwrite errno before it is reported.
  int e = errno;
  ::freeaddrinfo(res);
  ::close(fd);
  if (n < 0) return base::SysError(base::Sprintf("write to %s", addr), e);
  if (static_cast<size_t>(n) != pkt.size()) return base::Errorf("write to %s: short write", addr);
  return {};
}

}  // namespace vantoric
