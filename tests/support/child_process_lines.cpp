// child_process_lines.cpp: ChildProcess's output taken a line at a time, the same on both
// systems over each one's readSome.
#include <utility>

#include "support/child_process.h"

namespace vantoric::testing {

std::string ChildProcess::line(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::exchange(buf_, {});
    char tmp[512];
    // At most a second a wait, so the deadline is looked at again.
    int k = readSome(tmp, sizeof tmp, std::min(left, std::chrono::milliseconds(1000)));
    if (k == 0) return std::exchange(buf_, {});
    if (k > 0) buf_.append(tmp, static_cast<size_t>(k));
  }
}

}  // namespace vantoric::testing
