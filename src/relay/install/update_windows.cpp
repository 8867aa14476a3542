// update_windows.cpp: the Windows side of the self-update: the running program's path, and the
// update's temporary files, held open without delete sharing so no other run removes one in use.
#include <fcntl.h>
#include <io.h>

#include <vector>

#include "base/format.h"
#include "base/sys_windows.h"
#include "relay/install/update.h"

namespace vantoric {

std::string updateSystem() { return "windows"; }

base::Result<std::string> runningExecutable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {{}, base::WinError("cannot find the running program", ::GetLastError())};
    if (n < buf.size()) {
      buf.resize(n);
      return {base::Narrow(buf), {}};
    }
    buf.resize(buf.size() * 2);
  }
}

// There is no systemctl here; nothing on Windows asks for it.
serviceRunFunc systemctlRunner() {
  return [](const std::vector<std::string>&) -> base::Error {
    return base::Error::New("not supported on this platform");
  };
}

namespace {

class handleLock : public updateTempLock {
 public:
  explicit handleLock(HANDLE h) : h_(h) {}
  ~handleLock() override { ::CloseHandle(h_); }

 private:
  HANDLE h_;
};

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

base::Result<std::unique_ptr<updateTempLock>> lockUpdateTemp(const std::string& path,
                                                             const base::NewFile& file) {
  // Reading and writing shared (the writer and a later run of the file), deleting not: while
  // this handle is open, no other run can remove the file.
  HANDLE h = ::CreateFileW(base::Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_SHARING_VIOLATION) return {nullptr, {}};
    return {nullptr, base::WinError(base::Sprintf("open %s", path), code)};
  }
  HANDLE mine = reinterpret_cast<HANDLE>(::_get_osfhandle(file.Handle()));
  if (!sameFile(h, mine)) {
    ::CloseHandle(h);
    return {nullptr, {}};
  }
  return {std::make_unique<handleLock>(h), {}};
}

void removeStaleUpdateTemps(const std::string& dir, const std::string& ext) {
  WIN32_FIND_DATAW fd{};
  std::wstring pattern = base::Widen(dir + "\\*");
  HANDLE f = ::FindFirstFileW(pattern.c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> names;
  do {
    // Regular files only: no links, folders or devices.
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    std::string name = base::Narrow(fd.cFileName);
    if (isUpdateTempName(name, ext)) names.push_back(name);
  } while (::FindNextFileW(f, &fd));
  ::FindClose(f);
  // A file some run holds cannot be deleted: its lock shares no deletion.
  for (const auto& name : names) ::DeleteFileW(base::Widen(dir + "\\" + name).c_str());
}

}  // namespace vantoric
