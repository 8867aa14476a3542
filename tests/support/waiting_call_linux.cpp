// waiting_call_linux.cpp: a thread that sleeps in the kernel, told by its state in /proc.
#include <sys/types.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "support/waiting_call.h"

namespace vantoric::testing {

int64_t currentThread() { return gettid(); }

bool sleepsInKernel(int64_t t) {
  std::string s = readFile("/proc/self/task/" + std::to_string(t) + "/stat");
  auto close = s.rfind(')');  // the state follows the command name in parentheses
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'S';
}

}  // namespace vantoric::testing
