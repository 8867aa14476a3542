// watch_windows.cpp: where the watcher finds this computer's own SSH host keys on Windows:
// OpenSSH for Windows keeps them under %ProgramData%\ssh.
#include <cstdlib>

#include "relay/machines/watch.h"

namespace vantoric {

std::string sshServerDir() {
  const char* pd = std::getenv("ProgramData");
  if (pd == nullptr || *pd == '\0') return "";
  return std::string(pd) + "\\ssh";
}

}  // namespace vantoric
