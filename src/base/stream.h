// stream.h: a byte stream with deadlines, the one shape the server, the link and the tests
// share. Implemented by TCP connections (net.h) and by an in-memory pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace vantoric::base {

// Reads past a deadline fail with ErrTimeout; any use after Close fails with ErrClosed; a read
// at the end of the stream gives ErrEOF.
extern const Error ErrTimeout;
extern const Error ErrClosed;
extern const Error ErrEOF;
// ReadFull's error when the stream ends part way through.
extern const Error ErrUnexpectedEOF;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte and at most n; blocks until then, the deadline, EOF or Close.
  virtual Result<size_t> Read(uint8_t* p, size_t n) = 0;
  // Writes all n bytes or fails.
  virtual Error Write(const uint8_t* p, size_t n) = 0;
  // Safe from any thread and more than once; wakes blocked reads and writes, which then fail
  // with ErrClosed. Nothing a caller could act on can go wrong, so nothing is returned.
  virtual void Close() = 0;
  // Ends the sending direction: the peer reads the end of the stream once what was written
  // reaches it, while reading here goes on. Safe from any thread, but not during a Write.
  // Streams that have no half-close ignore it.
  virtual void CloseWrite() {}
  // Deadlines are on the monotonic clock, so a step of the wall clock neither fires nor
  // stretches them. A zero MonoTime means no deadline. Safe from any thread; applies to calls
  // already waiting.
  virtual void SetReadDeadline(MonoTime t) = 0;
  virtual void SetWriteDeadline(MonoTime t) = 0;
  // The peer's address as "host:port", or a description for in-memory streams.
  virtual std::string RemoteAddr() const = 0;

  Error Write(std::string_view s) {
    return Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  void SetDeadline(MonoTime t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
};

// Reads exactly n bytes: ErrEOF when nothing came, ErrUnexpectedEOF when part did.
Error ReadFull(Stream& s, uint8_t* p, size_t n);

// Two connected in-memory ends: what one writes the other reads. A write returns once the
// reader has taken all of it (no buffering), like a wire with no slack.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> Pipe(std::string leftAddr = "pipe",
                                                                 std::string rightAddr = "pipe");

}  // namespace vantoric::base
