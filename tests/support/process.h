// process.h: run an outside program for a test and collect what it printed.
#pragma once

#include <string>
#include <vector>

namespace vantoric::testing {

struct ProgramResult {
  int code = -1;  // exit code, or -1 when it did not exit normally
  std::string out, err;
};

// Runs argv[0] (searched on PATH) with argv, feeding input on standard input; waits for it. The
// Windows test binary runs a name ending in .exe as a Windows program and any other as a Linux
// program beside itself under Wine (process_windows.cpp).
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace vantoric::testing
