// service.h: the relay as a system service: relay install and relay uninstall, and running
// under the system's service manager with the daily update beside the relay. What install
// works with differs by system (installEnv, from service_linux.h or service_windows.h); the
// calls below are the same everywhere. The systemd unit is in service_linux.cpp and
// install_copy_linux.cpp, the Windows service in service_windows.cpp and
// install_copy_windows.cpp.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "relay/install/update.h"
#ifdef _WIN32
#include "relay/install/service_windows.h"
#else
#include "relay/install/service_linux.h"
#endif

namespace vantoric {

// The running program's install environment; an error when the program's own path cannot be
// found.
base::Result<installEnv> newInstallEnv(const base::WriteFunc& out);

// relay install: puts the program in place and registers the relay as a service that starts
// with the machine and after failures, running "relay" (with "--no-update" when noUpdate), and
// starts it. Changes nothing when the service is already there or the caller may not install
// one; a failure once the service is registered removes it again, while the copied program
// and the state directory stay. Linux: a systemd unit (refusing links and folders others could
// change on the way); Windows: the service "vantoric-relay" with its event-log source.
base::Error relayInstall(bool noUpdate, const installEnv& env);
// relay uninstall: stops the service and removes it. The program and the state directory stay.
base::Error relayUninstall(const installEnv& env);

// Copies src over dst in one step (a temporary file in dst's directory, mode 0755, flushed,
// renamed); nothing happens when both name the same file. On failure dst is unchanged and no
// temporary file is left.
base::Error copyExecutable(const std::string& src, const std::string& dst);

// True when the service manager started this process as the service: on Linux one that
// reports readiness (NOTIFY_SOCKET is set), on Windows a process the service control manager
// started.
bool startedByServiceManager(const std::function<std::string(const std::string&)>& getenv);
// Sends state ("READY=1", "STOPPING=1") to systemd's notify socket; nothing when there is none
// or on Windows, where the service reports its state itself.
base::Error notifyServiceManager(const std::string& state);
// Where the service's log lines go: console on Linux (systemd keeps the service's standard
// error), the event log under the source "vantoric-relay" on Windows, or nowhere there when
// the source cannot be opened. The writer holds the log open for as long as a copy lives.
base::WriteFunc serviceLogWriter(const base::WriteFunc& console);
// The installed service's state directory ("" when it cannot be worked out).
std::string serviceStateDir();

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
  std::stop_token stop;  // the service manager's stop request (SIGTERM); unused on Windows
};

// Runs the relay as the service until the service manager considers it stopped: every
// "--no-update" is taken out of words; unless one was there the daily update runs beside the
// relay. A stop request ends it normally; the relay ending by itself or an update replacing
// the program ends it with an error, so that the service manager restarts it (Linux: the
// error returned; Windows: the service's own exit code 2, reported to the service manager).
base::Error runRelayService(const std::vector<std::string>& words, const serviceRun& run);

}  // namespace vantoric
