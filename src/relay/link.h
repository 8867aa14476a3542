// relay_link.h: the link to the backend, over which phones away from home reach the relay.
#pragma once

#include <string>

#include "base/error.h"

namespace vantoric {

// The backend's address when --backend is not given.
extern const char* const defaultBackend;

// Turns a backend address (http or https, with a host and no path but "/") into the link's
// ws or wss address with the path /api/v1/relay/link; port and query stay.
base::Result<std::string> linkURL(const std::string& backend);

}  // namespace vantoric
