// net.cpp: the address handling that is the same on every system.
#include <algorithm>

#include "base/format.h"
#include "base/net.h"

namespace vantoric::base {

// Takes host:port text apart, puts it together and checks its parts, using only string and byte
// work, with no system calls and no state kept. SplitHostPort strips the brackets that
// JoinHostPort adds around a host with a colon. The splitter leaves the port text unjudged beyond
// stray brackets, so an empty or non-numeric port passes it and ParsePort has to refuse it.
Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](const char* why) {
    return Result<HostPort>{{}, Errorf("address %s: %s", addr, why)};
  };
  HostPort hp;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      if (close + 1 == addr.size()) return fail("missing port in address");
      return fail("unexpected ']' in address");
    }
    // In "[::1]:80" close is 4, so the host is the three characters from 1 and the port starts at
    // 6.
    hp.host = std::string(addr.substr(1, close - 1));
    hp.port = std::string(addr.substr(close + 2));
    if (hp.host.find('[') != std::string::npos) return fail("unexpected '[' in address");
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    hp.host = std::string(addr.substr(0, colon));
    // An IPv6 address without brackets ends here: "::1" is cut at its last colon and leaves ":" as
    // host.
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
    if (hp.host.find_first_of("[]") != std::string::npos) return fail("unexpected '[' in address");
    hp.port = std::string(addr.substr(colon + 1));
  }
  if (hp.port.find_first_of("[]") != std::string::npos) return fail("unexpected ']' in address");
  return {hp, {}};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::vector<uint8_t> IPv4Of(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(mapped, mapped + 12, ip.begin()))
    return {ip.begin() + 12, ip.end()};
  return {};
}

Result<int> ParsePort(const std::string& p) {
  // Five digits at most keep std::stoi from overflowing; 70000 gets through here and fails the
  // range check below.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return {0, Errorf("invalid port %q", p)};
  int v = std::stoi(p);
  if (v > 65535) return {0, Errorf("invalid port %q", p)};
  return {v, {}};
}

}  // namespace vantoric::base
