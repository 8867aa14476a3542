// stream.cpp: a byte stream with deadlines, the one shape the server, the link and the tests share.
#include "base/stream.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace vantoric::base {

const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrClosed = Error::New("use of closed connection");
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

Error ReadFull(Stream& s, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto [k, err] = s.Read(p + got, n - got);
    if (err) {
      if (err.Is(ErrEOF) && got > 0) return ErrUnexpectedEOF;
      return err;
    }
    got += k;
  }
  return {};
}

namespace {

// One direction of a pipe: a writer offers its bytes and waits until readers took them.
struct half {
  std::mutex mu;
  std::condition_variable_any cv;
  const uint8_t* data = nullptr;  // bytes on offer, owned by the blocked writer
  size_t len = 0;
  bool writerClosed = false;  // the writing end closed: reads see EOF
  bool readerClosed = false;  // the reading end closed: writes fail
  MonoTime readDeadline{}, writeDeadline{};
};

struct pipeShared {
  half ab, ba;  // left writes ab, right writes ba
};

class pipeEnd : public Stream {
 public:
  pipeEnd(std::shared_ptr<pipeShared> sh, bool left, std::string addr)
      : sh_(std::move(sh)), in_(left ? sh_->ba : sh_->ab), out_(left ? sh_->ab : sh_->ba),
        addr_(std::move(addr)) {}
  ~pipeEnd() override { Close(); }

  Result<size_t> Read(uint8_t* p, size_t n) override {
    std::unique_lock lk(in_.mu);
    for (;;) {
      if (in_.readerClosed) return {0, ErrClosed};
      if (in_.len > 0) break;
      if (in_.writerClosed) return {0, ErrEOF};
      if (!waitUntil(in_, lk, in_.readDeadline)) return {0, ErrTimeout};
    }
    size_t k = std::min(n, in_.len);
    std::memcpy(p, in_.data, k);
    in_.data += k;
    in_.len -= k;
    in_.cv.notify_all();
    return {k, {}};
  }

  Error Write(const uint8_t* p, size_t n) override {
    std::unique_lock lk(out_.mu);
    // Wait for our turn: another writer's bytes may still be on offer.
    for (;;) {
      if (out_.writerClosed) return ErrClosed;
      if (out_.readerClosed) return Error::New("io: read/write on closed pipe");
      if (out_.len == 0) break;
      if (!waitUntil(out_, lk, out_.writeDeadline)) return ErrTimeout;
    }
    if (n == 0) return {};
    out_.data = p;
    out_.len = n;
    out_.cv.notify_all();
    for (;;) {
      if (out_.len == 0) return {};
      Error fail;
      if (out_.writerClosed) fail = ErrClosed;
      else if (out_.readerClosed) fail = Error::New("io: read/write on closed pipe");
      else if (!waitUntil(out_, lk, out_.writeDeadline)) fail = ErrTimeout;
      if (fail) {
        // Take back what the reader has not consumed; the bytes belong to this call.
        out_.data = nullptr;
        out_.len = 0;
        out_.cv.notify_all();
        return fail;
      }
    }
  }

  void Close() override {
    for (half* h : {&in_, &out_}) {
      std::lock_guard lk(h->mu);
      if (h == &in_) h->readerClosed = true;
      else h->writerClosed = true;
      h->cv.notify_all();
    }
  }

  void SetReadDeadline(MonoTime t) override {
    std::lock_guard lk(in_.mu);
    in_.readDeadline = t;
    in_.cv.notify_all();
  }
  void SetWriteDeadline(MonoTime t) override {
    std::lock_guard lk(out_.mu);
    out_.writeDeadline = t;
    out_.cv.notify_all();
  }
  std::string RemoteAddr() const override { return addr_; }

 private:
  // Waits for a change; false when the deadline passed. deadline is the field itself, so a
  // deadline changed meanwhile, or taken away, is what counts on waking; wait_until gets a
  // copy, as it reads its time point after letting go of lk.
  static bool waitUntil(half& h, std::unique_lock<std::mutex>& lk, const MonoTime& deadline) {
    if (deadline == MonoTime{}) {
      h.cv.wait(lk);
      return true;
    }
    if (MonoNow() >= deadline) return false;
    h.cv.wait_until(lk, MonoTime(deadline));
    return deadline == MonoTime{} || MonoNow() < deadline;
  }

  std::shared_ptr<pipeShared> sh_;
  half& in_;
  half& out_;
  std::string addr_;
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> Pipe(std::string leftAddr,
                                                                 std::string rightAddr) {
  auto sh = std::make_shared<pipeShared>();
  // Each end reports the other's address as its remote.
  return {std::make_unique<pipeEnd>(sh, true, std::move(rightAddr)),
          std::make_unique<pipeEnd>(sh, false, std::move(leftAddr))};
}

}  // namespace vantoric::base
