// json_depth.h: parsing JSON from a peer with its nesting bounded before any tree is made of it,
// since encoding, copying and cutting a tree recurse once per level.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vantoric::base {

// Parses text as ParseJSON does, refusing arrays and objects nested more than maxDepth deep
// with "nested too deeply".
Result<OJson> ParseJSONDepth(std::string_view text, int maxDepth);

}  // namespace vantoric::base
