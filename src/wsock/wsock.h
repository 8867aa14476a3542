// wsock.h: a small WebSocket client (RFC 6455): dials ws and wss addresses, checks the upgrade
// strictly and then reads and writes whole messages over unfragmented, masked frames. It
// answers pings, can ping while idle and closes with the right codes. No extensions, no
// subprotocols.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/task.h"
#include "base/time.h"
#include "base/timed_mutex.h"
#include "wsock/codec.h"

namespace vantoric::wsock {

// The upgrade was answered with another HTTP status than 101.
struct StatusError {
  int Code = 0;
  std::string text() const;  // "websocket upgrade refused: HTTP %d"
};

// The peer closed the connection with Code (1000 when its close frame carried none).
struct CloseError {
  int Code = 0;
  std::string text() const;  // "websocket closed by the peer (code %d)"
};

// ReadMessageBy's answer when no frame had begun by its time; the connection goes on as if
// the read had not been made.
extern const base::Error ErrWaitOver;  // "no websocket message within the wait"

// Compared by identity (Error::Is). Reading closes the connection with 1009, 1002 and 1003
// respectively when it meets them. Protocol errors wrap ErrProtocol with a detail.
extern const base::Error ErrTooBig;          // "websocket message is too big"
extern const base::Error ErrProtocol;        // "websocket protocol error"
extern const base::Error ErrTextNotAllowed;  // "websocket text message where only binary..."

// How a wss connection checks the server. Empty fields mean the system's default.
struct TLSConfig {
  // Sent as SNI and checked against the certificate; empty: the address's host.
  std::string serverName{};
  // A PEM file of trusted roots instead of the system's.
  std::string rootsFile{};
  // When set, alone decides whether the server's certificate is accepted. It gets OpenSSL's
  // store context already holding the peer's chain, the roots and the expected name, so it
  // may run X509_verify_cert itself and fall back to, say, a pinned fingerprint. Runs on the
  // dialling thread during the handshake.
  std::function<bool(X509_STORE_CTX*)> verifyCert{};
};

// Dial's settings; zero values choose the defaults.
struct Options {
  TLSConfig tls{};
  Header header{};                    // extra request headers
  int64_t max = 0;                    // largest message read; 0: 1 MiB
  base::Duration idle{};              // above zero: the longest wait for each incoming frame
  base::Duration ping{};              // above zero: ping after this long with nothing written
  base::Duration handshakeTimeout{};  // connect, TLS and upgrade; 0: 10 s
  base::Duration writeTimeout{};      // per frame written; 0: 10 s
  // Closing waits this long for a writer to finish its frame, and as long again for the
  // peer's close; 0: 1 s.
  base::Duration closeTimeout{};
  // The keep-alive's monotonic clock and wait (false: stopped first). Empty: the system's.
  // Deadlines on the connection always use the real monotonic clock, since the network layer
  // measures with it.
  std::function<base::MonoTime()> now{};
  std::function<bool(std::stop_token, base::Duration)> sleep{};
};

struct Message {
  bool text = false;
  std::vector<uint8_t> data;
};

// An open WebSocket. Reading is for one thread at a time; writing and Close may come from any
// number of threads. Destroying a Conn closes it (code 1000) and ends its keep-alive.
//
// Closing, whoever starts it, sends the close frame after the frame being written (waiting for
// it at most closeTimeout), ends this side's sending and waits at most closeTimeout again for
// the peer's close before the connection goes. Reads during and after closing still get the
// messages that came before the peer's close (up to max bytes of them), then base::ErrClosed.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next complete binary message; a text message fails with ErrTextNotAllowed.
  base::Result<std::vector<uint8_t>> ReadMessage();
  // ReadMessage, giving up with ErrWaitOver once t passes while no frame has begun (zero: never
  // gives up). So several threads can take turns at reading, each for as long as it may wait.
  // The idle limit runs on across such reads.
  base::Result<std::vector<uint8_t>> ReadMessageBy(base::MonoTime t);
  // The next complete message of either kind.
  base::Result<Message> ReadAny();
  // One message each, in a single frame and a single write.
  base::Error WriteMessage(std::span<const uint8_t> p);
  base::Error WriteText(std::string_view s);
  // A ping with an empty payload.
  base::Error Ping();
  // Closes with code 1000, taking at most twice closeTimeout. Always answers no error.
  base::Error Close();
  // Reads fail with base::ErrTimeout once t passes, however often frames come; zero takes the
  // limit away. Applies from the next frame read; on the real monotonic clock.
  void SetReadDeadline(base::MonoTime t);

