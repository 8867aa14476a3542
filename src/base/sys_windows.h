// sys_windows.h: what the Windows platform files share: the system headers with the
// definitions they need, UTF-8 and UTF-16 conversion, and errors of Windows calls.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantoric::base {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The system's text for a Windows or Winsock error code, without the trailing line break.
std::string WinErrorText(unsigned long code);
// "<op>: <text>" for a Windows or Winsock error code.
Error WinError(std::string_view op, unsigned long code);

// The text form (S-1-5-...) of the user this process runs as.
Result<std::string> CurrentUserSID();

// What SetProtectedAccess did: code 0 when the access list was set, else the Windows error;
// badDescriptor when sddl itself did not read or held no access list.
struct AccessResult {
  unsigned long code = 0;
  bool badDescriptor = false;
};
// Gives path the access list of the security descriptor sddl, protected from what its parent
// would pass on.
AccessResult SetProtectedAccess(const std::string& path, const std::string& sddl);

// Winsock is started once per process before the first socket.
void StartWinsock();

}  // namespace vantoric::base
