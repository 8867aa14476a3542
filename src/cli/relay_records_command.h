// relay_records_command.h: the relay subcommands that show and change the stored records:
// relay key, relay devices and relay remove.
#pragma once

#include <string>

#include "base/error.h"
#include "base/output.h"
#include "relay/store/store.h"

namespace vantoric {

// relay key: prints the SSH line, an empty line and the relay's fingerprint.
base::Error cmdRelayKey(relayStore& st, const base::WriteFunc& out);
// relay devices: the paired devices and the admission keys, one line each, times in local
// time.
base::Error cmdRelayDevices(relayStore& st, const base::WriteFunc& out);
// relay remove: removes the device or else the admission key with the id.
base::Error cmdRelayRemove(relayStore& st, const std::string& id, const base::WriteFunc& out);

}  // namespace vantoric
