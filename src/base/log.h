// log.h: the one log function of a process, handed to every component as its logf field.
#pragma once

#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/time.h"

namespace vantoric::base {

// How much a line matters, as syslog and the journal number it: a failure the relay works
// on past, a failure that loses something, anything else.
enum class LogPriority { error = 3, warning = 4, info = 6 };

// The priority of the lines of a log format: the formats of lines that report failures are
// listed in log_priority.cpp; every other format is info.
LogPriority FormatPriority(std::string_view format);

// Called with a formatted line (no prefix, no line break). Empty means "not set": a component
// whose logf was left empty throws on its first log line, which a test notices at once.
class LogFunc {
 public:
  using PriorityOut = std::function<void(LogPriority, const std::string&)>;
  LogFunc() = default;
  LogFunc(std::function<void(const std::string&)> out) : out_(std::move(out)) {}
  // A log function that is also told each line's priority.
  static LogFunc WithPriority(PriorityOut out) {
    LogFunc f;
    f.prio_ = std::make_shared<PriorityOut>(out);
    f.out_ = [out](const std::string& line) { out(LogPriority::info, line); };
    return f;
  }
  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    if (prio_)
      (*prio_)(FormatPriority(format), Sprintf(format, args...));
    else
      out_(Sprintf(format, args...));
  }
  // A line of the given priority whatever its format says.
  template <class... A>
  void At(LogPriority p, std::string_view format, const A&... args) const {
    if (prio_)
      (*prio_)(p, Sprintf(format, args...));
    else
      out_(Sprintf(format, args...));
  }
  explicit operator bool() const { return bool(out_); }

 private:
  std::function<void(const std::string&)> out_;
  std::shared_ptr<PriorityOut> prio_;
};

// Lines about events that anyone can cause (failed handshakes, refused connections, wrong
// logins): a flood of them would bury the lines that matter and, under journald's rate limit,
// push them out. Per kind, the first line is written at once; after that at most one line per
// period, the latest one, followed by how many of its kind were held back before it. Safe from
// any thread; the log function is called without the limiter's lock.
class LogLimiter {
 public:
  Duration every = 10 * Second;
  std::function<MonoTime()> mono = MonoNow;

  // Writes line through logf now, or counts it towards the next line of its kind.
  void Log(const LogFunc& logf, const std::string& kind, const std::string& line);

 private:
  struct kindState {
    MonoTime last{};
    bool written = false;
    int64_t held = 0;
  };
  std::mutex mu_;
  std::map<std::string, kindState> kinds_;
};

// A writer of bytes, such as standard error or a test's buffer.
using WriteFunc = std::function<void(std::string_view)>;

// Writes "relay: ", the line and a line break as one write under a lock; no time stamps.
// When standard error is the journal's stream (JOURNAL_STREAM names it, as systemd sets it),
// warnings and errors start with the journal's "<4>" or "<3>" before "relay: ".
LogFunc NewLogger(WriteFunc w);
// Whether standard error is the stream JOURNAL_STREAM names.
bool StderrIsJournal();
// A writer on a file descriptor (standard output 1, standard error 2).
WriteFunc FDWriter(int fd);
// A writer that drops everything.
WriteFunc Discard();

}  // namespace vantoric::base
