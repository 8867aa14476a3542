// cli.h: the top-level command dispatcher.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/version.h"

namespace vantoric {

// The general usage text (no final line break).
std::string usageText();

// Dispatches on args[0] and returns the exit code: 0, 1 for a failed command, 2 for a usage
// mistake. Only hook reads in.
int run(const std::vector<std::string>& args, std::istream& in, const base::WriteFunc& out,
        const base::WriteFunc& errOut);

// main: run with the process's arguments and standard streams.
int runMain(int argc, char** argv);

// The error of a command or subcommand this build does not have.
base::Error notInThisBuild(const std::string& what);

}  // namespace vantoric
