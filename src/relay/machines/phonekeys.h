// phonekeys.h: the phones' SSH keys that the relay writes into the machines'
// authorized_keys: which lines the machines should hold, the script that writes them and the
// pending removals kept in the store. The step that brings one machine in line after each round
// is the watcher's own (watcher::phoneStep, in phonekeys.cpp). Which key lines are accepted is
// sshkey.h's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantoric {

struct deviceRec;
struct machine;
class relayStore;
class watcher;

// The marker that ends each line the relay manages, followed by the device id.
inline constexpr std::string_view phoneMarker = "vantoric-phone:";

// Whether id can follow the marker: 26 characters, each a-z or 2-7.
bool phoneDeviceID(std::string_view id);

// "<key> vantoric-phone:<id>" for each device, in file order, that has an acceptable key, holds
// the manage right and did not ask to use only, and has an id fit for the marker.
std::vector<std::string> phoneLinesOf(const std::vector<deviceRec>& devices);
// The same from devices.json, read on every call.
base::Result<std::vector<std::string>> readPhoneLines(relayStore& st);

// SHA-256 of "off\n" when removing, else of "on\n" and the lines joined by line feeds.
std::string phoneSum(bool off, const std::vector<std::string>& lines);

// The last line of a command's output that is not blank, trimmed; carriage returns ignored.
std::string lastLine(std::string_view out);

// The command that edits ~/.ssh/authorized_keys on a machine: "sh -c" and the script, quoted.
// The wanted lines come on its standard input; its last line is vantoric:same,
// vantoric:written or vantoric:not-writable.
const std::string& phoneKeysCommand();

// Reads phone_keys.json into w's pending ids and leaving targets (and notes them as saved); an
// unreadable file is logged and read as empty. Call before the first home is given to w.
void loadPendingPhoneKeys(relayStore& st, watcher& w);
// Writes the pending removals to phone_keys.json: one JSON array holding the sorted ids as
// strings, then the old settings of each leaving machine as a machine record.
base::Error savePendingPhoneKeys(relayStore& st, const std::vector<std::string>& ids,
                                 const std::vector<machine>& gone);

// Gives w the phone keys kept in st: the lines from devices.json (readPhoneLines), the pending
// removals read now (loadPendingPhoneKeys) and saved to phone_keys.json. st must outlive w.
// Call before the first home is given to w.
void usePhoneKeyStore(relayStore& st, watcher& w);

}  // namespace vantoric
