// update_windows.cpp: the self-update, on Windows. A running executable may be renamed but not
// replaced or removed, so the old file moves aside when it still runs. The update's temporary
// files are held by a byte-range lock past their end, which tells one in use from one a killed
// run left without keeping anyone from its bytes, its name or its running.
#include <fcntl.h>
#include <io.h>
#include <openssl/rand.h>

#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/sys_windows.h"
#include "relay/install/update.h"

namespace vantoric {

std::string updateSystem() { return "windows"; }

std::string_view pathSeparators() { return "/\\"; }

std::string restartServiceRefusal() { return "--restart-service is for systemd, on Linux"; }

namespace {

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit handle(HANDLE v) : h(v) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// The module's path, as long as it is.
base::Result<std::wstring> moduleName() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {{}, base::WinError("cannot find the running program", ::GetLastError())};
    if (n < buf.size()) {
      buf.resize(n);
      return {buf, {}};
    }
    buf.resize(buf.size() * 2);
  }
}

// "\\?\C:\x" to "C:\x" and "\\?\UNC\server\x" to "\\server\x".
std::wstring withoutLongPrefix(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

bool deletePending(HANDLE h) {
  FILE_STANDARD_INFO info{};
  return ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) &&
         info.DeletePending;
}

// One byte at 2^62, far past the end of any file: locking it keeps nobody from the file's
// bytes, and CreateProcess and the loader never touch it.
OVERLAPPED lockPlace() {
  OVERLAPPED ov{};
  ov.Offset = 0;
  ov.OffsetHigh = 0x40000000;
  return ov;
}

bool tryLock(HANDLE h) {
  OVERLAPPED ov = lockPlace();
  return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov);
}

void unlock(HANDLE h) {
  OVERLAPPED ov = lockPlace();
  ::UnlockFileEx(h, 0, 1, 0, &ov);
}

class handleLock : public updateTempLock {
 public:
  explicit handleLock(HANDLE h) : h_(h) {}
  ~handleLock() override {
    // Closing alone frees the lock only when the system gets round to it.
    unlock(h_);
    ::CloseHandle(h_);
  }

 private:
  HANDLE h_;
};

constexpr std::string_view asidePrefix = ".vantoric-old-";
constexpr size_t asideRandom = 16;  // hex digits
constexpr std::string_view asideExt = ".old";

