// version.cpp: the program's version, shown by "version", in "info" and in the relay's log.
#include "base/version.h"

namespace vantoric {

// Set by the build (VANTORIC_VERSION in the CMake cache), which checks its form.
const char* const version = VANTORIC_VERSION;

}  // namespace vantoric
