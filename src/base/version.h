// version.h: the program's version, shown by "version", in "info" and in the relay's log.
#pragma once

namespace vantoric {

extern const char* const version;  // year.month.number, compared by the self-update

}  // namespace vantoric
