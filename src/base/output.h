// output.h: what the machine-side commands print.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace vantoric {

// Writes v as compact JSON and one line break; nothing is written when encoding fails.
base::Error writeJSON(const base::WriteFunc& out, const base::Json& v);
base::Error writeJSON(const base::WriteFunc& out, const base::OJson& v);

}  // namespace vantoric