 private:
  class bufReader {
   public:
    explicit bufReader(base::Stream& s) : s_(s) {}
    std::span<const uint8_t> buffered() const { return {buf_.data() + start_, end_ - start_}; }
    void consume(size_t n) { start_ += n; }
    // Reads once more from the stream, at most 4096 bytes, keeping what is buffered.
    base::Error fill();
    // Exactly n bytes, from the buffer first.
    base::Error readFull(uint8_t* p, size_t n);

   private:
    base::Stream& s_;
    std::vector<uint8_t> buf_;
    size_t start_ = 0, end_ = 0;
  };
  struct frame {
    bool fin = false;
    int opcode = 0;
    std::vector<uint8_t> payload;
  };

  Conn(std::shared_ptr<base::Stream> c, const Options& opt);
  friend base::Result<std::unique_ptr<Conn>> Dial(std::stop_token, std::string_view,
                                                  const Options&);

  base::Error upgrade(const Address& a, const Header& extra);
  base::Result<Message> read(bool textAllowed, base::MonoTime giveUp = {});
  // giveUp: ErrWaitOver when it passes before the frame's header is in.
  base::Result<frame> readFrame(int64_t limit, base::MonoTime giveUp = {});
  // The idle limit from waitingSince, cut short by SetReadDeadline's; caller holds rmu.
  base::MonoTime frameDeadline() const;
  base::Error write(int opcode, std::span<const uint8_t> payload);
  base::Error writeLocked(int opcode, std::span<const uint8_t> payload, base::Duration timeout);
  // reading: called by the reader inside read, which holds rmu.
  void closeWith(int code, bool reading);
  void awaitPeerClose(bool reading);
  base::Error fail(base::Error err);
  void keepAlive(std::stop_token stop, base::Duration interval);
  int64_t nowNanos() const;

  std::shared_ptr<base::Stream> c;  // the TCP or TLS connection
  bufReader br;                     // read the upgrade answer too, so nothing behind it is lost
  int64_t max;
  base::Duration idle;
  base::Duration wtime;
  base::Duration closeWait;
  std::atomic<base::MonoTime> readBy{};  // SetReadDeadline's; zero: none
  // Lock order: rmu, then wmu.
  base::TimedMutex rmu;      // held by a read, and by closing while it reads the peer's close
  bool peerDone = false;     // guarded by rmu: the peer's close frame or its end was read
  std::deque<Message> kept;  // guarded by rmu: what came while closing, for the reads to come
  base::MonoTime waitingSince{};  // guarded by rmu: since when a frame is awaited; zero: none
  int64_t keptBytes = 0;     // guarded by rmu
  base::TimedMutex wmu;      // serialises writers; held across each frame's write
  bool closeSent = false;    // guarded by wmu
  std::atomic<int64_t> lastSent{0};  // the monotonic clock's nanoseconds at the last write
  std::stop_source done;             // stopped when closing; ends keepAlive
  std::atomic<bool> closing{false};  // closeWith has begun; no new frames are started
  std::mutex closedMu;               // guards closed; taken alone
  std::condition_variable closedCv;
  bool closed = false;  // closeWith has finished
  std::function<base::MonoTime()> now;
  std::function<bool(std::stop_token, base::Duration)> sleep;
  base::TaskGroup ka{{}, done.get_token()};  // the keep-alive task, when there is one
};

// Connects to a ws or wss address and upgrades. ctx cancels the attempt. The keep-alive task
// starts when opt.ping is above zero.
base::Result<std::unique_ptr<Conn>> Dial(std::stop_token ctx, std::string_view addr,
                                         const Options& opt = {});

}  // namespace vantoric::wsock
