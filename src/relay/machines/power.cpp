// power.cpp: changing a machine's power, starting with waking it by its id over Wake-on-LAN: which
// MAC a wake request may send to.
#include "relay/machines/power.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/capped.h"

namespace vantoric {

base::Result<macAddr> wakeTarget(const std::vector<machine>& home, const std::string& machineID,
                                 const std::vector<ifaceInfo>& ifaces) {
  auto refuse = [](errc code, std::string message) -> base::Result<macAddr> {
    return {{}, base::Error::Of(wakeRefused{code, std::move(message)})};
  };
  auto m =
      std::find_if(home.begin(), home.end(), [&](const machine& x) { return x.id == machineID; });
  if (m == home.end()) return refuse(errc::unknownMachine, "no such machine in the home");
  auto [mac, err] = parseMAC(m->mac);
  if (m->mac.empty() || err) return refuse(errc::noMAC, "this machine has no MAC address");
  for (const auto& i : ifaces)
    if (std::equal(i.MAC.begin(), i.MAC.end(), mac.begin(), mac.end()))
      return refuse(errc::self, "a machine cannot wake itself");
  return {mac, {}};
}

}  // namespace vantoric
