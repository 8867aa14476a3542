// netif.h: the local network interfaces with their flags, addresses and hardware addresses
// (the wake command's broadcast targets, the relay's own addresses). Linux side in
// netif_linux.cpp, Windows side in netif_windows.cpp. The names are the main program's, as its
// components have always used them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantoric {

// Interface flags, as a bit set in ifaceInfo::Flags.
enum ifaceFlag : unsigned {
  flagUp = 1 << 0,
  flagBroadcast = 1 << 1,
  flagLoopback = 1 << 2,
  flagPointToPoint = 1 << 3,
  flagMulticast = 1 << 4,
  flagRunning = 1 << 5,
};

// An address with its network mask: 4 or 16 bytes each.
struct ipNet {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};

// One local network interface.
struct ifaceInfo {
  std::string Name;
  unsigned Flags = 0;
  std::vector<ipNet> Addrs;
  std::vector<uint8_t> MAC;  // empty when the interface has no hardware address
};

using ifacesFunc = std::function<base::Result<std::vector<ifaceInfo>>()>;
// The system's interfaces in its own order; an error only when they cannot be listed at all.
base::Result<std::vector<ifaceInfo>> listIfaces();

}  // namespace vantoric
