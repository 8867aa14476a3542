// link.h: the relay's signature for the backend link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "channel/identity.h"

namespace vantoric::channel {

inline constexpr std::string_view LinkLabel = "vantoric relay 1 link";

// The identity's 64-byte signature (r ‖ s) over the link label ‖ challenge.
base::Result<std::string> SignLink(const Identity& id, std::string_view challenge);

}  // namespace vantoric::channel
