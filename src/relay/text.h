// relay_text.h: small helpers for what the relay shows and keeps of a machine's answers: error
// texts made fit for a phone's one-line display, and output sinks with a cap.
#pragma once

#include <cstddef>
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

}  // namespace vantoric
