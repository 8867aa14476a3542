// output.cpp: what the machine-side commands print.
#include "base/output.h"

namespace vantoric {

base::Error writeJSON(const base::WriteFunc& out, const base::Json& v) {
  out(base::JSONCompact(v) + "\n");
  return {};
}

base::Error writeJSON(const base::WriteFunc& out, const base::OJson& v) {
  out(base::JSONCompact(v) + "\n");
  return {};
}

}  // namespace vantoric
