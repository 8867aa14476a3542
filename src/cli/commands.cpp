// commands.cpp: the machine-side commands as the dispatcher sees them.
#include "machine/claude.h"
#include "cli/cli.h"
#include "machine/hook.h"
#include "cli/relay_command.h"
#include "machine/scan.h"
#include "machine/status.h"
#include "machine/wake.h"

namespace vantoric {

base::Error runMachineCommand(const std::string& cmd, const std::vector<std::string>& args,
                              const base::WriteFunc& out) {
  if (cmd == "wake") return cmdWake(args, out);
  if (cmd == "status") return cmdStatus(args, out);
  if (cmd == "scan") return cmdScan(args, out);
  if (cmd == "claude") return cmdClaude(args, out);
  return notInThisBuild(cmd);
}

void runHookCommand(std::istream& in) {
  std::string dir = stateDir();
  if (dir.empty()) return;  // hook never fails the assistant, even without a home
  runHook(in, dir);
}

}  // namespace vantoric
