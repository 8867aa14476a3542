// selfkey_windows.cpp: the self-key offer on Windows, where the relay writes no authorized_keys:
// the offer's write always fails with "not supported on this platform".
#include <cstdio>
#include <cstdlib>

#include "base/sys_windows.h"
#include "relay/install/selfkey.h"

namespace vantoric {

selfKeyEnv newSelfKeyEnv() {
  selfKeyEnv e;
  e.goos = "windows";
  e.euid = -1;
  if (const char* s = std::getenv("SUDO_USER")) e.sudoUser = s;
  e.lookup = [](const std::string&) -> base::Result<selfUser> {
    return {{}, errSelfKeyUnsupported};
  };
  e.stdinFD = 0;
  DWORD mode = 0;
  e.interactive = ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) &&
                  ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode);
  e.flush = [] {};
  e.write = [](const std::string&, const std::string&, const std::string&) {
    return errSelfKeyUnsupported;
  };
  return e;
}

// The offer never reaches the question on Windows (its write cannot succeed), so there is no
// answer to read.
std::optional<std::string> readAnswerLine(std::stop_token, int) { return std::string(); }

}  // namespace vantoric
