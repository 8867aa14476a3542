#include "relay/find.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "base/stream.h"
#include "base/text.h"
#include "relay/server.h"
#include "relay/store.h"

namespace vantoric {

namespace {

constexpr std::string_view findLead = "vantoric relay 1 find";
constexpr size_t findHostMax = 32;

// One code point from the front of s; an invalid sequence gives U+FFFD for its first byte.
char32_t nextRune(std::string_view s, size_t* used) {
  auto c = static_cast<unsigned char>(s[0]);
  size_t n;
  char32_t v, min;
  if (c < 0x80)
    n = 1, v = c, min = 0;
  else if ((c & 0xE0) == 0xC0)
    n = 2, v = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    n = 3, v = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    n = 4, v = c & 0x07, min = 0x10000;
  else
    n = 0, v = 0, min = 0;
  *used = 1;
  if (n == 0 || n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    v = (v << 6) | (cc & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0xFFFD;
  *used = n;
  return v;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool isFindDatagram(std::string_view b) {
  if (b.size() != findDatagramSize || b.substr(0, findLead.size()) != findLead) return false;
  // The size is already known to match, so this checks that the whole tail is zero.
  return std::all_of(b.begin() + findLead.size(), b.end(), [](char c) { return c == 0; });
}

bool findSourceAllowed(const std::vector<uint8_t>& ip) {
  std::vector<uint8_t> a = base::IPv4Of(ip);
  if (a.empty()) return false;
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool rateLimit::allow(base::MonoTime now) {
  // Held across the count and the push, so two threads cannot both take the last place. With n at
  // 8 and answers at 0.0 to 0.7 s, a ninth at 0.9 s is refused; at 1.0 s the oldest drops out and
  // one more fits.
  std::lock_guard lk(mu);
  while (!times.empty() && now - times.front() >= base::Second) times.pop_front();
  if (int(times.size()) >= n) return false;
  times.push_back(now);
  return true;
}

std::string findHost(std::string_view text) {
  std::string out;
  size_t kept = 0;
  while (!text.empty() && kept < findHostMax) {
    size_t used;
    char32_t c = nextRune(text, &used);
    text.remove_prefix(used);
    if (!base::IsPrintable(c)) continue;
    appendUTF8(out, c);
    kept++;
  }
  return out;
}

std::string findAnswer(const std::string& id, int port, const std::string& host, bool pairing) {
  base::OJson v{{"t", "relay"}, {"v", 1},       {"id", id},
                {"port", port}, {"host", host}, {"pairing", pairing}};
  return base::JSONCompact(v);
}

std::string findListenAddr(const std::string& listen, int port) {
  std::string host;
  if (auto [hp, err] = base::SplitHostPort(listen); !err) host = hp.host;
  in6_addr v6;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv6 host cannot take an IPv4 socket; finds are then heard on every IPv4 address.
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && std::memcmp(v6.s6_addr, mapped, 12) != 0)
    host.clear();
  return base::JoinHostPort(host, std::to_string(port));
}

void relay::serveFind(std::stop_token stop, packetConn& pc) {
  std::stop_callback closer(stop, [&] { pc.Close(); });
  // One byte more than a find, so that a longer datagram reads as longer.
  char buf[findDatagramSize + 1];
  for (;;) {
    udpAddr from;
    auto [n, err] = pc.ReadFrom(buf, sizeof buf, &from);
    if (err) {
      if (err.Is(base::ErrClosed) || stop.stop_requested()) return;
      logf("find: %v", err);
      if (!sleep(stop, 100 * base::Millisecond)) return;
      continue;
    }
    // In this order, so that refused or malformed datagrams do not use up the rate.
    if (!isFindDatagram(std::string_view(buf, n)) || from.ip.empty() || !findOK(from.ip) ||
        !findLimit.allow(mono()))
      continue;
    bool open = st->loadPairing(now()).found;
    // A lost answer is like a lost find: the phone asks again.
    pc.WriteTo(findAnswer(id.ID(), port, findHost(host), open), from);
  }
}

}  // namespace vantoric
