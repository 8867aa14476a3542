// power.h: changing a machine's power, starting with waking it by its id over Wake-on-LAN:
// which MAC a wake request may send to.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "relay/codes/codes.h"
#include "relay/store/home.h"
#include "machine/wake.h"

namespace vantoric {

// Why a wake request is refused before anything is sent: the code and message of the reply.
struct wakeRefused {
  errc code;
  std::string message;
  std::string text() const { return message; }
};

// The MAC to wake machineID with. Refusals (as wakeRefused): unknownMachine when the home has
// no such machine, noMAC when its MAC is empty or does not parse, self when the MAC is one of
// ifaces' hardware addresses.
base::Result<macAddr> wakeTarget(const std::vector<machine>& home, const std::string& machineID,
                                 const std::vector<ifaceInfo>& ifaces);

}  // namespace vantoric
