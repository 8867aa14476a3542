// state_fit.h: keeps the state message within one channel frame. Each machine's Claude
// Code sessions come as the machine wrote them (up to 64 KiB, which escaping can make six times
// longer) and a home holds up to 64 machines, so the sessions are what gets cut.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/json.h"
#include "relay/machines/watch.h"

namespace vantoric {

// The longest text kept in a cut session, in bytes (cut at a character boundary).
constexpr size_t sessionTextCut = 1024;

// Cuts the claude member of machines so that a message whose encoding is encoded bytes long
// with the machines as given encodes in at most limit bytes: each machine is given an equal
// share of what the rest of the message leaves, and one whose sessions take more keeps, with
// every text cut to sessionTextCut, as many of its sessions from the first as fit its share
// (none, and no claude member, when not even an empty list fits). Does nothing when encoded
// is within limit. Returns the ids of the machines whose sessions were cut.
std::vector<std::string> fitSessions(std::vector<machineState>& machines, size_t encoded,
                                     size_t limit);

}  // namespace vantoric
