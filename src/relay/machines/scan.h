// scan.h: the answer to a phone's scan, the relay's neighbour table as seen from its own
// machine.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "machine/scan.h"
#include "relay/codes/codes.h"

namespace vantoric {

// The most hosts one answer holds; a longer table is cut.
constexpr int scanLimit = 512;

// What a scan request answers for a result of scanHosts: the ok members (hosts, at, and cut
// when the table was cut), or an error code and message.
struct scanReply {
  base::OJson members;
  std::optional<errc> code;  // none: ok
  std::string message;
};
scanReply scanAnswer(const base::Result<scanResult>& res, base::Time at);

}  // namespace vantoric
