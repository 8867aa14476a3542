// serving_windows.cpp: the relay's hold on its state directory on Windows: a byte-range lock on
// relay.lock, which the system releases when the process ends in any way. Windows locks keep
// others from reading the bytes they cover, so the locks sit past the process id written at the
// start of the file.
//
// Windows cannot tell whether a range is locked without locking it, so a look by `relay pair`
// holds the serving byte for an instant. Both the look and a starting relay's attempt therefore
// run under a second byte, the gate, which they take waiting: a look never meets a relay halfway
// through its attempt, and a relay is refused only when another relay holds the directory.
#include <fcntl.h>
#include <io.h>

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/sys_windows.h"
#include "base/text.h"
#include "relay/store/serving.h"

namespace vantoric {

using base::Error;
using base::Errorf;

namespace {

constexpr DWORD servingAt = 0x40000000;  // far past any process id
constexpr DWORD gateAt = servingAt + 1;

std::string lockPath(const std::string& dir) {
  char last = dir.empty() ? '\0' : dir.back();
  return dir + (last == '/' || last == '\\' ? "" : "\\") + "relay.lock";
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Locks one byte at offset; without wait, a byte another holds fails at once with
// ERROR_LOCK_VIOLATION. Gives 0 or the error code.
DWORD lockByte(HANDLE h, DWORD offset, bool wait) {
  OVERLAPPED at{};
  at.Offset = offset;
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  return ::LockFileEx(h, flags, 0, 1, 0, &at) ? 0 : ::GetLastError();
}

void unlockByte(HANDLE h, DWORD offset) {
  OVERLAPPED at{};
  at.Offset = offset;
  ::UnlockFileEx(h, 0, 1, 0, &at);
}

// Tries the serving byte under the gate: 0 when this handle holds it now, else the error code.
// keep false gives the byte up again before the gate, so that nobody meets it held by a look.
DWORD tryServing(HANDLE h, bool keep) {
  if (DWORD code = lockByte(h, gateAt, true)) return code;
  DWORD code = lockByte(h, servingAt, false);
  if (code == 0 && !keep) unlockByte(h, servingAt);
  unlockByte(h, gateAt);
  return code;
}

}  // namespace

servingLock::~servingLock() { ::_close(fd_); }

base::Result<std::unique_ptr<servingLock>> holdStateDir(relayStore& st) {
  std::error_code ec;
  std::filesystem::create_directories(st.dir, ec);
  if (ec) return {nullptr, Errorf("create %s: %s", st.dir, ec.message())};
  std::string p = lockPath(st.dir);
  auto [fd, oerr] = base::OpenNoFollow(p, _O_RDWR | _O_CREAT, 0600);
  if (oerr) return {nullptr, oerr};
  auto lock = std::make_unique<servingLock>(fd);
  HANDLE h = handleOf(fd);
  if (DWORD code = tryServing(h, true)) {
    if (code != ERROR_LOCK_VIOLATION) return {nullptr, base::WinError("lock " + p, code)};
    auto [text, rerr] = base::ReadFileNoFollow(p, 64);
    std::string pid = rerr ? "" : std::string(base::Trim(text));
    return {nullptr,
            Errorf("another relay%s is serving the state directory %s; stop it first, or give "
                   "--state for a relay of its own",
                   pid.empty() ? "" : " (pid " + pid + ")", st.dir)};
  }
  // Who holds it, for the message above; the lock itself is what counts.
  std::string text = std::to_string(::GetCurrentProcessId()) + "\n";
  LARGE_INTEGER zero{};
  DWORD wrote = 0;
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h) ||
      !::WriteFile(h, text.data(), DWORD(text.size()), &wrote, nullptr))
    return {nullptr, base::WinError("write " + p, ::GetLastError())};
  return {std::move(lock), {}};
}

bool relayServing(const std::string& dir) {
  auto [fd, err] = base::OpenNoFollow(lockPath(dir), _O_RDWR);
  if (err) return false;
  HANDLE h = handleOf(fd);
  DWORD code = tryServing(h, false);
  ::_close(fd);
  return code == ERROR_LOCK_VIOLATION;
}

}  // namespace vantoric
