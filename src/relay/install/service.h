// service.h: the relay as a system service: installing and removing the systemd unit
// "vantoric-relay.service", and running under the service manager with the daily update
// beside the relay. Linux side in service_linux.cpp and install_copy_linux.cpp.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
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

// What install and uninstall work with; newInstallEnv fills it for the real program.
struct installEnv {
  std::string root;          // install root; empty means "/"
  int euid = -1;             // effective user id
  std::string executable;    // the running program, links resolved
  serviceRunFunc systemctl;  // every systemctl call goes through this
  base::WriteFunc out;
};
base::Result<installEnv> newInstallEnv(const base::WriteFunc& out);

// The unit's text for the installed program; noUpdate adds "--no-update" to its command.
std::string relayUnit(const std::string& executable, bool noUpdate);

// relay install: copies the program, links the command to it, writes the unit (whose command
// carries "--no-update" when noUpdate), reloads systemd and enables and starts the unit.
// Errors before anything is touched: not root; a symbolic link on the way to the program or
// the unit below the root, or a folder there that is not root's or that its group or others
// can write ("refusing to install: ..."); already installed. A failure once the unit is
// written removes the unit again; the copied program stays.
base::Error relayInstall(bool noUpdate, const installEnv& env);
// relay uninstall: stops and disables the unit, removes its file and reloads systemd. The
// program and the state directory stay.
base::Error relayUninstall(const installEnv& env);

// Copies src over dst in one step (a temporary file in dst's directory, mode 0755, flushed,
// renamed); nothing happens when both name the same file. On failure dst is unchanged and no
// temporary file is left.
base::Error copyExecutable(const std::string& src, const std::string& dst);

// True when the service manager started this process as a service that reports readiness
// (NOTIFY_SOCKET is set).
bool startedByServiceManager(const std::function<std::string(const std::string&)>& getenv);
// Sends state ("READY=1", "STOPPING=1") to the service manager's notify socket; nothing when
// there is none.
base::Error notifyServiceManager(const std::string& state);

// What running as the service needs; the real ones are set by the relay command.
struct serviceRun {
  // Runs the relay with these words until ctx ends; calls ready once it serves.
  std::function<base::Error(std::stop_token ctx, const std::vector<std::string>& words,
                            const std::function<void()>& ready)>
      relay;
  bool haveKeys = false;                       // the build carries update keys
  std::function<bool(std::stop_token)> daily;  // updateDaily; true when the file was replaced
  std::function<base::Error(const std::string&)> notify;
  base::LogFunc logf;
  std::stop_token stop;  // the service manager's stop request (SIGTERM)
};

// Runs the relay as the service: every "--no-update" is taken out of words; unless one was
// there the daily update runs beside the relay. Returns no error after a stop request; an
// error (so that systemd restarts the unit) when the relay ended by itself or an update
// replaced the program.
base::Error runRelayService(const std::vector<std::string>& words, const serviceRun& run);

}  // namespace vantoric
