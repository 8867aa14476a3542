// net.h: TCP connections and listeners as Streams, and host:port handling.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/time.h"

namespace vantoric::base {

struct HostPort {
  std::string host, port;
};
// "host:port", "[v6]:port" or ":port". Errors name the address: "address %s: missing port in
// address", "address %s: too many colons in address", and the like.
Result<HostPort> SplitHostPort(std::string_view addr);
// Puts brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port number of at most five digits up to 65535: "invalid port %q" otherwise.
Result<int> ParsePort(const std::string& p);

// The IPv4 address held in ip (4 bytes, or 16 in IPv4-mapped form); empty for other addresses.
std::vector<uint8_t> IPv4Of(const std::vector<uint8_t>& ip);
// The address written in text: 4 bytes for dotted IPv4, 16 for IPv6 (IPv4-mapped included);
// empty for anything else, host names too.
std::vector<uint8_t> ParseIP(std::string_view text);
// The usual text of a 4- or 16-byte address; empty for another length.
std::string IPText(const std::vector<uint8_t>& ip);

// Connects to "host:port" within timeout (zero: no limit of our own); stop cancels the attempt.
// The connection has TCP_NODELAY set.
Result<std::unique_ptr<Stream>> DialTCP(std::string_view addr, Duration timeout,
                                        std::stop_token stop = {});

// DialTCP's connection as a bare non-blocking socket, for libraries that drive the socket
// themselves (the SSH client). The caller owns the descriptor.
Result<int> DialTCPSocket(std::string_view addr, Duration timeout, std::stop_token stop = {});

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives or Close is called (then ErrClosed).
  virtual Result<std::unique_ptr<Stream>> Accept() = 0;
  // Safe from any thread and more than once.
  virtual void Close() = 0;
  // The bound address, e.g. "127.0.0.1:41234" or "[::]:7420".
  virtual std::string Addr() const = 0;
  virtual int Port() const = 0;
};

// Listens on "host:port"; an empty host listens on every address (IPv6 and IPv4), port 0
// lets the system choose.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);

}  // namespace vantoric::base
