// wake.cpp: Wake-on-LAN.
#include "machine/wake.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "base/flags.h"
#include "base/output.h"
#include "base/text.h"

namespace vantoric {

namespace {

constexpr int relayWakePort = 9;
constexpr int wakePasses = 3;
constexpr base::Duration wakePause = 100 * base::Millisecond;

// Keeps empty pieces, so "a::b" gives three parts and an empty text gives one; parseMAC needs that
// to refuse doubled separators. The pieces point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The prefix length of a 4-byte mask of contiguous leading ones, or -1.
int ipv4Prefix(const std::vector<uint8_t>& mask) {
  // A 16-byte IPv6 mask stops here, so the 4-byte read below stays in range and broadcastTargets
  // skips the address.
  if (mask.size() != 4) return -1;
  uint32_t m = base::GetBE32(mask.data());
  int ones = 0;
  while (ones < 32 && (m & (0x80000000u >> ones))) ones++;
  uint32_t want = ones == 0 ? 0 : ~uint32_t(0) << (32 - ones);
  return m == want ? ones : -1;
}

std::string hostPort(const std::string& host, int port) {
  // An IPv6 host has colons of its own, so brackets keep the port apart: fe80::1 and 9 give
  // [fe80::1]:9.
  if (host.find(':') != std::string::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

}  // namespace

base::Result<macAddr> parseMAC(std::string_view text) {
  std::string_view s = base::Trim(text);
  // One '-' anywhere makes '-' the separator, so a mix such as aa:bb-cc:dd:ee:ff falls into two
  // parts and fails the count.
  auto parts = split(s, s.find('-') != std::string_view::npos ? '-' : ':');
  if (parts.size() != 6) {
    return {{},
            base::Errorf("invalid MAC address %q: expected six pairs of hex digits, like "
                         "aa:bb:cc:dd:ee:ff",
                         s)};
  }
  macAddr mac;
  for (size_t i = 0; i < 6; i++) {
    std::string_view p = parts[i];
    if (p.size() != 2) {
      return {{}, base::Errorf("invalid MAC address %q: %q is not two hex digits", s, p)};
    }
    int hi = hexVal(p[0]), lo = hexVal(p[1]);
    // Has to come before the shift, as -1 marks a bad digit; "A7" then gives 10 << 4 | 7 = 167.
    if (hi < 0 || lo < 0) return {{}, base::Errorf("invalid MAC address %q: %q is not hex", s, p)};
    mac[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return {mac, {}};
}

std::string formatMAC(const macAddr& mac) {
  return base::Sprintf("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                       mac[5]);
}

std::vector<std::string> broadcastTargets(const std::vector<ifaceInfo>& ifaces) {
  std::vector<std::string> out;
  auto add = [&](const std::string& t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  for (const auto& ifc : ifaces) {
    if (!(ifc.Flags & flagUp) || !(ifc.Flags & flagBroadcast) || (ifc.Flags & flagLoopback) ||
        (ifc.Flags & flagPointToPoint))
      continue;
    for (const auto& a : ifc.Addrs) {
      std::vector<uint8_t> ip = base::IPv4Of(a.ip);
      int prefix = ipv4Prefix(a.mask);
      // /31 and /32 networks have no broadcast address.
      if (ip.empty() || prefix < 1 || prefix > 30) continue;
      uint8_t t[4];
      for (int i = 0; i < 4; i++) t[i] = ip[i] | static_cast<uint8_t>(~a.mask[i]);
      add(base::Sprintf("%d.%d.%d.%d", t[0], t[1], t[2], t[3]));
    }
  }
  add("255.255.255.255");
  return out;
}

std::vector<uint8_t> magicPacket(const macAddr& mac) {
  std::vector<uint8_t> p(6, 0xFF);
  p.reserve(102);
  for (int i = 0; i < 16; i++) p.insert(p.end(), mac.begin(), mac.end());
  return p;
}

wakeResult sendWake(const std::vector<ifaceInfo>& ifaces, const macAddr& mac,
                    const wakeSendFunc& send, const std::function<void(base::Duration)>& sleep) {
  std::vector<std::string> addrs;
  for (const auto& t : broadcastTargets(ifaces)) addrs.push_back(hostPort(t, relayWakePort));
  std::vector<bool> reached(addrs.size(), false);
  wakeResult r;
  for (int pass = 0; pass < wakePasses; pass++) {
    if (pass > 0) sleep(wakePause);
    // Every pass sends to every target: a sleeping card may miss the first packet.
    for (size_t i = 0; i < addrs.size(); i++) {
      // One success in any pass settles a target as sent, so lastErr may be set even when failed
      // ends up empty.
      if (auto err = send(addrs[i], mac))
        r.lastErr = err;
      else
        reached[i] = true;
    }
  }
  for (size_t i = 0; i < addrs.size(); i++) (reached[i] ? r.sent : r.failed).push_back(addrs[i]);
  return r;
}

base::Error cmdWake(const std::vector<std::string>& args, const base::WriteFunc& out) {
  return runWake(args, out, listIfaces, sendMagic);
}

base::Error runWake(const std::vector<std::string>& args, const base::WriteFunc& out,
                    const ifacesFunc& ifaces, const wakeSendFunc& send) {
  flagSet fs("wake");
  std::string* bcast = fs.text("broadcast", "",
                               "send to exactly this broadcast address (default: every interface "
                               "that is up, and 255.255.255.255)");
  int64_t* port = fs.integer("port", 9, "UDP port");
  auto [pos, err] = parseFlags(fs, args);
  if (err) return err;
  if (pos.size() != 1)
    return newUsageError("usage: vantoric wake <mac> [--broadcast addr] [--port 9]");
  if (*port < 1 || *port > 65535) return newUsageError(base::Sprintf("invalid port %d", *port));
  auto [mac, macErr] = parseMAC(pos[0]);
  if (macErr) return newUsageError(macErr.Text());

  std::vector<std::string> targets;
  if (!bcast->empty()) {
    targets.push_back(*bcast);
  } else {
    auto [list, listErr] = ifaces();
    targets = listErr ? std::vector<std::string>{"255.255.255.255"} : broadcastTargets(list);
  }

  base::Json sent = base::Json::array(), failed = base::Json::array();
  base::Error pending;
  for (const auto& t : targets) {
    std::string addr = hostPort(t, *port);
    if (auto err = send(addr, mac)) {
      failed.push_back({{"address", addr}, {"error", err.Text()}});
      pending = base::Errorf("sending to %s: %w", addr, err);
    } else {
      sent.push_back(addr);
    }
  }
  // There is at least one target, so nothing sent means a failure, and pending holds the latest.
  // After a partial success the command succeeds and lists the rest under "failed".
  if (sent.empty()) return pending;
  base::Json res = {{"broadcast", sent}, {"mac", formatMAC(mac)}, {"sent", true}};
  if (!failed.empty()) res["failed"] = failed;
  return writeJSON(out, res);
}

}  // namespace vantoric
