// changes_windows.cpp: no change watch on Windows yet; the reader looks at the file each time.
#include "relay/store/changes.h"

namespace vantoric {

std::unique_ptr<fileChanges> watchFile(const std::string&, const std::string&) { return nullptr; }

}  // namespace vantoric
