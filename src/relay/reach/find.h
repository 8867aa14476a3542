// find.h: answering phones on the LAN that look for the relay before they know its
// address. A phone broadcasts a fixed 256-byte datagram; the relay answers private IPv4 sources
// with its id, port, host name and whether a pairing is open, at most 8 times a second in all.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantoric {

// "vantoric relay 1 find" followed by zero bytes up to 256 bytes in all.
constexpr size_t findDatagramSize = 256;
bool isFindDatagram(std::string_view b);

// Whether a find from ip (4 bytes, or 16 for IPv6) is answered: only 10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16 and 169.254.0.0/16, an IPv4-mapped IPv6 address counting as
// its IPv4 address. Loopback, shared (100.64.0.0/10), public and other IPv6 sources are not.
bool findSourceAllowed(const std::vector<uint8_t>& ip);
using findOKFunc = std::function<bool(const std::vector<uint8_t>& ip)>;

// At most n answers within any window shorter than a second, counted over all sources.
struct rateLimit {
  std::mutex mu;                 // guards times
  int n = 8;                     // the limit
  std::deque<base::MonoTime> times;  // the answers given during the last second, oldest first

  // Whether one more answer may go out at now; a refusal records nothing.
  bool allow(base::MonoTime now);
};

// The printable characters of text (letters, marks, numbers, punctuation, symbols and the ASCII
// space), in order, stopping after 32 of them.
std::string findHost(std::string_view text);
// {"t":"relay","v":1,"id":...,"port":...,"host":...,"pairing":...} in that order, without a
// final line break.
std::string findAnswer(const std::string& id, int port, const std::string& host, bool pairing);

// The address the find socket listens on, given the relay's --listen address and the TCP port
// it actually got: the listen host when it is IPv4 (or IPv4-mapped) or a name, otherwise all
// addresses.
std::string findListenAddr(const std::string& listen, int port);

// A UDP sender's address: its IP (4 or 16 bytes) and port.
struct udpAddr {
  std::vector<uint8_t> ip;
  int port = 0;
};

// A UDP socket. ReadFrom and WriteTo may run on one thread while Close runs on another.
class packetConn {
 public:
  virtual ~packetConn() = default;
  // Blocks for one datagram; a longer datagram is cut to n bytes. After Close: ErrClosed.
  virtual base::Result<size_t> ReadFrom(char* buf, size_t n, udpAddr* from) = 0;
  virtual base::Error WriteTo(std::string_view b, const udpAddr& to) = 0;
  // Wakes a blocked ReadFrom; safe from any thread and more than once.
  virtual void Close() = 0;
  // The bound address, e.g. "0.0.0.0:7420".
  virtual std::string LocalAddr() const = 0;
};

// Listens for IPv4 UDP on "host:port"; an empty host listens on all addresses, a name is
// resolved to its first IPv4 address. Errors read "listen udp <addr>: <cause>".
base::Result<std::unique_ptr<packetConn>> listenFindUDP(const std::string& addr);

}  // namespace vantoric
