// changes.h: whether a file of a directory may have changed, told by the system's file events,
// so that a reader that asks often need not look at the file itself every time.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vantoric {

// A watch of one file name in one directory, for changes by any process.
class fileChanges {
 public:
  virtual ~fileChanges() = default;
  // True when the file may have been written, replaced, moved or removed since the previous
  // call (or since the watch began), and from then on whenever the watch no longer works. A
  // change that ended before the call is always seen. One caller at a time.
  virtual bool changed() = 0;
};

// Starts a watch of name in dir; nullptr when the system cannot watch it, and the caller then
// looks at the file each time.
using watchFileFunc =
    std::function<std::unique_ptr<fileChanges>(const std::string& dir, const std::string& name)>;
std::unique_ptr<fileChanges> watchFile(const std::string& dir, const std::string& name);

}  // namespace vantoric
