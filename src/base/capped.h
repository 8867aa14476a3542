// capped.h: small helpers for what the relay shows and keeps of a machine's answers: error
// texts made fit for a phone's one-line display, and output sinks with a cap.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace vantoric {

// Runs of white space become one space, leading and trailing ones go, and the text is cut to
// at most 200 bytes (never inside a UTF-8 character).
std::string oneLine(std::string_view text);

// Keeps the first max bytes written to it and drops the rest, noting in over that it did.
// A write always reports all of its bytes as taken, so a writer is never stalled by the cap.
struct capBuf {
  size_t max = 0;
  std::string data;
  bool over = false;

  size_t write(const char* p, size_t n);
};

// A capBuf behind a mutex, for a sink that another thread writes while its owner reads.
struct lockedBuf {
  explicit lockedBuf(size_t max) { b.max = max; }
  size_t write(const char* p, size_t n) {
    std::lock_guard lk(mu);
    return b.write(p, n);
  }
  std::string bytes() {
    std::lock_guard lk(mu);
    return b.data;
  }

 private:
  std::mutex mu;  // guards b
  capBuf b;
};

}  // namespace vantoric
