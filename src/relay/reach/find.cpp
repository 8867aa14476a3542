// find.cpp: answering phones on the LAN that look for the relay before they know its address.
#include "relay/reach/find.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "base/stream.h"
#include "base/text.h"
#include "relay/store/store.h"

namespace vantoric {

namespace {

constexpr std::string_view findLead = "vantoric relay 1 find";
constexpr size_t findHostMax = 32;

}  // namespace

bool isFindDatagram(std::string_view b) {
  if (b.size() != findDatagramSize || b.substr(0, findLead.size()) != findLead) return false;
  return std::all_of(b.begin() + findLead.size(), b.end(), [](char c) { return c == 0; });
}

bool findSourceAllowed(const std::vector<uint8_t>& ip) {
  std::vector<uint8_t> a = base::IPv4Of(ip);
  if (a.empty()) return false;
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool rateLimit::allow(base::MonoTime now) {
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
    // An invalid sequence gives U+FFFD for its first byte.
    char32_t c = 0xFFFD;
    size_t used = base::DecodeRune(text, &c);
    text.remove_prefix(used == 0 ? 1 : used);
    if (!base::IsPrintable(c)) continue;
    base::AppendUTF8(out, c);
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
  std::vector<uint8_t> ip = base::ParseIP(host);
  // An IPv6 host cannot take an IPv4 socket; finds are then heard on every IPv4 address.
  if (ip.size() == 16 && base::IPv4Of(ip).empty()) host.clear();
  return base::JoinHostPort(host, std::to_string(port));
}

}  // namespace vantoric
