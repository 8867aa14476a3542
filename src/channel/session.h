// session.h: length-prefixed frames and the encrypted session a handshake yields.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "channel/crypto.h"

namespace vantoric::channel {

// Largest frame payload.
constexpr size_t MaxFrame = 1 << 20;

extern const base::Error ErrFrameLength;       // "frame length is 0 or above 1 MiB"
extern const base::Error ErrCounterExhausted;  // "counter exhausted"
extern const base::Error ErrFrameOpen;         // "a frame did not open"

// A frame on the wire:
//   bytes 0..3   payload length N, unsigned 32-bit big-endian, 1 <= N <= MaxFrame
//   bytes 4..    N bytes of payload
// WriteFrame refuses an empty or too long payload and writes header and payload in one write.
base::Error WriteFrame(base::Stream& w, std::string_view payload);
// Reads one whole frame. A bad length is refused before any payload is read; the stream
// ending inside a frame gives ErrUnexpectedEOF, before any byte ErrEOF.
base::Result<std::string> ReadFrame(base::Stream& r);

// The 12-byte AES-GCM nonce for counter n: 4 zero bytes, then n big-endian.
std::string CounterNonce(uint64_t n);

// One encrypted connection with a phone after the handshake. Send is safe from any number
// of tasks; Recv belongs to one reader. Closing the stream from elsewhere ends a blocked Recv.
class Session {
 public:
  // sealKey seals this side's frames; openKey opens the peer's. Both 32 bytes.
  Session(std::shared_ptr<base::Stream> conn, std::string peer, std::string th2,
          std::string_view sealKey, std::string_view openKey);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Seals, counts and writes plaintext as one frame, all under the send lock so frames leave
  // in counter order. The counter advances even when the write fails. A plaintext longer
  // than MaxFrame minus the tag fails with ErrFrameLength.
  base::Error Send(std::string_view plaintext);
  // The next frame's plaintext. A bad frame length, an exhausted counter or a frame that does
  // not open closes the stream.
  base::Result<std::string> Recv();
  void Close() { conn_->Close(); }

  const std::shared_ptr<base::Stream>& Conn() const { return conn_; }
  // The peer's long-lived public key (65 bytes).
  std::string Peer() const { return peer_; }
  // The transcript hash the pairing proofs are bound to (32 bytes).
  const std::string& TH2() const { return th2_; }

 private:
  friend struct sessionTestAccess;
  std::shared_ptr<base::Stream> conn_;
  const std::string peer_, th2_;

  // n bytes for Recv: first those an earlier read brought, then from the stream; *took
  // counts the bytes taken, for telling the end of the stream from its end inside a frame.
  base::Error take(uint8_t* dst, size_t n, size_t* took);

  std::mutex
      sendMu_;  // guards send_, sendN_ and the order of frames on conn_; held across the write
  GCM send_;
  uint64_t sendN_ = 0;

  // The one reader's. A read asks for up to readAhead bytes, so a small frame's header and
  // payload come in one call; what it brings past the frame waits in rbuf_.
  GCM recv_;
  uint64_t recvN_ = 0;
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
};

}  // namespace vantoric::channel
