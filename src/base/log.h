// log.h: the one log function of a process, handed to every component as its logf field.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"

namespace vantoric::base {

// Called with a formatted line (no prefix, no line break). Empty means "not set": a component
// whose logf was left empty throws on its first log line, which a test notices at once.
class LogFunc {
 public:
  LogFunc() = default;
  LogFunc(std::function<void(const std::string&)> out) : out_(std::move(out)) {}
  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    out_(Sprintf(format, args...));
  }
  explicit operator bool() const { return bool(out_); }

 private:
  std::function<void(const std::string&)> out_;
};

// A writer of bytes, such as standard error or a test's buffer.
using WriteFunc = std::function<void(std::string_view)>;

// Writes "relay: ", the line and a line break as one write under a lock; no time stamps.
LogFunc NewLogger(WriteFunc w);
// A writer on a file descriptor (standard output 1, standard error 2).
WriteFunc FDWriter(int fd);
// A writer that drops everything.
WriteFunc Discard();

}  // namespace vantoric::base
