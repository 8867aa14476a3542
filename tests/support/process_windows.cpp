// process_windows.cpp: runProgram on Windows, through the program runner the product uses.
#include "base/program.h"
#include "support/process.h"

namespace vantoric::testing {

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input) {
  auto [out, err] = base::RunProgram(argv, 120 * base::Second, input, 64 << 20);
  (void)err;
  return {out.code, out.out, out.err};
}

}  // namespace vantoric::testing
