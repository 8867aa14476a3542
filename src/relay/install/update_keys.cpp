// update_keys.cpp: the update settings a build carries. This one file is compiled per executable
// with the CMake cache's values, so tests can build the program with keys of their own.
#include "relay/install/update.h"

#ifndef VANTORIC_UPDATE_KEYS
#define VANTORIC_UPDATE_KEYS ""
#endif
#ifndef VANTORIC_UPDATE_ADDRESSES
#define VANTORIC_UPDATE_ADDRESSES ""
#endif

namespace vantoric {

const char* const updateKeysText = VANTORIC_UPDATE_KEYS;
const char* const updateAddressesText = VANTORIC_UPDATE_ADDRESSES;

}  // namespace vantoric
