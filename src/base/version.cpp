#include "base/version.h"

namespace vantoric {

const char* const version = "2026.11.5";

}  // namespace vantoric
