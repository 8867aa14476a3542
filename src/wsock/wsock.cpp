// wsock.cpp: a small WebSocket client (RFC 6455): dials ws and wss addresses, checks the upgrade
// strictly and then reads and writes whole messages over unfragmented, masked frames.
#include "wsock/wsock.h"

#include <openssl/rand.h>

#include <cstring>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/net.h"
#include "wsock/tls.h"

namespace vantoric::wsock {

const base::Error ErrTooBig = base::Error::New("websocket message is too big");
const base::Error ErrProtocol = base::Error::New("websocket protocol error");
const base::Error ErrWaitOver = base::Error::New("no websocket message within the wait");
const base::Error ErrTextNotAllowed =
    base::Error::New("websocket text message where only binary is allowed");

std::string StatusError::text() const {
  return base::Sprintf("websocket upgrade refused: HTTP %d", Code);
}

std::string CloseError::text() const {
  return base::Sprintf("websocket closed by the peer (code %d)", Code);
}

namespace {

constexpr int64_t defaultMax = 1 << 20;
constexpr base::Duration defaultTimeout = 10 * base::Second;
constexpr size_t readChunk = 4096;

}  // namespace

// Moves unread bytes to the front only when the tail lacks room for a chunk. With 8192 bytes held,
// start_ 100 and end_ 6000, 2192 are free, so 5900 bytes move down and the buffer grows to 9996.
// Spans from buffered() are invalid afterwards.
base::Error Conn::bufReader::fill() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0 && buf_.size() - end_ < readChunk) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() < end_ + readChunk) buf_.resize(end_ + readChunk);
  auto [k, err] = s_.Read(buf_.data() + end_, readChunk);
  if (err) return err;
  end_ += k;
  return {};
}

// Whatever the buffer lacks is read straight into p, bypassing buf_. An end of stream after some
// bytes came from the buffer is a cut-off payload, hence ErrUnexpectedEOF.
base::Error Conn::bufReader::readFull(uint8_t* p, size_t n) {
  size_t got = std::min(n, end_ - start_);
  std::memcpy(p, buf_.data() + start_, got);
  start_ += got;
  if (got == n) return {};
  base::Error err = base::ReadFull(s_, p + got, n - got);
  if (err.Is(base::ErrEOF) && got > 0) return base::ErrUnexpectedEOF;
  return err;
}

Conn::Conn(std::shared_ptr<base::Stream> conn, const Options& opt)
    : c(std::move(conn)),
      br(*c),
      max(opt.max == 0 ? defaultMax : opt.max),
      idle(opt.idle),
      wtime(opt.writeTimeout > base::Duration::zero() ? opt.writeTimeout : defaultTimeout),
      closeWait(opt.closeTimeout > base::Duration::zero() ? opt.closeTimeout : base::Second),
      // Nothing may be written, not even a close frame, until the upgrade has succeeded.
      closeSent(true),
      now(opt.now ? opt.now : base::MonoNow),
      sleep(opt.sleep ? opt.sleep : base::SleepCtx) {
  lastSent.store(nowNanos());
}

Conn::~Conn() {
  closeWith(1000, false);
  ka.Wait();
}

int64_t Conn::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
}

