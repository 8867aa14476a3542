// service_windows.cpp: the relay as a Windows service. Not built yet: every call answers
// "not supported on this platform".
#include "relay/install/service.h"

namespace vantoric {

namespace {

const base::Error errNoService = base::Error::New("not supported on this platform");

}  // namespace

base::Result<installEnv> newInstallEnv(const base::WriteFunc&) { return {{}, errNoService}; }

base::Error relayInstall(bool, const installEnv&) { return errNoService; }

base::Error relayUninstall(const installEnv&) { return errNoService; }

bool startedByServiceManager(const std::function<std::string(const std::string&)>&) {
  return false;
}

base::Error notifyServiceManager(const std::string&) { return {}; }

base::Error runRelayService(const std::vector<std::string>&, const serviceRun&) {
  return errNoService;
}

base::Error copyExecutable(const std::string&, const std::string&) { return errNoService; }

}  // namespace vantoric
