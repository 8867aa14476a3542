#include "channel/session.h"

#include <limits>

#include "base/bytes.h"

namespace vantoric::channel {

using base::Error;
using base::Result;

const Error ErrFrameLength = Error::New("frame length is 0 or above 1 MiB");
const Error ErrCounterExhausted = Error::New("counter exhausted");
const Error ErrFrameOpen = Error::New("a frame did not open");

namespace {
constexpr uint64_t lastCounter = std::numeric_limits<uint64_t>::max();
}

Error WriteFrame(base::Stream& w, std::string_view payload) {
  if (payload.empty() || payload.size() > MaxFrame) return ErrFrameLength;
  std::string buf(4 + payload.size(), '\0');
  uint32_t n = uint32_t(payload.size());
  base::PutBE(buf.data(), n, 4);
  buf.replace(4, payload.size(), payload);
  return w.Write(buf);
}

Result<std::string> ReadFrame(base::Stream& r) {
  uint8_t hdr[4];
  if (Error err = base::ReadFull(r, hdr, 4)) return {{}, err};
  uint32_t n = base::GetBE32(hdr);
  if (n == 0 || n > MaxFrame) return {{}, ErrFrameLength};
  std::string payload(n, '\0');
  Error err = base::ReadFull(r, reinterpret_cast<uint8_t*>(payload.data()), n);
  if (err.Is(base::ErrEOF)) err = base::ErrUnexpectedEOF;
  if (err) return {{}, err};
  return {std::move(payload), {}};
}

std::string CounterNonce(uint64_t n) {
  std::string nonce(12, '\0');
  base::PutBE(nonce.data() + 4, n, 8);
  return nonce;
}

Session::Session(std::shared_ptr<base::Stream> conn, std::string peer, std::string th2,
                 std::string_view sealKey, std::string_view openKey)
    : conn_(std::move(conn)),
      peer_(std::move(peer)),
      th2_(std::move(th2)),
      sendAEAD_(AEAD::New(sealKey).value),
      recvAEAD_(AEAD::New(openKey).value) {}

Error Session::Send(std::string_view plaintext) {
  std::lock_guard lk(sendMu_);
  if (sendN_ == lastCounter) return ErrCounterExhausted;
  std::string sealed = sendAEAD_.Seal(CounterNonce(sendN_), plaintext);
  sendN_++;
  return WriteFrame(*conn_, sealed);
}

Result<std::string> Session::Recv() {
  auto [frame, err] = ReadFrame(*conn_);
  if (err) {
    if (err.Is(ErrFrameLength)) conn_->Close();
    return {{}, err};
  }
  if (recvN_ == lastCounter) {
    conn_->Close();
    return {{}, ErrCounterExhausted};
  }
  auto [plain, oerr] = recvAEAD_.Open(CounterNonce(recvN_), frame);
  if (oerr) {
    conn_->Close();
    return {{}, ErrFrameOpen};
  }
  recvN_++;
  return {std::move(plain), {}};
}

}  // namespace vantoric::channel