base::Result<std::unique_ptr<Conn>> Dial(std::stop_token ctx, std::string_view addr,
                                         const Options& opt) {
  using R = base::Result<std::unique_ptr<Conn>>;
  auto [a, err] = parseAddress(addr);
  if (err) return R{nullptr, err};
  if (base::Error herr = checkHeader(opt.header)) return R{nullptr, herr};
  base::Duration hs =
      opt.handshakeTimeout > base::Duration::zero() ? opt.handshakeTimeout : defaultTimeout;
  // Fixed before connecting, so the phases share it: if connecting takes 3 s of 10 s, TLS and the
  // upgrade have 7 s left.
  base::MonoTime deadline = base::MonoNow() + hs;
  auto [tcp, derr] = base::DialTCP(a.dialAddr, hs, ctx);
  if (derr) return R{nullptr, derr};
  std::shared_ptr<base::Stream> raw = std::move(tcp);
  // The caller's context ends the handshake early by closing the connection under it.
  std::stop_callback cancel(ctx, [raw] { raw->Close(); });
  raw->SetDeadline(deadline);

  std::shared_ptr<base::Stream> c = raw;
  if (a.tls) {
    auto [t, terr] = clientTLS(raw, opt.tls, a.hostname);
    if (terr) {
      raw->Close();
      return R{nullptr, terr};
    }
    c = std::move(t);
  }
  std::unique_ptr<Conn> conn(new Conn(c, opt));
  if (base::Error uerr = conn->upgrade(a, opt.header)) {
    c->Close();
    return R{nullptr, uerr};
  }
  // Left in place, the handshake deadline would still cut off reads when idle is zero, since read
  // then sets none.
  c->SetDeadline(base::MonoTime{});
  {
    std::lock_guard lk(conn->wmu);
    // Must come before the keep-alive starts: a ping refused with ErrClosed would end that task
    // for good.
    conn->closeSent = false;
  }
  if (opt.ping > base::Duration::zero()) {
    Conn* p = conn.get();
    base::Duration interval = opt.ping;
    if (!conn->ka.Go("websocket keep-alive",
                     [p, interval](std::stop_token st) { p->keepAlive(st, interval); }))
      return R{nullptr, base::Error::New("websocket: the keep-alive task did not start")};
  }
  return R{std::move(conn), {}};
}

// Writes to the stream directly, because the request is plain HTTP and writeLocked still refuses
// everything at this stage.
base::Error Conn::upgrade(const Address& a, const Header& extra) {
  uint8_t nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1)
    return base::Error::New("websocket upgrade: no random source");
  std::string key = base::Base64Std(std::string_view(reinterpret_cast<char*>(nonce), 16));
  if (base::Error err = c->Write(buildUpgradeRequest(a, extra, key)))
    return base::Errorf("websocket upgrade: %w", err);
  for (;;) {
    auto b = br.buffered();
    AnswerParse p =
        parseAnswer(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (p.err) return p.err;
    if (p.consumed > 0) {
      // Whatever follows the head stays buffered: it is the first frames.
      br.consume(p.consumed);
      return checkAnswer(p.answer, key);
    }
    if (base::Error err = br.fill()) return base::Errorf("websocket upgrade: %w", err);
  }
}

base::Result<std::vector<uint8_t>> Conn::ReadMessage() {
  auto [m, err] = read(false);
  return {std::move(m.data), err};
}

base::Result<std::vector<uint8_t>> Conn::ReadMessageBy(base::MonoTime t) {
  auto [m, err] = read(false, t);
  return {std::move(m.data), err};
}

base::Result<Message> Conn::ReadAny() { return read(true); }

base::Error Conn::WriteMessage(std::span<const uint8_t> p) { return write(opBinary, p); }

