// signals.h: a stop token that ends when the process gets one of some signals.
#pragma once

#include <initializer_list>
#include <memory>
#include <stop_token>

namespace vantoric {

// While it lives, the given signals (SIGINT, SIGTERM, SIGHUP, ...) no longer end the process;
// the first one requests stop on token(). Make it before starting other threads, which then
// inherit the blocked signals. Destroying it restores the signal mask.
// SIGHUP, a terminal hanging up; 0 where the system has none (Windows), which no signal matches.
extern const int sigHangUp;

class signalStop {
 public:
  explicit signalStop(std::initializer_list<int> sigs);
  ~signalStop();
  signalStop(const signalStop&) = delete;
  signalStop& operator=(const signalStop&) = delete;

  std::stop_token token() const;
  // The signal that arrived, or 0.
  int received() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace vantoric
