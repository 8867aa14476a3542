// system.h: what the command line asks of the operating system, one implementation per system
// (system_linux.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vantoric {

// The user's home directory: $HOME, else the account's; an error when neither names one.
base::Result<std::string> userHomeDir();
// The effective user id; 0 is the superuser.
int effectiveUser();
// Whether something exists at path, not following a final link.
bool pathExists(const std::string& path);
// Whether standard output is a terminal.
bool stdoutIsTerminal();
// Unix seconds as "YYYY-MM-DD hh:mm" in local time.
std::string localMinuteText(int64_t unix);
// Ends the process at once with code, running no exit handlers nor destructors.
[[noreturn]] void exitNow(int code);

}  // namespace vantoric
