// cli.cpp: the top-level command dispatcher.
#include "cli/cli.h"

#include <iostream>

#include "base/flags.h"
#include "base/format.h"
#include "base/program.h"
#include "cli/relay_command.h"
#include "relay/install/update.h"

namespace vantoric {

// Turns the process's arguments into one command and its outcome into an exit code. runMain checks
// the update keys, then gives run the words after the program name and the standard streams. run
// answers help and version itself and passes the rest on by the first word. Machine and relay
// commands come back as an error that run prints in one place and maps to 1 or 2, while
// jetkvm-capture chooses its own code.
std::string usageText() {
  return "usage: vantoric <command> [options]\n"
         "\n"
         "commands:\n"
         "  wake <mac> [--broadcast addr] [--port 9]   send a Wake-on-LAN magic packet\n"
         "  status --json                              CPU, memory and network rates\n"
         "  scan --json                                hosts the LAN already knows, with MACs\n"
         "  hook                                       record a Claude Code hook payload (stdin)\n"
         "  claude --json                              sessions recorded by hook, last 24 hours\n"
         "  relay [--listen :7420] [--state DIR]       the relay: watches the machines of a home "
         "for paired devices\n"
         "  relay pair|key|devices|remove|mqtt         pair a device, print the relay's SSH key, "
         "list or remove devices,\n"
         "                                             print what to type on a JetKVM's MQTT page\n"
         "  version                                    print the version";
}

base::Error notInThisBuild(const std::string& what) {
  return base::Errorf("%s is not part of this build yet", what);
}

int run(const std::vector<std::string>& args, std::istream& in, const base::WriteFunc& out,
        const base::WriteFunc& errOut) {
  if (args.empty()) {
    errOut(usageText() + "\n");
    return 2;
  }
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Only the first word is compared, so relay --help goes to the relay command and not here.
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help") {
    out(usageText() + "\n");
    return 0;
  }
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    out(std::string("vantoric ") + version + "\n");
    return 0;
  }
  base::Error err;
  if (cmd == "hook") {
    // Nothing comes back from the hook, so its exit code is 0 even when nothing could be recorded.
    runHookCommand(in);
    return 0;
  } else if (cmd == "wake" || cmd == "status" || cmd == "scan" || cmd == "claude") {
    err = runMachineCommand(cmd, rest, out);
  } else if (cmd == "relay") {
    // errOut serves as the relay's log writer, which keeps log lines and warnings out of standard
    // output.
    err = cmdRelay(rest, out, errOut);
  } else if (cmd == "jetkvm-capture") {
    // Not in the usage: the relay runs it for each JetKVM picture.
    return runCaptureCommand(rest, out);
  } else {
    errOut(base::Sprintf("vantoric: unknown command %q\n\n%s\n", cmd, usageText()));
    return 2;
  }
  if (!err) return 0;
  errOut("vantoric: " + err.Text() + "\n");
  // A usage mistake such as relay pair --port 0 exits with 2; a failure while working, such as a
  // store that cannot be read, exits with 1.
  return err.As<usageError>() ? 2 : 1;
}

int runMain(int argc, char** argv) {
  // The built-in update keys are checked before anything else runs.
  if (auto [keys, err] = builtInUpdateKeys(); err) {
    // run has not started yet, so this message goes straight to standard error.
    base::FDWriter(2)("vantoric: " + err.Text() + "\n");
    return 1;
  }
  base::IgnoreBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args, std::cin, base::FDWriter(1), base::FDWriter(2));
}

}  // namespace vantoric
