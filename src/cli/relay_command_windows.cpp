// relay_command_windows.cpp: the Windows build has the machine-side commands only; the relay
// comes to Windows later.
#include "cli/cli.h"
#include "cli/relay_command.h"
#include "relay/install/update.h"

namespace vantoric {

namespace {

const base::Error errRelayNotHere = base::Error::New("not supported on this platform");

}  // namespace

base::Error cmdRelay(const std::vector<std::string>&, const base::WriteFunc&,
                     const base::WriteFunc&) {
  return errRelayNotHere;
}

int runCaptureCommand(const std::vector<std::string>&, const base::WriteFunc&) { return 1; }

// Nothing updates itself here, so there are no keys to check.
base::Result<std::vector<std::string>> builtInUpdateKeys() { return {}; }

}  // namespace vantoric
