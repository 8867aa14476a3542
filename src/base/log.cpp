#include "base/log.h"

#include <unistd.h>

#include <cerrno>

namespace vantoric::base {

LogFunc NewLogger(WriteFunc w) {
  auto mu = std::make_shared<std::mutex>();
  return LogFunc([w = std::move(w), mu](const std::string& line) {
    std::string text = "relay: " + line + "\n";
    std::lock_guard lk(*mu);
    w(text);
  });
}

void LogLimiter::Log(const LogFunc& logf, const std::string& kind, const std::string& line) {
  int64_t held = 0;
  {
    std::lock_guard lk(mu_);
    kindState& k = kinds_[kind];
    MonoTime t = mono();
    if (k.written && t - k.last < every) {
      k.held++;
      return;
    }
    k.written = true;
    k.last = t;
    held = k.held;
    k.held = 0;
  }
  if (held == 0) {
    logf("%s", line);
  } else {
    logf("%s (and %d more since the last line of this kind)", line, held);
  }
}

WriteFunc FDWriter(int fd) {
  return [fd](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
}

WriteFunc Discard() {
  return [](std::string_view) {};
}

}  // namespace vantoric::base
