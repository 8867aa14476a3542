// file_windows.cpp: files on Windows. Every open shares reading, writing and deletion, so a reader
// and a writer that moves a new version into place do not fail each other; a rename that meets a
// reader opened without that sharing is retried briefly.
#include <fcntl.h>
#include <io.h>


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <openssl/rand.h>

#include "base/file.h"
#include "base/format.h"
#include "base/sys_windows.h"

namespace vantoric::base {
namespace {

// A failed system call on a path, e.g. "open C:\x\identity.pem: The system cannot find ...".
struct pathError {
  std::string op, path;
  DWORD code = 0;
  std::string text() const { return op + " " + path + ": " + WinErrorText(code); }
};

Error pathErr(std::string op, const std::string& path, DWORD code) {
  return Error::Of(pathError{std::move(op), path, code});
}

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isSep(char c) { return c == '/' || c == '\\'; }

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string randomDigits() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    v = uint64_t(GetCurrentProcessId()) * 2654435761u ^ uint64_t(GetTickCount64());
  return std::to_string(v % 10000000000u);
}

// Windows refuses some operations for a moment while another process holds the file (a
// reader without delete sharing, a virus scanner): those are tried again for up to a second.
template <class F>
bool retried(F f) {
  for (int i = 0;; i++) {
    if (f()) return true;
    DWORD e = GetLastError();
    if (i >= 100 || (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION)) {
      SetLastError(e);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::string> writeTemp(const std::string& path, std::string_view data) {
  std::string dir = dirOf(path), prefix = "." + baseOf(path) + ".";
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int tries = 0; tries < 100; tries++) {
    tmp = dir + "\\" + prefix + randomDigits();
    h = CreateFileW(Widen(tmp).c_str(), GENERIC_WRITE, shareAll, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return {{}, pathErr("open", tmp, GetLastError())};
  Error err;
  for (size_t off = 0; off < data.size() && !err;) {
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(data.size() - off, 1 << 30));
    if (!WriteFile(h, data.data() + off, want, &n, nullptr))
      err = pathErr("write", tmp, GetLastError());
    else
      off += n;
  }
  if (!err && !FlushFileBuffers(h)) err = pathErr("sync", tmp, GetLastError());
  CloseHandle(h);
  if (err) {
    DeleteFileW(Widen(tmp).c_str());
    return {{}, err};
  }
  return {tmp, {}};
}

HANDLE openShared(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  HANDLE h = INVALID_HANDLE_VALUE;
  retried([&] {
    h = CreateFileW(Widen(path).c_str(), access, shareAll, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    return h != INVALID_HANDLE_VALUE;
  });
  return h;
}

std::string sizeText(int64_t n) {
  if (n > 0 && n % (1 << 20) == 0) return Sprintf("%d MiB", n >> 20);
  if (n > 0 && n % 1024 == 0) return Sprintf("%d KiB", n >> 10);
  return Sprintf("%d bytes", n);
}

// Reads h to its end; a pipe whose writer has gone has ended too.
Result<std::string> readLoop(HANDLE h, const std::string& path, int64_t maxSize = -1) {
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
      return {{}, pathErr("read", path, code)};
    }
    if (n == 0) break;
    if (maxSize >= 0 && int64_t(out.size()) + n > maxSize)
      return {{}, Errorf("%s is larger than %s", path, sizeText(maxSize))};
    out.append(buf, n);
  }
  return {std::move(out), {}};
}

// readLoop, then closes h.
Result<std::string> readAll(HANDLE h, const std::string& path, int64_t maxSize = -1) {
  auto r = readLoop(h, path, maxSize);
  CloseHandle(h);
  return r;
}

// 100-nanosecond ticks since 1601 to nanoseconds since 1970.
int64_t unixNs(LARGE_INTEGER t) { return (t.QuadPart - 116444736000000000LL) * 100; }
int64_t unixNs(FILETIME t) {
  LARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = LONG(t.dwHighDateTime);
  return unixNs(v);
}

// The path opened without following a final reparse point (symbolic link or junction).
Result<HANDLE> openNoFollow(const std::string& path, DWORD access, DWORD disposition) {
  HANDLE h = openShared(path, access, disposition, FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    DWORD attrs = GetFileAttributesW(Widen(path).c_str());
    if (e == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return {INVALID_HANDLE_VALUE, Errorf("%s is not a regular file", path)};
    return {INVALID_HANDLE_VALUE, pathErr("open", path, e)};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    return {INVALID_HANDLE_VALUE, Errorf("%s is a symbolic link, which is not followed", path)};
  }
  return {h, {}};
}

DWORD accessOf(int flags) {
  switch (flags & (_O_RDONLY | _O_WRONLY | _O_RDWR)) {
    case _O_WRONLY: return GENERIC_WRITE;
    case _O_RDWR: return GENERIC_READ | GENERIC_WRITE;
    default: return GENERIC_READ;
  }
}

DWORD dispositionOf(int flags) {
  if ((flags & _O_CREAT) && (flags & _O_EXCL)) return CREATE_NEW;
  if ((flags & _O_CREAT) && (flags & _O_TRUNC)) return CREATE_ALWAYS;
  if (flags & _O_CREAT) return OPEN_ALWAYS;
  if (flags & _O_TRUNC) return TRUNCATE_EXISTING;
  return OPEN_EXISTING;
}

Result<int> toFD(HANDLE h, int flags) {
  int fd = _open_osfhandle(intptr_t(h), (flags & (_O_RDONLY | _O_WRONLY | _O_RDWR | _O_APPEND)) | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return {-1, Error::New("no file descriptor for the handle")};
  }
  return {fd, {}};
}

}  // namespace

Result<bool> WriteFileNew(const std::string& path, std::string_view data, int) {
  auto [tmp, err] = writeTemp(path, data);
  if (err) return {false, err};
  // Link rather than rename: a new file must not replace one another process made first.
  BOOL ok = CreateHardLinkW(Widen(path).c_str(), Widen(tmp).c_str(), nullptr);
  DWORD e = GetLastError();
  DeleteFileW(Widen(tmp).c_str());
  if (ok) return {true, {}};
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return {false, {}};
  return {false, pathErr("link", path, e)};
}

// The mode is not used: a file takes the access list of its directory.
Error WriteFileAtomic(const std::string& path, std::string_view data, int) {
  auto [tmp, err] = writeTemp(path, data);
  if (err) return err;
  if (!retried([&] {
        if (MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
          return true;
        // A directory in the way is refused for good, not for a moment.
        DWORD e = GetLastError(), attrs = GetFileAttributesW(Widen(path).c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
          e = ERROR_DIRECTORY;  // "The directory name is invalid"
        SetLastError(e);
        return false;
      })) {
    Error e = pathErr("rename", path, GetLastError());
    DeleteFileW(Widen(tmp).c_str());
    return e;
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  HANDLE h = openShared(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return {{}, pathErr("open", path, GetLastError())};
  return readAll(h, path);
}

Result<std::string> ReadFileNoFollow(const std::string& path, int64_t maxSize) {
  auto [h, err] = openNoFollow(path, GENERIC_READ, OPEN_EXISTING);
  if (err) return {{}, err};
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) {
    Error e = pathErr("stat", path, GetLastError());
    CloseHandle(h);
    return {{}, e};
  }
  if (size.QuadPart > maxSize) {
    CloseHandle(h);
    return {{}, Errorf("%s is larger than %s", path, sizeText(maxSize))};
  }
  return readAll(h, path, maxSize);
}

Result<int> OpenNoFollow(const std::string& path, int flags, int) {
  auto [h, err] = openNoFollow(path, accessOf(flags), dispositionOf(flags));
  if (err) return {-1, err};
  return toFD(h, flags);
}

Result<int> OpenRegular(const std::string& path, int flags, int mode) {
  auto [h, err] = openNoFollow(path, accessOf(flags), dispositionOf(flags));
  (void)mode;
  if (err) return {-1, err};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return {-1, Errorf("%s is not a regular file", path)};
  }
  return toFD(h, flags);
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (!retried([&] {
        return MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
      }))
    return pathErr("rename", from + " to " + to, GetLastError());
  return {};
}

Error RemoveFile(const std::string& path) {
  if (!retried([&] { return DeleteFileW(Widen(path).c_str()) != 0; }))
    return pathErr("remove", path, GetLastError());
  return {};
}

Result<FileStamp> StatFile(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {{}, pathErr("stat", path, GetLastError())};
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic{};
  bool ok = GetFileInformationByHandle(h, &info) &&
            GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return {{}, pathErr("stat", path, e)};
  FileStamp st;
  st.dev = info.dwVolumeSerialNumber;
  st.ino = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  st.size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  st.mtimeNs = unixNs(info.ftLastWriteTime);
  st.ctimeNs = unixNs(basic.ChangeTime);
  return {st, {}};
}

namespace {

// The access list of a private directory: full control for the user running this and for
// the system, inherited by what is made inside, and nothing inherited from above.
Error makePrivate(const std::string& dir) {
  auto [sid, err] = CurrentUserSID();
  if (err) return Errorf("chmod %s: %v", dir, err);
  AccessResult r = SetProtectedAccess(dir, "D:P(A;OICI;FA;;;" + sid + ")(A;OICI;FA;;;SY)");
  if (r.code != 0) return WinError(Sprintf("chmod %s", dir), r.code);
  return {};
}

Error mkdirAll(const std::string& dir) {
  DWORD attrs = GetFileAttributesW(Widen(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Errorf("mkdir %s: not a directory", dir);
  }
  size_t slash = dir.find_last_of("/\\");
  // Stops at a drive ("C:") or a root.
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && dir[1] == ':')) {
    if (auto err = mkdirAll(dir.substr(0, slash))) return err;
  }
  if (!CreateDirectoryW(Widen(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return WinError(Sprintf("mkdir %s", dir), GetLastError());
  return {};
}

}  // namespace

Error MakePrivateDir(const std::string& dir) {
  if (auto err = mkdirAll(dir)) return err;
  return makePrivate(dir);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Widen(dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // An empty directory may have no entry at all, not even ".".
    DWORD attrs = GetFileAttributesW(Widen(dir).c_str());
    if (e == ERROR_FILE_NOT_FOUND && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return {{}, pathErr("open", dir, e)};
  }
  std::vector<DirEntry> out;
  do {
    DirEntry de;
    de.name = Narrow(fd.cFileName);
    if (de.name == "." || de.name == "..") continue;
    de.stat = true;
    de.isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    de.mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(unixNs(fd.ftLastWriteTime))));
    out.push_back(std::move(de));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return {std::move(out), {}};
}

std::string HomeDir() {
  const wchar_t* p = _wgetenv(L"USERPROFILE");
  return p ? Narrow(p) : "";
}

bool IsAbsPath(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && isSep(path[2])) return true;
  return path.size() >= 2 && isSep(path[0]) && isSep(path[1]);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  return std::string(dir) + "\\" + std::string(name);
}

bool IsNotExist(const Error& err) {
  auto* e = err.As<pathError>();
  return e != nullptr && (e->code == ERROR_FILE_NOT_FOUND || e->code == ERROR_PATH_NOT_FOUND);
}

bool IsExist(const Error& err) {
  auto* e = err.As<pathError>();
  return e != nullptr && (e->code == ERROR_FILE_EXISTS || e->code == ERROR_ALREADY_EXISTS);
}

std::string ReasonOf(const Error& err) {
  auto* e = err.As<pathError>();
  return e != nullptr ? WinErrorText(e->code) : err.Text();
}

Result<std::string> ReadToEnd(int fd, const std::string& name, int64_t maxSize) {
  return readLoop(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), name, maxSize);
}

Result<std::string> ReadUpTo(int fd, size_t n, const std::string& name) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    DWORD got = 0;
    DWORD want = DWORD(std::min<size_t>(n - have, 1 << 30));
    if (!::ReadFile(h, out.data() + have, want, &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
      return {{}, pathErr("read", name, code)};
    }
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return {std::move(out), {}};
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  while (!data.empty()) {
    DWORD n = 0;
    DWORD want = DWORD(std::min<size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h, data.data(), want, &n, nullptr)) return pathErr("write", name, GetLastError());
    if (n == 0) return pathErr("write", name, ERROR_WRITE_FAULT);
    data.remove_prefix(n);
  }
  return {};
}

// A regular file that exists; Windows runs files by their name, so there is no mode to check.
bool IsExecutableFile(const std::string& path) {
  DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

const char PathListSeparator = ';';

// Windows runs "ffmpeg" as ffmpeg.exe: the extensions of PATHEXT are tried in its order.
std::vector<std::string> ProgramFileNames(const std::string& name) {
  std::vector<std::string> out;
  const char* env = std::getenv("PATHEXT");
  std::string exts = env && *env ? env : ".COM;.EXE;.BAT;.CMD";
  for (size_t i = 0; i <= exts.size();) {
    size_t j = std::min(exts.find(';', i), exts.size());
    if (j > i) out.push_back(name + exts.substr(i, j - i));
    i = j + 1;
  }
  out.push_back(name);
  return out;
}

// Windows flushes per file (Finish does); there is no call for every volume at once that an
// ordinary process may make.
void SyncAllFiles() {}

namespace {

class newFile : public NewFile {
 public:
  newFile(std::string path, HANDLE h, int fd) : path_(std::move(path)), h_(h), fd_(fd) {}
  ~newFile() override {
    if (fd_ >= 0) _close(fd_);
  }

  Error Write(std::string_view data) override { return WriteAll(fd_, data, path_); }

  // Windows keeps no mode bits beyond read-only, which an executable must not get: the mode is
  // best effort and ignored.
  Error Finish(int) override {
    Error err;
    if (!FlushFileBuffers(h_)) err = pathErr("sync", path_, GetLastError());
    if (_close(fd_) != 0 && !err) err = pathErr("close", path_, ERROR_WRITE_FAULT);
    fd_ = -1;
    return err;
  }

  int Handle() const override { return fd_; }

 private:
  std::string path_;
  HANDLE h_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<NewFile>> NewFile::Create(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, shareAll, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {nullptr, pathErr("open", path, GetLastError())};
  auto [fd, err] = toFD(h, _O_RDWR);
  if (err) return {nullptr, err};
  return {std::make_unique<newFile>(path, h, fd), {}};
}

}  // namespace vantoric::base
