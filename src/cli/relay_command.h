// relay_command.h: the relay command family: its flags, their checks, and the dispatch of its
// subcommands.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace vantoric {

// The relay usage text (no final line break).
std::string relayUsageText();

// The relay entry: install and uninstall, the relay as a systemd service when systemd started
// it, else relayMain without a context.
base::Error cmdRelay(const std::vector<std::string>& args, const base::WriteFunc& out,
                     const base::WriteFunc& logw);

// Parses the relay flags, checks the state directory and dispatches the subcommand. ctx is the
// service's context, or none on a console. ready, when set, is called once the relay itself
// serves.
base::Error relayMain(std::optional<std::stop_token> ctx, const std::vector<std::string>& words,
                      const base::WriteFunc& out, const base::WriteFunc& logw,
                      const std::function<void()>& ready = {});

// The machine-side commands (wake, status, scan, claude) and the hook recorder.
base::Error runMachineCommand(const std::string& cmd, const std::vector<std::string>& args,
                              const base::WriteFunc& out);
void runHookCommand(std::istream& in);

// "jetkvm-capture": one JetKVM capture for the relay, request on standard input, events on
// standard output; with --probe, checks that a capture can run here (the reason on standard
// output and exit status 3 when not). Gives the exit code.
int runCaptureCommand(const std::vector<std::string>& args, const base::WriteFunc& out);

}  // namespace vantoric
