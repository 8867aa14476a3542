// session.cpp: length-prefixed frames and the encrypted session a handshake yields.
#include "channel/session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "base/bytes.h"

namespace vantoric::channel {

using base::Error;
using base::Result;

// Carries messages as frames, each a length followed by a payload: WriteFrame and ReadFrame in the
// clear, Session sealed with AES-GCM. Send and Recv each count their own frames, and the count is
// the nonce. It is not sent, so both ends must handle the same frames in the same order. Recv gets
// its bytes through take, which may read past the current frame and keep the rest for the next
// call, so nothing else may read the stream once a Session does.
const Error ErrFrameLength = Error::New("frame length is 0 or above 1 MiB");
const Error ErrCounterExhausted = Error::New("counter exhausted");
const Error ErrFrameOpen = Error::New("a frame did not open");

namespace {
// This value is refused as a nonce, so a counter cannot wrap to 0 and repeat a nonce under the
// same key.
constexpr uint64_t lastCounter = std::numeric_limits<uint64_t>::max();
}

Error WriteFrame(base::Stream& w, std::string_view payload) {
  if (payload.empty() || payload.size() > MaxFrame) return ErrFrameLength;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(4 + payload.size());
  base::PutBE(buf.get(), uint32_t(payload.size()), 4);
  std::memcpy(buf.get() + 4, payload.data(), payload.size());
  return w.Write(buf.get(), 4 + payload.size());
}

Result<std::string> ReadFrame(base::Stream& r) {
  uint8_t hdr[4];
  if (Error err = base::ReadFull(r, hdr, 4)) return {{}, err};
  uint32_t n = base::GetBE32(hdr);
  if (n == 0 || n > MaxFrame) return {{}, ErrFrameLength};
  std::string payload(n, '\0');
  Error err = base::ReadFull(r, reinterpret_cast<uint8_t*>(payload.data()), n);
  // The header has already arrived, so an end here cuts a frame short and must not look like an
  // orderly end.
  if (err.Is(base::ErrEOF)) err = base::ErrUnexpectedEOF;
  if (err) return {{}, err};
  return {std::move(payload), {}};
}

std::string CounterNonce(uint64_t n) {
  std::string nonce(12, '\0');
  base::PutBE(nonce.data() + 4, n, 8);
  return nonce;
}

namespace {
constexpr size_t readAhead = 4096;

// Same layout as CounterNonce, but into the caller's 12 bytes without building a string. For n =
// 258 that is ten zero bytes, then 1 and 2.
void counterNonce(uint64_t n, uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  base::PutBE(nonce + 4, n, 8);
}
}  // namespace

Session::Session(std::shared_ptr<base::Stream> conn, std::string peer, std::string th2,
                 std::string_view sealKey, std::string_view openKey)
    : conn_(std::move(conn)),
      peer_(std::move(peer)),
      th2_(std::move(th2)),
      send_(GCM::New(sealKey).value),
      recv_(GCM::New(openKey).value) {}

Error Session::Send(std::string_view plaintext) {
  std::lock_guard lk(sendMu_);
  if (sendN_ == lastCounter) return ErrCounterExhausted;
  const size_t n = plaintext.size(), len = n + GCM::TagSize;
  if (len > MaxFrame) {
    sendN_++;
    return ErrFrameLength;
  }
  // Sealed straight into the frame after its length, and written in one call.
  auto frame = std::make_unique_for_overwrite<uint8_t[]>(4 + len);
  base::PutBE(frame.get(), uint32_t(len), 4);
  uint8_t nonce[GCM::NonceSize];
  counterNonce(sendN_, nonce);
  send_.Seal(nonce, reinterpret_cast<const uint8_t*>(plaintext.data()), n, frame.get() + 4,
             frame.get() + 4 + n);
  // Counted before the write: after a failed write the next frame still gets a fresh nonce.
  sendN_++;
  return conn_->Write(frame.get(), 4 + len);
}

// With n = 0 it returns without touching the stream, which Recv relies on when a frame is only a
// tag.
Error Session::take(uint8_t* dst, size_t n, size_t* took) {
  for (;;) {
    const size_t have = std::min(n, rend_ - rpos_);
    if (have > 0) std::memcpy(dst, rbuf_.get() + rpos_, have);
    rpos_ += have;
    dst += have;
    n -= have;
    *took += have;
    if (n == 0) return {};
    // The buffer is empty now: a long run is read in place, a short one through the buffer.
    if (n >= readAhead) {
      auto [k, err] = conn_->Read(dst, n);
      if (err) return err;
      dst += k;
      n -= k;
      *took += k;
      if (n == 0) return {};
      continue;
    }
    if (!rbuf_) rbuf_ = std::make_unique_for_overwrite<uint8_t[]>(readAhead);
    // A waiting 100-byte frame can arrive here whole: the call for its 4-byte header reads 104
    // bytes, and the calls for ciphertext and tag are served from the buffer.
    auto [k, err] = conn_->Read(rbuf_.get(), readAhead);
    if (err) return err;
    rpos_ = 0;
    rend_ = k;
  }
}

Result<std::string> Session::Recv() {
  uint8_t hdr[4];
  size_t took = 0;
  if (Error err = take(hdr, 4, &took)) {
    // An end before the first header byte stays ErrEOF, the orderly end; after 1 to 3 bytes it is
    // a cut frame.
    if (err.Is(base::ErrEOF) && took > 0) err = base::ErrUnexpectedEOF;
    return {{}, err};
  }
  const uint32_t n = base::GetBE32(hdr);
  if (n == 0 || n > MaxFrame) {
    conn_->Close();
    return {{}, ErrFrameLength};
  }
  // The ciphertext goes straight into the string the plaintext is returned in and is opened in
  // place; a frame too short for a tag is read whole and then fails to open.
  const size_t clen = n >= GCM::TagSize ? n - GCM::TagSize : 0;
  std::string plain(clen, '\0');
  uint8_t tag[GCM::TagSize];
  auto* p = reinterpret_cast<uint8_t*>(plain.data());
  Error err = take(p, clen, &took);
  // n - clen is at most TagSize, so a short frame cannot overrun tag.
  if (!err) err = take(tag, n - clen, &took);
  if (err) {
    if (err.Is(base::ErrEOF)) err = base::ErrUnexpectedEOF;
    return {{}, err};
  }
  if (recvN_ == lastCounter) {
    conn_->Close();
    return {{}, ErrCounterExhausted};
  }
  uint8_t nonce[GCM::NonceSize];
  counterNonce(recvN_, nonce);
  // The length test comes first, so a partly filled tag never reaches Open. A dropped, repeated or
  // reordered frame fails here, because its nonce no longer matches recvN_.
  if (n < GCM::TagSize || !recv_.Open(nonce, p, clen, tag, p)) {
    conn_->Close();
    return {{}, ErrFrameOpen};
  }
  recvN_++;
  return {std::move(plain), {}};
}

}  // namespace vantoric::channel
