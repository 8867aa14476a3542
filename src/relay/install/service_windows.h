// service_windows.h: what relay install and uninstall work with on Windows: the service's fixed
// names and places, and the service manager, event log, token and access-list calls, gathered
// in one table so that a test can see every call made.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "relay/install/update.h"

namespace vantoric {

inline constexpr const char* serviceName = "vantoric-relay";
// The service as its user names it.
inline constexpr const char* serviceShownName = serviceName;
inline constexpr const char* serviceDisplayName = "vantoric relay";
inline constexpr const char* serviceDescription =
    "Watches the machines of a home for the devices paired with it (vantoric).";
// The event log shows the relay's lines through this file's one message, which is the text
// itself; the path is expanded by the event viewer.
inline constexpr const char* eventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
// Full control for the local system account and the Administrators, inherited by what is
// made inside, nothing from the parent.
inline constexpr const char* administratorsOnly = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The service as created: an own process, started automatically, as the local system account,
// with error control "ignore"; command is the whole command line (the quoted program and the
// service arguments).
struct serviceEntry {
  std::string name, displayName, description, command;
};
// Restart after each delay, one per failure, counting failures afresh after reset.
struct serviceRecovery {
  std::vector<base::Duration> restarts;
  base::Duration reset{};
};

// Every system call install and uninstall make; windowsServiceCalls() gives the real ones.
struct serviceCalls {
  std::function<bool()> elevated;  // the process token is elevated
  // Whether the service exists; an error when the service manager cannot be asked.
  std::function<base::Result<bool>(const std::string& name)> exists;
  std::function<base::Error(const serviceEntry&)> create;
  std::function<base::Error(const std::string& name, const serviceRecovery&)> setRecovery;
  // Recovery also when the service stops with an error code, not only when it crashes.
  // errUnknownFailureFlag: the service manager has no such setting (Wine's has not).
  std::function<base::Error(const std::string& name)> setFailureActionsFlag;
  std::function<base::Error(const std::string& source, const std::string& messageFile)>
      registerEventSource;
  std::function<base::Error(const std::string& name)> start;
  // Asks the service to stop: whether the request was accepted. An error: it does not exist
  // ("the service %s is not installed" is the caller's) or cannot be opened.
  std::function<base::Result<bool>(const std::string& name)> stop;
  // Whether the service reports stopped; an error when the query fails.
  std::function<base::Result<bool>(const std::string& name)> stopped;
  std::function<base::Error(const std::string& name)> remove;
  std::function<base::Error(const std::string& source)> removeEventSource;
  // Sets dir's access list from the security descriptor text, protected from the parent's.
  std::function<base::Error(const std::string& dir, const std::string& sddl)> setAccess;
  std::function<void(base::Duration)> sleep;
};
serviceCalls windowsServiceCalls();
extern const base::Error errUnknownFailureFlag;

// Gives dir the administratorsOnly access list, protected from the parent's entries.
base::Error restrictToAdministrators(const std::string& dir);

// What install and uninstall work with; newInstallEnv fills it for the real program.
struct installEnv {
  std::string executable;                                 // the running program
  std::function<std::string(const std::string&)> getenv;  // ProgramFiles, ProgramData
  serviceCalls calls;
  base::WriteFunc out;
};

// The event log's side of the service's log: report(text) reports one information event
// with id 1. eventWriter's writes go there without their trailing line breaks, and count as
// written whole.
base::WriteFunc eventWriter(std::function<void(const std::string&)> report);

}  // namespace vantoric
