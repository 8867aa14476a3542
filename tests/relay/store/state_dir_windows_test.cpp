// state_dir_windows_test.cpp: the Windows state folder keeps its private keys from other users:
// prepare gives it a protected access list for this user, the system and the administrators.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include "base/sys_windows.h"
#include "relay/store/store.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

std::string daclOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = base::Widen(path);
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return "";
  wchar_t* text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = base::Narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

std::string userSID() { return base::CurrentUserSID().value; }

// Wine keeps no access lists on files: it answers with one of its own making.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

TEST(windowsStateFolder, isOpenToThisUserTheSystemAndTheAdministratorsOnly) {
  testing::TempDir d;
  std::string dir = d.file("state");
  relayStore st(dir, -1);
  auto [keys, err] = st.prepare();
  ASSERT_FALSE(err) << err.Text();
  if (underWine()) GTEST_SKIP() << "Wine keeps no access lists on files";
  EXPECT_EQ(daclOf(dir),
            "D:PAI(A;OICI;FA;;;" + userSID() + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // A second start finds it so and keeps it so.
  relayStore again(dir, -1);
  ASSERT_FALSE(again.prepare().err);
  EXPECT_EQ(daclOf(dir),
            "D:PAI(A;OICI;FA;;;" + userSID() + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

}  // namespace
}  // namespace vantoric
#endif
