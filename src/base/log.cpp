// log.cpp: the one log function of a process, handed to every component as its logf field.
#include "base/log.h"

namespace vantoric::base {

LogFunc NewLogger(WriteFunc w) {
  auto mu = std::make_shared<std::mutex>();
  bool journal = StderrIsJournal();
  return LogFunc::WithPriority(
      [w = std::move(w), mu, journal](LogPriority p, const std::string& line) {
        std::string text = "relay: " + line + "\n";
        if (journal && p != LogPriority::info)
          text = "<" + std::to_string(static_cast<int>(p)) + ">" + text;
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
  // What a stranger can cause is a refusal or a failure on the relay's side of it.
  if (held == 0) {
    logf.At(LogPriority::warning, "%s", line);
  } else {
    logf.At(LogPriority::warning, "%s (and %d more since the last line of this kind)", line, held);
  }
}

WriteFunc Discard() {
  return [](std::string_view) {};
}

}  // namespace vantoric::base