bool isAsideName(std::string_view name) {
  if (name.size() != asidePrefix.size() + asideRandom + asideExt.size() ||
      name.substr(0, asidePrefix.size()) != asidePrefix ||
      name.substr(asidePrefix.size() + asideRandom) != asideExt)
    return false;
  for (char c : name.substr(asidePrefix.size(), asideRandom))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string asideName() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Still of the pattern that a later run cleans up.
    uint64_t v = (uint64_t(::GetTickCount64()) << 20) ^ ::GetCurrentProcessId();
    for (int i = 0; i < 8; i++) b[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return std::string(asidePrefix) + base::Hex(std::string_view(reinterpret_cast<char*>(b), 8)) +
         std::string(asideExt);
}

std::string dirOf(const std::string& p) {
  auto slash = p.find_last_of("/\\");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool isPlainFile(DWORD attrs) {
  return attrs != INVALID_FILE_ATTRIBUTES &&
         !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

// Frees the old file's name by renaming the file aside, which is allowed while it runs (its
// removal afterwards is not, and then waits for a later run). Returns the aside path, "" when
// there was no file to move; anything but a plain file is left for the rename over it to refuse.
base::Result<std::string> moveOldAside(const std::string& old) {
  if (!isPlainFile(::GetFileAttributesW(base::Widen(old).c_str()))) return {"", {}};
  std::string aside = base::JoinPath(dirOf(old), asideName());
  if (base::Error e = base::RenameFile(old, aside))
    return {"", base::Errorf("rename %s %s: %s", old, aside, base::ReasonOf(e))};
  return {aside, {}};
}

// Removes path when nothing runs from it or holds it; false when it stays.
bool removeUnused(const std::string& path, bool locked) {
  handle h(::CreateFileW(base::Widen(path).c_str(), GENERIC_READ | DELETE, shareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.h, &info) || !isPlainFile(info.dwFileAttributes) ||
      ::GetFileType(h.h) != FILE_TYPE_DISK)
    return false;
  // A temporary file is held by its run's lock; taken here, it is this handle's until it closes.
  if (locked && !tryLock(h.h)) return false;
  // Marked on the handle that was checked, so it is that very file that goes; a file that runs
  // is refused.
  FILE_DISPOSITION_INFO del{TRUE};
  bool gone = ::SetFileInformationByHandle(h.h, FileDispositionInfo, &del, sizeof del);
  if (locked) unlock(h.h);
  return gone;
}

}  // namespace

base::Result<std::string> runningExecutable() {
  auto [name, err] = moduleName();
  if (err) return {{}, err};
  // The file itself, through any link on the way.
  handle h(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.ok()) return {{}, base::WinError("cannot find the running program", ::GetLastError())};
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.h, buf.data(), DWORD(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {{}, base::WinError("cannot find the running program", ::GetLastError())};
    if (n < buf.size()) {
      buf.resize(n);
      return {base::Narrow(withoutLongPrefix(buf)), {}};
    }
    buf.resize(n);
  }
}

// There is no systemctl here; nothing on Windows asks for it.
serviceRunFunc systemctlRunner() {
  return [](const std::vector<std::string>&) -> base::Error {
    return base::Error::New("not supported on this platform");
  };
}

base::Error replaceExecutable(const std::string& executable, const std::string& tmp,
                              const std::string& old,
                              const std::function<base::Error(const std::string&)>& check) {
  auto [aside, aerr] = moveOldAside(old);
  if (aerr) return aerr;
  if (base::Error e = base::RenameFile(executable, old)) {
    // The name is free again for what was there.
    if (!aside.empty()) (void)base::RenameFile(aside, old);
    return base::Errorf("rename %s %s: %s", executable, old, base::ReasonOf(e));
  }
  if (!aside.empty()) removeUnused(aside, false);
  // Puts the previous file back after reason; the new file, if in place, is replaced.
  auto putBack = [&](base::Error reason) {
    if (base::Error e = base::RenameFile(old, executable))
      return base::Errorf("%v, and the old binary could not be put back: rename %s %s: %s",
                          reason, old, executable, base::ReasonOf(e));
    return reason;
  };
  if (base::Error e = base::RenameFile(tmp, executable))
    return putBack(base::Errorf("rename %s %s: %s", tmp, executable, base::ReasonOf(e)));
  if (base::Error e = check(executable)) return putBack(e);
  return {};
}

base::Result<std::unique_ptr<updateTempLock>> lockUpdateTemp(const std::string& path,
                                                             const base::NewFile& file) {
  // Shared in every way, like every other open here: the writer, the run of the file and the
  // rename into place must all go on beside it.
  HANDLE h = ::CreateFileW(base::Widen(path).c_str(), GENERIC_READ, shareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  HANDLE mine = reinterpret_cast<HANDLE>(::_get_osfhandle(file.Handle()));
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // Another run took it for stale and removed it: the name stays until this run closes it.
    if (code == ERROR_FILE_NOT_FOUND || deletePending(mine)) return {nullptr, {}};
    return {nullptr, base::WinError(base::Sprintf("open %s", path), code)};
  }
  // Not waiting: the only other holder could be a run that is about to remove it. A run that
  // marked it for removal before letting go of the lock leaves it pending deletion.
  if (!sameFile(h, mine) || !tryLock(h)) {
    ::CloseHandle(h);
    return {nullptr, {}};
  }
  if (deletePending(h)) {
    unlock(h);
    ::CloseHandle(h);
    return {nullptr, {}};
  }
  return {std::make_unique<handleLock>(h), {}};
}

void removeStaleUpdateTemps(const std::string& dir, const std::string& ext) {
  WIN32_FIND_DATAW fd{};
  HANDLE f = ::FindFirstFileW(base::Widen(dir + "\\*").c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return;
  std::vector<std::pair<std::string, bool>> names;  // and whether a run's lock may hold it
  do {
    std::string name = base::Narrow(fd.cFileName);
    if (isUpdateTempName(name, ext))
      names.push_back({name, true});
    else if (isAsideName(name))
      names.push_back({name, false});
  } while (::FindNextFileW(f, &fd));
  ::FindClose(f);
  for (const auto& [name, locked] : names) removeUnused(base::JoinPath(dir, name), locked);
}

}  // namespace vantoric
