// install_copy_windows.cpp: copying the program into place for the service, on Windows: the file
// written aside in the destination's folder, flushed and moved over the old one.
#include <openssl/rand.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/format.h"
#include "base/sys_windows.h"
#include "relay/install/service.h"

namespace vantoric {
namespace {

base::Error winErr(const char* op, const std::string& path) {
  return base::WinError(std::string(op) + " " + path, ::GetLastError());
}

// Closes a file handle when it goes out of scope.
struct fileHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~fileHandle() { close(); }
  bool close() {
    bool ok = h == INVALID_HANDLE_VALUE || ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
};

HANDLE openForIdentity(const std::string& path) {
  return ::CreateFileW(base::Widen(path).c_str(), 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Both paths name one file (a link, or the installed copy run again).
bool sameFile(const std::string& a, const std::string& b) {
  fileHandle x{openForIdentity(a)}, y{openForIdentity(b)};
  if (x.h == INVALID_HANDLE_VALUE || y.h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION p{}, q{};
  return ::GetFileInformationByHandle(x.h, &p) && ::GetFileInformationByHandle(y.h, &q) &&
         p.dwVolumeSerialNumber == q.dwVolumeSerialNumber && p.nFileIndexHigh == q.nFileIndexHigh &&
         p.nFileIndexLow == q.nFileIndexLow;
}

}  // namespace

base::Error copyExecutable(const std::string& src, const std::string& dst) {
  fileHandle in{::CreateFileW(base::Widen(src).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (in.h == INVALID_HANDLE_VALUE) return winErr("open", src);
  if (sameFile(src, dst)) return {};
  size_t cut = dst.find_last_of("\\/");
  std::string dir = cut == std::string::npos ? "." : dst.substr(0, cut);
  std::string name = cut == std::string::npos ? dst : dst.substr(cut + 1);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  std::error_code ec;
  std::filesystem::create_directories(base::Widen(dir), ec);
  if (ec) return base::Errorf("mkdir %s: %s", dir, ec.message());

  std::string tmp;
  fileHandle out;
  for (int tries = 0; tries < 10 && out.h == INVALID_HANDLE_VALUE; tries++) {
    unsigned char r[8];
    RAND_bytes(r, sizeof r);
    tmp = dir + "\\.vantoric-install-" +
          base::Hex(std::string_view(reinterpret_cast<char*>(r), sizeof r)) + ext;
    out.h = ::CreateFileW(base::Widen(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out.h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (out.h == INVALID_HANDLE_VALUE) return winErr("create", tmp);

  base::Error err;
  std::string buf(65536, '\0');
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.h, buf.data(), DWORD(buf.size()), &n, nullptr)) {
      err = winErr("read", src);
      break;
    }
    if (n == 0) break;
    DWORD w = 0;
    if (!::WriteFile(out.h, buf.data(), n, &w, nullptr) || w != n) {
      err = winErr("write", tmp);
      break;
    }
  }
  if (!err && !::FlushFileBuffers(out.h)) err = winErr("flush", tmp);
  if (!out.close() && !err) err = winErr("close", tmp);
  if (!err && !::MoveFileExW(base::Widen(tmp).c_str(), base::Widen(dst).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    err = winErr("rename", tmp);
  if (err) ::DeleteFileW(base::Widen(tmp).c_str());
  return err;
}

}  // namespace vantoric
