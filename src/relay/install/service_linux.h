// service_linux.h: what relay install and uninstall work with on Linux: the places of the
// program, the command and the systemd unit under an install root, and systemctl.
#pragma once

#include <string>

#include "base/log.h"
#include "relay/install/update.h"

namespace vantoric {

// Where install puts things, relative to the install root: the program, the command on PATH
// (a link to the program) and the unit.
inline constexpr const char* installedExecutable = "/usr/local/lib/vantoric/vantoric";
inline constexpr const char* installedCommand = "/usr/local/bin/vantoric";
inline constexpr const char* unitDirectory = "/etc/systemd/system";
inline constexpr const char* serviceStateDirectory = "/var/lib/vantoric-relay";
// The environment variable naming the install root ("/" when unset); tests install into a
// temporary directory with it.
inline constexpr const char* installRootEnv = "VANTORIC_INSTALL_ROOT";
// The service as its user names it.
inline constexpr const char* serviceShownName = relayUnitName;

// What install and uninstall work with; newInstallEnv fills it for the real program.
struct installEnv {
  std::string root;          // install root; empty means "/"
  int euid = -1;             // effective user id
  std::string executable;    // the running program, links resolved
  serviceRunFunc systemctl;  // every systemctl call goes through this
  base::WriteFunc out;
};

// The unit's text for the installed program; noUpdate adds "--no-update" to its command.
std::string relayUnit(const std::string& executable, bool noUpdate);

}  // namespace vantoric
