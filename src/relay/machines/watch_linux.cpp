// watch_linux.cpp: where the watcher finds this computer's own SSH host keys on Linux.
#include "relay/machines/watch.h"

namespace vantoric {

std::string sshServerDir() { return "/etc/ssh"; }

}  // namespace vantoric
