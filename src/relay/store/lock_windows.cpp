// lock_windows.cpp: the state lock and file owners on Windows: an exclusive byte-range lock on
// state.lock; no numeric owners, so ownership is never changed; modes are best effort.
#include <fcntl.h>
#include <io.h>

#include "base/file.h"
#include "base/sys_windows.h"
#include "relay/store/store.h"

namespace vantoric {

const bool stateUnderProgramData = true;

base::Result<int> openLockFile(const std::string& path) {
  return base::OpenRegular(path, _O_RDWR | _O_CREAT, 0600);
}

void closeLockFile(int fd) { ::_close(fd); }

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

// One byte at offset 0, waiting: every relay process locks the same byte.
base::Error lockFile(int fd) {
  OVERLAPPED at{};
  if (!::LockFileEx(handleOf(fd), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
    return base::WinError("lock state.lock", ::GetLastError());
  return {};
}

base::Error unlockFile(int fd) {
  OVERLAPPED at{};
  if (!::UnlockFileEx(handleOf(fd), 0, 1, 0, &at))
    return base::WinError("unlock state.lock", ::GetLastError());
  return {};
}

fileOwnerInfo fileOwner(const std::string&) { return {}; }

base::Error chownPath(const std::string&, uint32_t, uint32_t) { return {}; }

// The superuser's directory of other systems; the guard that reads it never refuses here.
std::string superuserStateDir() { return ""; }

// The state holds private keys, and a folder under %ProgramData% would otherwise let every user
// read them: a protected access list for this user, the system and the administrators (who run
// the record commands beside the service). A folder this user may not change is left as it is.
base::Error makePrivateDir(const std::string& dir) {
  auto [user, uerr] = base::CurrentUserSID();
  if (uerr) return uerr;
  base::AccessResult r =
      base::SetProtectedAccess(dir, "D:PAI(A;OICI;FA;;;" + user + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  if (r.code != 0 && r.code != ERROR_ACCESS_DENIED) return base::WinError("chmod " + dir, r.code);
  return {};
}

std::string relayHostname() {
  base::StartWinsock();
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "relay";
  return buf;
}

}  // namespace vantoric
