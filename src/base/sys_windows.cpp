// sys_windows.cpp: what the Windows platform files share: UTF-8 and UTF-16 conversion and the
// errors of Windows calls.
#include "base/sys_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <mutex>

#include "base/format.h"

namespace vantoric::base {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string WinErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = Sprintf("error %d", int64_t(code));
  return text;
}

Error WinError(std::string_view op, unsigned long code) {
  return Errorf("%s: %s", op, WinErrorText(code));
}

void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

Result<std::string> CurrentUserSID() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok))
    return {{}, WinError("open the process token", GetLastError())};
  alignas(TOKEN_USER) char buf[256];
  DWORD n = 0;
  bool ok = GetTokenInformation(tok, TokenUser, buf, sizeof buf, &n);
  DWORD e = GetLastError();
  CloseHandle(tok);
  if (!ok) return {{}, WinError("read the process token", e)};
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid))
    return {{}, WinError("read the process token", GetLastError())};
  std::string out = Narrow(sid);
  LocalFree(sid);
  return {out, {}};
}

AccessResult SetProtectedAccess(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1,
                                                            &sd, nullptr))
    return {GetLastError(), true};
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  AccessResult r;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) {
    r = {ERROR_INVALID_SECURITY_DESCR, true};
  } else {
    std::wstring w = Widen(path);
    r.code = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  }
  LocalFree(sd);
  return r;
}

}  // namespace vantoric::base
