// scan_linux.cpp: the Linux neighbour table, read with an rtnetlink dump (IPv4 and IPv6), or from
// /proc/net/arp (IPv4 only) where netlink is not available.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/format.h"
#include "base/net.h"
#include "machine/scan.h"
#include "machine/wake.h"

namespace vantoric {

namespace {

struct neighbour {
  int family;
  std::vector<uint8_t> addr;
  Host h;
};

// Entries that name a host we could reach: resolved, or being re-checked, or set by hand.
// Incomplete and failed entries have no usable address; noarp ones are not real neighbours.
bool usableState(uint16_t state) {
  return state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT);
}

// An interface can vanish between the dump and this call; its index in decimal, such as "7", then
// stands in for the name.
std::string ifaceName(int index) {
  char buf[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(index), buf) == nullptr) return std::to_string(index);
  return buf;
}

// Parses one RTM_NEWNEIGH message body; false when it does not count.
bool parseNeigh(const uint8_t* p, size_t n, neighbour& out) {
  if (n < sizeof(ndmsg)) return false;
  ndmsg nd;
  // Copied out rather than cast, as the bytes at p need not be aligned for the struct; the
  // attribute and message headers below are read the same way.
  std::memcpy(&nd, p, sizeof nd);
  if ((nd.ndm_family != AF_INET && nd.ndm_family != AF_INET6) || !usableState(nd.ndm_state))
    return false;
  std::vector<uint8_t> dst, ll;
  // Attributes follow the padded ndmsg. The walk ends when no whole attribute header is left, so
  // trailing padding does no harm.
  for (size_t off = NLMSG_ALIGN(sizeof(ndmsg)); off + sizeof(rtattr) <= n;) {
    rtattr a;
    std::memcpy(&a, p + off, sizeof a);
    // rta_len includes its own header. A smaller value would wrap the length computed below, and a
    // zero would keep the loop in place.
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > n) break;
    const uint8_t* data = p + off + RTA_LENGTH(0);
    size_t len = a.rta_len - RTA_LENGTH(0);
    if (a.rta_type == NDA_DST) dst.assign(data, data + len);
    if (a.rta_type == NDA_LLADDR) ll.assign(data, data + len);
    // Attributes start on 4-byte boundaries: a 6-byte hardware address has rta_len 10, and the
    // next attribute begins 12 bytes on.
    off += RTA_ALIGN(a.rta_len);
  }
  // Also rejects entries without a link-layer address, and keeps the copy below within macAddr.
  if (ll.size() != 6) return false;
  macAddr mac;
  std::copy(ll.begin(), ll.end(), mac.begin());
  // All-zero and group addresses are no host's card.
  if (mac == macAddr{} || (mac[0] & 1)) return false;
  size_t want = nd.ndm_family == AF_INET ? 4 : 16;
  // inet_ntop reads 4 or 16 bytes according to the family, whatever dst holds, so the length has
  // to match first.
  if (dst.size() != want) return false;
  char text[INET6_ADDRSTRLEN];
  if (!::inet_ntop(nd.ndm_family, dst.data(), text, sizeof text)) return false;
  out.family = nd.ndm_family;
  out.addr = dst;
  out.h = Host{text, formatMAC(mac), ifaceName(nd.ndm_ifindex), ""};
  return true;
}

// Sends one dump request and collects messages until NLMSG_DONE. An error on the way discards the
// entries gathered so far, so a partial table is not returned as a whole one.
base::Result<std::vector<neighbour>> dumpNeighbours(int fd) {
  struct {
    nlmsghdr nh;
    ndmsg nd;
  } req = {};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  req.nh.nlmsg_type = RTM_GETNEIGH;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  // Asks for all families in one dump; parseNeigh keeps only IPv4 and IPv6.
  req.nd.ndm_family = AF_UNSPEC;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0)
    return {{}, base::SysError("netlink send", errno)};

  std::vector<neighbour> out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {{}, base::SysError("netlink receive", errno)};
    }
    size_t n = static_cast<size_t>(got);
    // One receive can hold several messages, and a dump can span several receives, so only
    // NLMSG_DONE or an error ends the outer loop.
    for (size_t off = 0; off + sizeof(nlmsghdr) <= n;) {
      nlmsghdr h;
      std::memcpy(&h, buf.data() + off, sizeof h);
      // Guarantees that the body length passed to parseNeigh cannot wrap and that off moves
      // forward.
      if (h.nlmsg_len < sizeof(nlmsghdr) || off + h.nlmsg_len > n)
        return {{}, base::Error::New("netlink: malformed message")};
      if (h.nlmsg_type == NLMSG_DONE) return {std::move(out), {}};
      if (h.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e = {};
        if (h.nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
          std::memcpy(&e, buf.data() + off + NLMSG_HDRLEN, sizeof e);
        // The kernel sends errno negated: -13 is reported as 13. An error message carrying zero,
        // or too short to hold a code, becomes EIO.
        return {{}, base::SysError("netlink", e.error ? -e.error : EIO)};
      }
      if (h.nlmsg_type == RTM_NEWNEIGH) {
        neighbour nb;
        if (parseNeigh(buf.data() + off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN, nb))
          out.push_back(std::move(nb));
      }
      off += NLMSG_ALIGN(h.nlmsg_len);
    }
  }
}

base::Result<std::vector<Host>> fromProcARP() {
  int fd = ::open("/proc/net/arp", O_RDONLY | O_CLOEXEC);
  // Failure to open means there is no table to read; a failure while reading is reported with its
  // own cause instead.
  if (fd < 0) return {{}, errNotSupported};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return {{}, base::SysError("read /proc/net/arp", e)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {parseProcARP(text), {}};
}

}  // namespace

base::Result<std::vector<Host>> systemARP() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  // Only a failure to create the socket leads to the fallback; an error during the dump is
  // returned to the caller.
  if (fd < 0) return fromProcARP();
  auto [list, err] = dumpNeighbours(fd);
  ::close(fd);
  if (err) return {{}, err};
  std::sort(list.begin(), list.end(), [](const neighbour& a, const neighbour& b) {
    // IPv4 sorts first, as AF_INET is below AF_INET6. Interface names compare as text, so "eth10"
    // comes before "eth2".
    return std::tie(a.family, a.h.iface, a.addr) < std::tie(b.family, b.h.iface, b.addr);
  });
  std::vector<Host> out;
  for (auto& nb : list) out.push_back(std::move(nb.h));
  return {std::move(out), {}};
}

std::vector<std::string> reverseLookup(const std::string& ip, base::MonoTime deadline) {
  // Rounded up to the resolver's whole seconds: 0.4 s left gives 1 and still allows a try, where
  // rounding down would give 0 and return at once.
  auto left = std::chrono::ceil<std::chrono::seconds>(deadline - base::MonoNow()).count();
  if (left <= 0) return {};
  sockaddr_storage ss = {};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // v4 and v6 view the same storage. The form that parses decides the family and the length handed
  // to getnameinfo.
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  // The resolver's state is per thread: one try per server, each within what is left, instead
  // of the system's retries. Kept from reloading resolv.conf, which would undo it.
  if (::res_init() == 0) {
    _res.retrans = static_cast<int>(std::min<int64_t>(left, 30));
    _res.retry = 1;
    _res.options |= RES_NORELOAD;
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD turns a missing name into a failure; without it the numeric address would come
  // back as if it were a name.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return {};
  return {host};
}

}  // namespace vantoric
