// status_windows.h: the Windows interface table's sum, apart so that its edge cases can be
// tested with tables made up in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/status.h"

namespace vantoric {

// The received and sent octets of the rows of a MIB_IFTABLE of len bytes, as far as those
// bytes hold rows whole: software loopback and rows whose description descriptionSkipped
// names are left out; the 32-bit counters are summed in 64 bits. Not ok when no row counted.
netBytes sumIfTable(const uint8_t* table, size_t len);

}  // namespace vantoric
