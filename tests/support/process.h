// process.h: run an outside program for a test and collect what it printed.
#pragma once

#include <string>
#include <vector>

namespace vantoric::testing {

struct ProgramResult {
  int code = -1;  // exit code, or -1 when it did not exit normally
  std::string out, err;
};

// Runs argv[0] (searched on PATH) with argv, feeding input on standard input; waits for it.
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace vantoric::testing
