// state.h: the JSON of the state message, made from the values the watcher and the KVM reader
// give; the message itself is built and pushed by the relay (stateText, pushState).
#pragma once

#include <optional>

#include "base/json.h"
#include "relay/kvm/reader.h"
#include "relay/machines/watch.h"

namespace vantoric {

// One machine of the message: its members in their fixed order, the optional ones only when
// set; kvm, the KVM reader's state of the machine's KVM, follows the sessions.
base::OJson toJSON(const machineState& m, const std::optional<kvmState>& kvm = std::nullopt);
// A KVM's state, its members in the order of kvmState, empty ones left out.
base::OJson toJSON(const kvmState& s);
base::OJson toJSON(const kvmATX& a);
base::OJson toJSON(const kvmDC& d);

}  // namespace vantoric
