// serving_windows.cpp: the relay's hold on its state directory on Windows: a byte-range lock on
// relay.lock, which the system releases when the process ends in any way. Windows locks keep
// others from reading the bytes they cover, so the lock sits past the process id written at the
// start of the file.
#include <fcntl.h>
#include <io.h>

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/sys_windows.h"
#include "base/text.h"
#include "base/time.h"
#include "relay/store/serving.h"

namespace vantoric {

using base::Error;
using base::Errorf;

namespace {

constexpr DWORD lockAt = 0x40000000;  // far past any process id

std::string lockPath(const std::string& dir) {
  char last = dir.empty() ? '\0' : dir.back();
  return dir + (last == '/' || last == '\\' ? "" : "\\") + "relay.lock";
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool tryLock(HANDLE h, DWORD* code) {
  OVERLAPPED at{};
  at.Offset = lockAt;
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return true;
  *code = ::GetLastError();
  return false;
}

void unlock(HANDLE h) {
  OVERLAPPED at{};
  at.Offset = lockAt;
  ::UnlockFileEx(h, 0, 1, 0, &at);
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
  // A look by relayServing holds the lock for an instant; a few tries tell it from a relay.
  DWORD code = 0;
  bool held = false;
  for (int i = 0; i < 10 && !(held = tryLock(h, &code)); i++) {
    if (code != ERROR_LOCK_VIOLATION) return {nullptr, base::WinError("lock " + p, code)};
    base::SleepCtx({}, 20 * base::Millisecond);
  }
  if (!held) {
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
  DWORD code = 0;
  bool free = tryLock(h, &code);
  if (free) unlock(h);
  ::_close(fd);
  return !free && code == ERROR_LOCK_VIOLATION;
}

}  // namespace vantoric
