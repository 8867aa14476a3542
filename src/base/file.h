// file.h: careful file writing, used for the key files and for every state file. A new file
// appears whole or not at all; a replaced file is swapped in one step. Linux side in
// file_linux.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantoric::base {

// Writes a file that must not exist yet. Returns false without an error when path already
// exists; that file is left untouched. No temporary file is left behind in any case.
Result<bool> WriteFileNew(const std::string& path, std::string_view data, int mode);

// Writes or replaces path in one step (temporary file, flush, rename). Readers see either
// the old content or the new. No temporary file is left behind on failure.
Error WriteFileAtomic(const std::string& path, std::string_view data, int mode);

// What tells one version of a file from another without reading it: device and inode (a
// file replaced by WriteFileAtomic has a new one), size, and the modification and change
// times in nanoseconds. An edit in place that keeps the size within one tick of the file
// system's clock can go unseen; every writer here replaces the file.
struct FileStamp {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// One stat of path. A missing file gives an error for which IsNotExist is true.
Result<FileStamp> StatFile(const std::string& path);

// The whole file. A missing file gives an error for which IsNotExist is true.
Result<std::string> ReadFile(const std::string& path);
// The whole of a file in a directory that a less trusted user may own, so opened as
// OpenRegular does. A file of more than maxSize bytes gives "<path> is larger than <maxSize>"
// (for example "16 MiB") before anything is read.
Result<std::string> ReadFileNoFollow(const std::string& path, int64_t maxSize);
bool IsNotExist(const Error& err);

// Reads the open descriptor fd (a pipe, standard input) to its end, leaving it open. More than
// maxSize bytes (-1: no bound) give "<name> is larger than <maxSize>"; a failed read names the
// call and name.
Result<std::string> ReadToEnd(int fd, const std::string& name, int64_t maxSize = -1);
// Reads fd until n bytes or its end: fewer than n bytes only at the end of input.
Result<std::string> ReadUpTo(int fd, size_t n, const std::string& name);
// Writes all of data to the open descriptor fd: "write <name>: ..." when it fails.
Error WriteAll(int fd, std::string_view data, const std::string& name = "output");
// True for the error of creating a file that exists already.
bool IsExist(const Error& err);
// The system's reason alone ("No space left on device") in an error of these helpers, for a
// caller that words the rest itself; the whole text of any other error.
std::string ReasonOf(const Error& err);

// Opens path with flags plus O_NOFOLLOW and O_CLOEXEC (mode when creating). A final symbolic
// link gives "<path> is a symbolic link, which is not followed"; other failures name the call
// and the path.
Result<int> OpenNoFollow(const std::string& path, int flags, int mode = 0);
// OpenNoFollow that also does not block (a FIFO would hold open until a writer comes) and
// refuses anything but a regular file with "<path> is not a regular file". The descriptor is
// left in non-blocking mode, which a regular file ignores.
Result<int> OpenRegular(const std::string& path, int flags, int mode = 0);

// Renames from to to in one step, replacing what to names when the system allows it.
Error RenameFile(const std::string& from, const std::string& to);
// Removes a file. A missing file gives an error for which IsNotExist is true.
Error RemoveFile(const std::string& path);

// Creates dir and its missing parents, and makes dir itself reachable by its owner only (mode
// 0700; on Windows a protected access list for the user and the system), also when it exists.
// Errors: "mkdir <dir>: not a directory", "mkdir <dir>: ...", "chmod <dir>: ...".
Error MakePrivateDir(const std::string& dir);

// One entry of a directory; a symbolic link is reported as itself, not as what it names.
struct DirEntry {
  std::string name;
  bool isDir = false;
  bool stat = false;  // whether the entry's information could be read (isDir and mtime)
  std::chrono::system_clock::time_point mtime{};
};
// The entries of dir other than "." and "..", in the system's order. A missing dir gives an
// error for which IsNotExist is true; others are "open <dir>: ...".
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// The user's home directory ($HOME; %USERPROFILE% on Windows), empty when not known.
std::string HomeDir();
// Whether path is absolute on this system ("/x"; on Windows "C:\x", "C:/x" or "\\server\x").
bool IsAbsPath(std::string_view path);
// dir and name joined with the system's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// A regular file this process may run.
bool IsExecutableFile(const std::string& path);
// How a program is looked for on PATH: the list's separator (':'; ';' on Windows), and the file
// names a program called name may have in one of its directories (name itself; on Windows also
// name with each extension of %PATHEXT%, or .COM, .EXE, .BAT and .CMD when it is not set, first).
extern const char PathListSeparator;
std::vector<std::string> ProgramFileNames(const std::string& name);
// Asks the system to write every file system's pending data to disk.
void SyncAllFiles();

// A file made new and written in pieces (a download) before it is given its mode. Errors name
// the call and the path, e.g. "write <path>: No space left on device".
class NewFile {
 public:
  // Creates path for writing with mode 0600. A path that exists already gives an error for
  // which IsExist is true, and that file is left untouched.
  static Result<std::unique_ptr<NewFile>> Create(const std::string& path);
  // Closes the file if Finish has not.
  virtual ~NewFile() = default;
  // Writes all of data.
  virtual Error Write(std::string_view data) = 0;
  // Sets mode, flushes the file to disk and closes it, stopping at the first failure; the file
  // is closed in any case.
  virtual Error Finish(int mode) = 0;
  // The open file's system handle, for a platform file that works on it further.
  virtual int Handle() const = 0;
};

}  // namespace vantoric::base