base::Error Conn::WriteText(std::string_view s) {
  return write(opText, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

base::Error Conn::Ping() { return write(opPing, {}); }

base::Error Conn::Close() {
  closeWith(1000, false);
  return {};
}

void Conn::SetReadDeadline(base::MonoTime t) { readBy.store(t); }

base::Result<Conn::frame> Conn::readFrame(int64_t limit, base::MonoTime giveUp) {
  FrameHeader h;
  for (;;) {
    FrameParse fp = parseFrameHeader(br.buffered(), limit);
    if (fp.err) return {{}, fp.err};
    if (fp.complete) {
      br.consume(fp.h.size);
      h = fp.h;
      break;
    }
    if (base::Error err = br.fill()) {
      // A read that timed out took nothing, and what came of the header stays buffered.
      if (err.Is(base::ErrTimeout) && giveUp != base::MonoTime{}) {
        base::MonoTime d = frameDeadline(), t = base::MonoNow();
        if (t >= giveUp && (d == base::MonoTime{} || t < d)) return {{}, ErrWaitOver};
      }
      return {{}, err};
    }
  }
  if (giveUp != base::MonoTime{}) c->SetReadDeadline(frameDeadline());
  // h.length is within the limit or at most 125 here.
  frame f{h.fin, h.opcode, std::vector<uint8_t>(h.length)};
  if (h.length > 0) {
    if (base::Error err = br.readFull(f.payload.data(), f.payload.size())) return {{}, err};
  }
  return {std::move(f), {}};
}

base::MonoTime Conn::frameDeadline() const {
  base::MonoTime d = idle > base::Duration::zero() ? waitingSince + idle : base::MonoTime{};
  base::MonoTime by = readBy.load();
  if (by != base::MonoTime{} && (d == base::MonoTime{} || by < d)) d = by;
  return d;
}

base::Result<Message> Conn::read(bool textAllowed, base::MonoTime giveUp) {
  std::lock_guard lk(rmu);
  if (!kept.empty()) {
    Message k = std::move(kept.front());
    kept.pop_front();
    if (k.text && !textAllowed) return {{}, fail(ErrTextNotAllowed)};
    return {std::move(k), {}};
  }
  Message m;
  bool inMessage = false;
  for (;;) {
    // The idle limit for each frame, cut short by the caller's deadline. A message's later
    // frames are read to the end: what came of it would be lost.
    if (waitingSince == base::MonoTime{}) waitingSince = base::MonoNow();
    base::MonoTime d = frameDeadline();
    base::MonoTime soft = inMessage ? base::MonoTime{} : giveUp;
    c->SetReadDeadline(soft != base::MonoTime{} && (d == base::MonoTime{} || soft < d) ? soft : d);
    auto [f, err] = readFrame(max - static_cast<int64_t>(m.data.size()), soft);
    if (err.Is(ErrWaitOver)) return {{}, err};
    waitingSince = {};
    bool peerClose = !err && f.opcode == opClose;
    if (peerClose || err.Is(base::ErrEOF) || err.Is(base::ErrUnexpectedEOF)) peerDone = true;
    // Closing began elsewhere: what ends this read is that, whatever it looks like here.
    // Frames that came before still go to the caller.
    if (closing && (err || peerClose)) return {{}, base::ErrClosed};
    if (err) return {{}, fail(err)};
    switch (f.opcode) {
      case opContinuation:
      case opText:
      case opBinary: {
        if (f.opcode == opText && !textAllowed) return {{}, fail(ErrTextNotAllowed)};
        if ((f.opcode == opContinuation) != inMessage) {
          return {{}, fail(base::Errorf("%w: a data frame out of order", ErrProtocol))};
        }
        if (!inMessage) {
          inMessage = true;
          m.text = f.opcode == opText;
        }
        m.data.insert(m.data.end(), f.payload.begin(), f.payload.end());
        if (f.fin) return {std::move(m), {}};
        break;
      }
      case opClose: {
        int code = f.payload.size() >= 2 ? base::GetBE16(f.payload.data()) : 1000;
        size_t echo = std::min<size_t>(f.payload.size(), 2);
        // The peer asked to close: its echo is a courtesy the connection ends without.
        (void)write(opClose, {f.payload.data(), echo});
        closeWith(1000, true);
        return {{}, base::Error::Of(CloseError{code})};
      }
      case opPing:
        if (base::Error werr = write(opPong, f.payload)) return {{}, werr};
        break;
      case opPong:
        break;
      default:
        return {{}, fail(base::Errorf("%w: opcode %d", ErrProtocol, f.opcode))};
    }
  }
}

base::Error Conn::fail(base::Error err) {
  if (err.Is(ErrTooBig)) {
    closeWith(1009, true);
  } else if (err.Is(ErrTextNotAllowed)) {
    closeWith(1003, true);
  } else if (err.Is(ErrProtocol)) {
    closeWith(1002, true);
  }
  return err;
}

base::Error Conn::write(int opcode, std::span<const uint8_t> payload) {
  // Once closing has begun, writers queue no more frames in front of its close frame.
  if (closing) return base::ErrClosed;
  std::lock_guard lk(wmu);
  return writeLocked(opcode, payload, wtime);
}

// The caller must hold wmu.
base::Error Conn::writeLocked(int opcode, std::span<const uint8_t> payload,
                              base::Duration timeout) {
  if (closeSent) return base::ErrClosed;
  // Set before the write, so even a close frame that fails to go out bars later frames.
  if (opcode == opClose) closeSent = true;
  uint8_t key[4];
  if (RAND_bytes(key, sizeof key) != 1) return base::Error::New("websocket: no random source");
  std::vector<uint8_t> f = encodeFrame(opcode, payload, key);
  c->SetWriteDeadline(base::MonoNow() + timeout);
  base::Error err = c->Write(f.data(), f.size());
  // Taken after the write returns, whether or not it succeeded; keepAlive counts its interval from
  // here.
  lastSent.store(nowNanos());
  return err;
}

void Conn::closeWith(int code, bool reading) {
  if (closing.exchange(true)) {
    // The first closer finishes. The reader does not wait for it: that closer may be waiting
    // for the read to end.
    if (!reading) {
      std::unique_lock lk(closedMu);
      closedCv.wait(lk, [&] { return closed; });
    }
    return;
  }
  done.request_stop();
  bool sent = false;
  {
    // A writer in the middle of a frame gets closeWait to finish it, so that the close frame
    // goes out whole behind it. One stuck for longer loses the connection under it instead.
    std::unique_lock lk(wmu, closeWait);
    if (lk.owns_lock()) {
      if (!closeSent) {
        uint8_t p[2];
        base::PutBE(p, uint16_t(code), 2);
        sent = !writeLocked(opClose, p, closeWait);
      }
      c->CloseWrite();
    }
  }
  if (sent) awaitPeerClose(reading);
  c->Close();
  std::lock_guard lk(closedMu);
  closed = true;
  closedCv.notify_all();
}

// Waits, at most closeWait, for the peer's close frame or its end of the stream. The peer then
// has read the close frame before the connection goes: closed with bytes unread, the
// connection would be reset, which may cost the peer what it had not yet read. Closing from
// outside a read keeps the messages that came first (up to max bytes) for the reads still to
// come, so closing between two reads loses the reader nothing that a read going on would
// have got.
void Conn::awaitPeerClose(bool reading) {
  base::MonoTime until = base::MonoNow() + closeWait;
  std::unique_lock lk(rmu, std::defer_lock);
  // A read going on gets the peer's close itself and then ends.
  if (!reading && !lk.try_lock_until(until)) return;
  if (peerDone) return;
  c->SetReadDeadline(until);
  Message m;
  bool inMessage = false;
  for (;;) {
    auto [f, err] = readFrame(max - static_cast<int64_t>(m.data.size()));
    if (err || f.opcode == opClose) break;
    if (f.opcode > opBinary) continue;  // pings can no longer be answered
    if ((f.opcode == opContinuation) != inMessage) break;
    if (!inMessage) {
      inMessage = true;
      m.text = f.opcode == opText;
    }
    m.data.insert(m.data.end(), f.payload.begin(), f.payload.end());
    if (!f.fin) continue;
    if (!reading && keptBytes + static_cast<int64_t>(m.data.size()) <= max) {
      keptBytes += static_cast<int64_t>(m.data.size());
      kept.push_back(std::move(m));
    }
    m = {};
    inMessage = false;
  }
}

// Sleeps only for the rest of the interval, then looks again. With a 30 s interval and a write 12
// s ago it sleeps 18 s; if another write happened 5 s before it wakes, it sleeps 25 s more instead
// of pinging. A failed ping ends the task.
void Conn::keepAlive(std::stop_token stop, base::Duration interval) {
  for (;;) {
    base::Duration left = interval - base::Duration(nowNanos() - lastSent.load());
    if (left <= base::Duration::zero()) {
      if (Ping()) return;
      left = interval;
    }
    if (!sleep(stop, left)) return;
  }
}

}  // namespace vantoric::wsock
