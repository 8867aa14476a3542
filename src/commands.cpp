// The machine-side commands as the dispatcher sees them.
#include "cli.h"
#include "relay.h"

namespace vantoric {

base::Error runMachineCommand(const std::string& cmd, const std::vector<std::string>& args,
                              const base::WriteFunc& out) {
  (void)args;
  (void)out;
  return notInThisBuild(cmd);
}

void runHookCommand(std::istream& in) { (void)in; }

}  // namespace vantoric
