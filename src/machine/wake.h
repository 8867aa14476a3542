// wake.h: Wake-on-LAN. The `wake` command and the relay's wake request both send the standard
// magic packet as a UDP broadcast on every local network that can carry one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/netif.h"
#include "base/time.h"

namespace vantoric {

using macAddr = std::array<uint8_t, 6>;

// Six pairs of hex digits separated by ':' or by '-', white space around them allowed. The
// error names the text and the bad part ("invalid MAC address %q: ...").
base::Result<macAddr> parseMAC(std::string_view text);
// Lower-case pairs joined by ':', e.g. aa:bb:cc:dd:ee:ff.
std::string formatMAC(const macAddr& mac);

// The IPv4 broadcast address of every address (mask prefix 1 to 30) of every interface that is
// up, can broadcast and is neither loopback nor point-to-point, each once, then
// 255.255.255.255. Never empty.
std::vector<std::string> broadcastTargets(const std::vector<ifaceInfo>& ifaces);

// 0xFF six times, then the MAC sixteen times: 102 bytes.
std::vector<uint8_t> magicPacket(const macAddr& mac);

// Sends one magic packet as one UDP datagram to addr ("host:port", broadcast allowed) on a
// socket of its own.
base::Error sendMagic(const std::string& addr, const macAddr& mac);
using wakeSendFunc = std::function<base::Error(const std::string& addr, const macAddr& mac)>;

struct wakeResult {
  std::vector<std::string> sent;    // "host:9" addresses that any pass reached, in target order
  std::vector<std::string> failed;  // those no pass reached
  base::Error lastErr;              // the latest failure of any pass
};
// The relay's wake: three passes over the broadcast targets of ifaces on port 9, with a pause
// of 100 ms (through sleep) before the second and third. Keeps its state in locals, so any
// number may run at once.
wakeResult sendWake(const std::vector<ifaceInfo>& ifaces, const macAddr& mac,
                    const wakeSendFunc& send, const std::function<void(base::Duration)>& sleep);

// `wake <mac> [--broadcast addr] [--port 9]`.
base::Error cmdWake(const std::vector<std::string>& args, const base::WriteFunc& out);
// The same with the interface lister and the sender given.
base::Error runWake(const std::vector<std::string>& args, const base::WriteFunc& out,
                    const ifacesFunc& ifaces, const wakeSendFunc& send);

}  // namespace vantoric
