// link.cpp: the relay's signature for the backend link.
#include "channel/link.h"

#include "channel/handshake.h"

namespace vantoric::channel {

base::Result<std::string> SignLink(const Identity& id, std::string_view challenge) {
  return sign(id, std::string(LinkLabel) + std::string(challenge));
}

}  // namespace vantoric::channel
