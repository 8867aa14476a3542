// file.h: careful file writing, used for the key files and for every state file. A new file
// appears whole or not at all; a replaced file is swapped in one step. Linux side in
// file_linux.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// The same, but a final symbolic link is refused rather than followed, with an error naming
// the file: for files in a directory that a less trusted user may own.
Result<std::string> ReadFileNoFollow(const std::string& path);
bool IsNotExist(const Error& err);

// Opens path with flags plus O_NOFOLLOW and O_CLOEXEC (mode when creating). A final symbolic
// link gives "<path> is a symbolic link, which is not followed"; other failures name the call
// and the path.
Result<int> OpenNoFollow(const std::string& path, int flags, int mode = 0);

}  // namespace vantoric::base
