// conn_test.cpp: the client against a scripted raw-TCP server that sends what a well-behaved server
// never would, and records every frame the client sends back.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "base/net.h"
#include "wsock/wsock.h"

namespace vantoric::wsock {
namespace {

using namespace std::chrono_literals;

// The accept value computed here from the RFC, apart from the client's code.
std::string acceptFor(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), sum, &n, EVP_sha1(), nullptr);
  // A SHA-1 sum has 20 bytes, which become 28 characters of base64 and a closing NUL; the count
  // returned in k leaves the NUL out.
  unsigned char out[64];
  int k = EVP_EncodeBlock(out, sum, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), k);
}

// It has the shape of a script, so tests that need nothing but a completed handshake hand it to
// scriptedServer as it is.
std::string goodHead(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         acceptFor(key) + "\r\n\r\n";
}

// A frame as the server writes it: byte0, then the length in its shortest form, unmasked.
std::string serverFrame(int byte0, const std::string& payload) {
  std::string f(1, static_cast<char>(byte0));
  size_t n = payload.size();
  // There is no 64-bit form here, so a payload must stay below 65536 bytes. One of 126 bytes gets
  // the length bytes 126, 0, 126.
  if (n <= 125) {
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  }
  return f + payload;
}

// One frame of the client after unmasking. The opcode is -1 for a frame that breaks the rules for
// clients, so such a frame cannot equal an expected one.
struct seen {
  int opcode;
  std::string payload;
  bool operator==(const seen&) const = default;
};
// Lets a failed comparison print frames readably; PrintToString escapes the raw bytes of a close
// code.
std::ostream& operator<<(std::ostream& o, const seen& s) {
  return o << "{op " << s.opcode << ", " << ::testing::PrintToString(s.payload) << "}";
}

std::string closePayload(int code) {
  // The code goes out high byte first: 1000 is 0x03e8, so the payload is 0x03 0xe8. The braces
  // build a string of these two characters, which may include a zero byte.
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// Accepts one connection, reads the upgrade request, writes script(key) and then records the
// client's frames until the client's side ends, when it closes its own. A stalling server
// stops reading after the first byte of the client's first frame until released, and then
// reads on when resume is set, else not at all.
class scriptedServer {
 public:
  // stallForGood leaves the connection open but unread until the destructor; stallThenResume reads
  // on after release() and records frames as usual.
  enum stallMode { noStall, stallForGood, stallThenResume };
  explicit scriptedServer(std::function<std::string(const std::string& key)> script,
                          stallMode stall = noStall)
      : script_(std::move(script)), stall_(stall) {
    // Port 0 lets the system choose a free port, which url() reads back from the listener, so
    // tests running side by side do not collide.
    auto [ln, err] = base::ListenTCP("127.0.0.1:0");
    if (err) {
      std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
      std::abort();
    }
    ln_ = std::move(ln);
    // Started last, because serve() uses the listener from its first line.
    th_ = std::jthread([this] { serve(); });
  }
  // Each step frees serve() from a place where it may wait: the stall, Accept, or a read. The lock
  // is given up at the end of the body, before th_ is joined, so serve() can still take it in
  // end().
  ~scriptedServer() {
    release();
    ln_->Close();
    std::lock_guard lk(mu_);
    if (conn_) conn_->Close();
  }

  std::string url(const std::string& path = "/") const { return "ws://" + ln_->Addr() + path; }

  // Waits until the client's side of the connection has ended.
  std::vector<seen> finish() {
    // ended_ is set by end() alone, so the test must first close or drop its connection, or
    // finish() waits on. In stallForGood mode serve() leaves without end(), so finish() must not
    // be used there.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
    return frames_;
  }
  void waitFrames(size_t n) {
    std::unique_lock lk(mu_);
    // The end of the connection also ends the wait, so a client that sends too few frames fails
    // the comparison that follows instead of hanging the test. waitStalled() does the same.
    cv_.wait(lk, [&] { return frames_.size() >= n || ended_; });
  }
  std::vector<seen> frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  void waitStalled() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stalled_ || ended_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    // The flag stays set, so a release before the server reaches its stall is not lost, and the
    // destructor can release once more.
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve() {
    auto [c, err] = ln_->Accept();
    if (err) return end();
    {
      // The destructor may look at conn_ from the test's thread, so it is set under the lock. It
      // is set just once, and serve() then uses it without the lock: holding the lock through a
      // read would keep the destructor from closing the connection.
      std::lock_guard lk(mu_);
      conn_ = std::move(c);
    }
    std::string req;
    uint8_t b;
    // Read byte by byte to stop exactly behind the blank line; a larger read could swallow the
    // start of the client's first frame.
    while (req.find("\r\n\r\n") == std::string::npos) {
      if (base::ReadFull(*conn_, &b, 1)) return end();
      req += static_cast<char>(b);
    }
    const std::string tag = "Sec-WebSocket-Key: ";
    auto at = req.find(tag) + tag.size();
    std::string key = req.substr(at, req.find("\r\n", at) - at);
    // The script's whole text goes out in one write, so frames it adds can reach the client
    // together with the answer.
    if (conn_->Write(script_(key))) return end();
    bool first = false;
    if (stall_ != noStall) {
      // Getting one byte proves that the client has begun to write a frame; what does not fit in
      // the socket buffers then blocks it.
      if (base::ReadFull(*conn_, &b, 1)) return end();
      std::unique_lock lk(mu_);
      stalled_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      // Returns without closing, so the client sees neither progress nor an end of the connection.
      if (stall_ == stallForGood) return;
      first = true;
    }
    for (;;) {
      uint8_t h[2];
      if (first) {
        // The byte taken before the stall is the first byte of this frame; without putting it
        // back, every later field would be read one byte off.
        h[0] = b;
        first = false;
        if (base::ReadFull(*conn_, h + 1, 1)) return end();
      } else if (base::ReadFull(*conn_, h, 2)) {
        return end();
      }
      // The low seven bits are the length itself up to 125; 126 and 127 announce 2 or 8 further
      // bytes.
      uint64_t n = h[1] & 0x7f;
      int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
      uint8_t ext[8];
      if (extra > 0) {
        if (base::ReadFull(*conn_, ext, extra)) return end();
        // The marker must be cleared before the real length is shifted in. The 64 MiB frames below
        // arrive as 127 and the bytes 0 0 0 0 4 0 0 0, which make 67108864.
        n = 0;
        for (int i = 0; i < extra; i++) n = n << 8 | ext[i];
      }
      // With a key of zeros the XOR below changes nothing, so an unmasked frame is recorded with
      // its payload as sent.
      uint8_t key4[4] = {0, 0, 0, 0};
      bool masked = h[1] & 0x80;
      if (masked && base::ReadFull(*conn_, key4, 4)) return end();
      std::string p(n, '\0');
      if (n > 0 && base::ReadFull(*conn_, reinterpret_cast<uint8_t*>(p.data()), n)) return end();
      for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(p[i] ^ key4[i % 4]);
      // Every client frame must be final and masked; anything else is recorded as opcode -1.
      bool good = masked && (h[0] & 0xf0) == 0x80;
      // Taken after the frame's last read, so the tests can look at the frames and close the
      // connection while serve() waits for bytes.
      std::lock_guard lk(mu_);
      frames_.push_back({good ? (h[0] & 0x0f) : -1, p});
      cv_.notify_all();
    }
  }
  // Reached when Accept, a read or a write fails. conn_ is still null if no client came. ended_ is
  // set after the last frame was recorded, so whoever sees it has the full list.
  void end() {
    std::lock_guard lk(mu_);
    if (conn_) conn_->Close();
    ended_ = true;
    cv_.notify_all();
  }

  std::function<std::string(const std::string&)> script_;
  stallMode stall_;
  std::unique_ptr<base::Listener> ln_;
  std::mutex mu_;  // guards what follows
  std::unique_ptr<base::Stream> conn_;
  std::condition_variable cv_;
  std::vector<seen> frames_;
  // These flags go from false to true and are not reset, so a waiter that comes late still sees
  // them.
  bool ended_ = false, stalled_ = false, released_ = false;
  // Declared last and so destroyed first: its join happens while the mutex, the condition variable
  // and the connection that serve() uses still exist.
  std::jthread th_;
};

const std::string tooBig = "websocket message is too big";
const std::string outOfOrder = "websocket protocol error: a data frame out of order";
const std::string control =
    "websocket protocol error: a control frame that is fragmented or longer than 125 bytes";

TEST(wsockConn, whatAWellBehavedServerNeverSends) {
  auto head = [](std::string extra) {
    return [extra](const std::string& key) {
      std::string h = goodHead(key);
      // Cuts off the blank line, adds the header and puts the blank line back; extra must
      // therefore bring its own line end.
      return h.substr(0, h.size() - 2) + extra + "\r\n";
    };
  };
  auto then = [](std::string frames) {
    // The returned function holds its own copy of the frames, as it runs later, on the server's
    // thread.
    return [frames](const std::string& key) { return goodHead(key) + frames; };
  };
  auto without = [](std::string line) {
    return [line](const std::string& key) {
      std::string h = goodHead(key);
      auto at = h.find(line);
      // Removes the line from its name through its CR LF, leaving the rest of the head well
      // formed, so the missing header is the one thing wrong.
      return h.erase(at, h.find("\r\n", at) + 2 - at);
    };
  };
  std::string bigPing(126, 'p');
  struct {
    const char* name;
    std::function<std::string(const std::string&)> script;
    std::string dialErr{};     // the error of Dial
    std::string readErr{};     // else the error of reading
    std::string message{};     // else the message read
    // A failed Dial leaves this empty: the client sends no frame at all, not even a close.
    // Otherwise it ends with the close frame: 1002 after a protocol error, 1009 for a message too
    // big, 1003 for unwanted text, 1000 after a message was read, and the peer's own code when the
    // peer closed first.
    std::vector<seen> sent{};  // the client's frames, to the end
    bool any = true;           // ReadAny, else ReadMessage
    // 0 does not mean an empty limit, as most rows read their message with it. With 100, two
    // fragments of 60 are refused although each would fit, and two of 50 pass: the limit counts
    // the message, not the frame.
    int64_t max = 0;
  } cases[] = {
      {"status 200",
       [](const std::string&) { return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"; },
       "websocket upgrade refused: HTTP 200"},
      {"no Upgrade", without("Upgrade:"),
       "websocket upgrade: the answer does not say Upgrade: websocket"},
      {"Upgrade of another protocol",
       [](const std::string& key) {
         std::string h = goodHead(key);
         // The first "websocket" in lower case is the value of the Upgrade line, 9 characters
         // long.
         return h.replace(h.find("websocket"), 9, "h2c");
       },
       "websocket upgrade: the answer does not say Upgrade: websocket"},
      {"no Connection", without("Connection:"),
       "websocket upgrade: the answer does not say Connection: Upgrade"},
      {"Connection keep-alive only",
       [](const std::string& key) {
         std::string h = goodHead(key);
         return h.replace(h.find("Connection: Upgrade"), 19, "Connection: keep-alive");
       },
       "websocket upgrade: the answer does not say Connection: Upgrade"},
      {"wrong Accept", [](const std::string&) { return goodHead("c29tZSBvdGhlciBrZXkgISE="); },
       "websocket upgrade: Sec-WebSocket-Accept is not the key's"},
      {"no Accept", without("Sec-WebSocket-Accept:"),
       "websocket upgrade: Sec-WebSocket-Accept is not the key's"},
      {"extension chosen", head("Sec-WebSocket-Extensions: permessage-deflate\r\n"),
       "websocket upgrade: the server chose an extension that was not offered"},
      {"subprotocol chosen", head("Sec-WebSocket-Protocol: chat\r\n"),
       "websocket upgrade: the server chose a subprotocol that was not offered"},
      {"Connection listing keep-alive and Upgrade, and a frame right behind the answer",
       [](const std::string& key) {
         std::string h = goodHead(key);
         // 19 is the length of "Connection: Upgrade". The list must be searched for Upgrade, and
         // the frame that follows must not be lost with the bytes read for the answer.
         h.replace(h.find("Connection: Upgrade"), 19, "Connection: keep-alive, Upgrade");
         return h + serverFrame(0x82, "hi");
       },
       "",
       "",
       "hi",
       {{8, closePayload(1000)}}},
      {"masked server frame",
       then(std::string("\x82\x81", 2) + "abcd" + "x"),
       "",
       "websocket protocol error: a server frame is masked",
       "",
       {{8, closePayload(1002)}}},
      {"reserved bit",
       then(serverFrame(0xc2, "x")),
       "",
       "websocket protocol error: reserved bits set, and no extension was agreed",
       "",
       {{8, closePayload(1002)}}},
      {"opcode 3",
       then(serverFrame(0x83, "")),
       "",
       "websocket protocol error: opcode 3",
       "",
       {{8, closePayload(1002)}}},
      {"ping of 126 bytes",
       then(serverFrame(0x89, bigPing)),
       "",
       control,
       "",
       {{8, closePayload(1002)}}},
      {"fragmented ping", then(serverFrame(0x09, "")), "", control, "", {{8, closePayload(1002)}}},
      {"64-bit length with the top bit",
       then(std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10)),
       "",
       tooBig,
       "",
       {{8, closePayload(1009)}}},
      {"fragments passing the limit",
       then(serverFrame(0x02, std::string(60, 'a')) + serverFrame(0x80, std::string(60, 'b'))),
       "",
       tooBig,
       "",
       {{8, closePayload(1009)}},
       true,
       100},
      {"fragments filling the limit exactly, with a ping between",
       then(serverFrame(0x02, std::string(50, 'a')) + serverFrame(0x89, "p") +
            serverFrame(0x80, std::string(50, 'b'))),
       "",
       "",
       std::string(50, 'a') + std::string(50, 'b'),
       {{10, "p"}, {8, closePayload(1000)}},
       true,
       100},
      {"continuation first",
       then(serverFrame(0x80, "x")),
       "",
       outOfOrder,
       "",
       {{8, closePayload(1002)}}},
      {"text inside a binary message",
       then(serverFrame(0x02, "a") + serverFrame(0x81, "b")),
       "",
       outOfOrder,
       "",
       {{8, closePayload(1002)}}},
      {"text where only binary is allowed",
       then(serverFrame(0x81, "hello")),
       "",
       "websocket text message where only binary is allowed",
       "",
       {{8, closePayload(1003)}},
       false},
      {"empty message", then(serverFrame(0x82, "")), "", "", "", {{8, closePayload(1000)}}},
      {"ping answered, pong ignored",
       then(serverFrame(0x89, "abc") + serverFrame(0x8a, "zz") + serverFrame(0x82, "x")),
       "",
       "",
       "x",
       {{10, "abc"}, {8, closePayload(1000)}}},
      {"close 1001 echoed without its reason",
       then(serverFrame(0x88, closePayload(1001) + "bye")),
       "",
       "websocket closed by the peer (code 1001)",
       "",
       {{8, closePayload(1001)}}},
      {"close without a code",
       then(serverFrame(0x88, "")),
       "",
       "websocket closed by the peer (code 1000)",
       "",
       {{8, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer srv(c.script);
    auto [conn, err] = Dial({}, srv.url("/x"), {.max = c.max});
    EXPECT_EQ(err.Text(), c.dialErr);
    if (!c.dialErr.empty()) {
      EXPECT_EQ(conn, nullptr);
    } else if (conn) {
      Message m;
      base::Error rerr;
      if (c.any) {
        auto r = conn->ReadAny();
        m = std::move(r.value);
        rerr = r.err;
      } else {
        auto r = conn->ReadMessage();
        m.data = std::move(r.value);
        rerr = r.err;
      }
      EXPECT_EQ(rerr.Text(), c.readErr);
      EXPECT_EQ(std::string(m.data.begin(), m.data.end()), c.message);
      // The code must be there for the caller as a typed error as well as in the text.
      if (c.readErr.find("(code ") != std::string::npos) {
        EXPECT_NE(rerr.As<CloseError>(), nullptr);
      }
      // Dropping the connection closes it, which sends the 1000 where no close went out before,
      // and lets finish() return.
      conn.reset();
    }
    EXPECT_EQ(srv.finish(), c.sent);
  }
}

TEST(wsockConn, refusedUpgradeCarriesTheStatus) {
  scriptedServer srv([](const std::string&) { return "HTTP/1.1 401 Unauthorized\r\n\r\n"; });
  auto [conn, err] = Dial({}, srv.url());
  // ASSERT, since the next line follows the pointer.
  ASSERT_NE(err.As<StatusError>(), nullptr);
  EXPECT_EQ(err.As<StatusError>()->Code, 401);
}

TEST(wsockConn, silentServerEndsTheHandshake) {
  {
    scriptedServer srv([](const std::string&) { return ""; });
    auto [conn, err] = Dial({}, srv.url(), {.handshakeTimeout = 20ms});
    EXPECT_TRUE(err.Is(base::ErrTimeout)) << err.Text();
    // The server sees the connection end without a single frame: before the upgrade there is no
    // WebSocket to close.
    EXPECT_TRUE(srv.finish().empty());
  }
  // The caller's context ends the wait as soon as it is stopped.
  std::stop_source stop;
  scriptedServer srv([&](const std::string&) {
    // The script runs once the whole request has been read, so the stop arrives while Dial waits
    // for the answer.
    stop.request_stop();
    return "";
  });
  // The limit of an hour leaves the stop as the one thing that can end the wait, and the error is
  // ErrClosed, not ErrTimeout.
  auto [conn, err] = Dial(stop.get_token(), srv.url(), {.handshakeTimeout = 1h});
  EXPECT_TRUE(err.Is(base::ErrClosed)) << err.Text();
  EXPECT_TRUE(srv.finish().empty());
}

TEST(wsockConn, protocolErrorsAreDistinguishable) {
  scriptedServer srv([](const std::string& key) { return goodHead(key) + serverFrame(0xc2, ""); });
  auto [conn, err] = Dial({}, srv.url());
  ASSERT_FALSE(err);
  auto [m, rerr] = conn->ReadMessage();
  EXPECT_TRUE(rerr.Is(ErrProtocol));
  EXPECT_FALSE(rerr.Is(ErrTooBig));
}

TEST(wsockConn, writingAfterCloseSendsNothing) {
  scriptedServer srv(goodHead);
  auto [conn, err] = Dial({}, srv.url());
  ASSERT_FALSE(err);
  ASSERT_FALSE(conn->WriteMessage(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(conn->WriteMessage(std::vector<uint8_t>{4}).Is(base::ErrClosed));
  EXPECT_TRUE(conn->WriteText("late").Is(base::ErrClosed));
  EXPECT_TRUE(conn->Ping().Is(base::ErrClosed));
  // A second Close reports no error and adds no second close frame, as the list below shows.
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(srv.finish(), (std::vector<seen>{{2, "\x01\x02\x03"}, {8, closePayload(1000)}}));
}

TEST(wsockConn, closeWaitsForABlockedWriterOnlyAWhile) {
  // The server reads one byte of the frame and then nothing, so the writer blocks holding the
  // write lock; its own time limit is far away. 64 MiB is more than loopback buffers take.
  scriptedServer srv(goodHead, scriptedServer::stallForGood);
  auto [conn, err] = Dial({}, srv.url(), {.writeTimeout = 1h, .closeTimeout = 100ms});
  ASSERT_FALSE(err);
  // Declared before the threads that write them, and read after both were joined.
  base::Error werr, rerr;
  std::jthread writer([&] { werr = conn->WriteMessage(std::vector<uint8_t>(64 << 20, 7)); });
  // The server sends nothing, so this read blocks too, and Close has to end it as well as the
  // write.
  std::jthread reader([&] { rerr = conn->ReadMessage().err; });
  srv.waitStalled();
  // Returns without an error although the close frame cannot go out behind the half-written one.
  // The limit of 100 ms decides here, not the writer's hour.
  EXPECT_FALSE(conn->Close());
  writer.join();
  reader.join();
  EXPECT_TRUE(werr.Is(base::ErrClosed)) << werr.Text();
  EXPECT_TRUE(rerr.Is(base::ErrClosed)) << rerr.Text();
}

TEST(wsockConn, closeGoesOutBehindTheFrameBeingWritten) {
  // The writer holds the write lock while the server holds back; Close begins meanwhile, which
  // the keep-alive's ending sleep shows, and only then does the server read on.
  scriptedServer srv(goodHead, scriptedServer::stallThenResume);
  // These come before the connection because its keep-alive task uses them through the sleep
  // function until the connection is gone.
  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  auto [conn, err] = Dial({}, srv.url(),
                          {.ping = 1h,
                           .writeTimeout = 30s,
                           .closeTimeout = 30s,
                           .sleep = [&](std::stop_token st, base::Duration d) {
                             // True means that the time ran out. The ping interval is an hour, so
                             // in this test the false path, taken when the sleep is stopped, marks
                             // the beginning of Close.
                             if (base::SleepCtx(st, d)) return true;
                             std::lock_guard lk(mu);
                             closing = true;
                             cv.notify_all();
                             return false;
                           }});
  ASSERT_FALSE(err);
  const std::vector<uint8_t> big(64 << 20, 7);
  base::Error werr;
  std::jthread writer([&] { werr = conn->WriteMessage(big); });
  srv.waitStalled();
  std::jthread closer([&] { EXPECT_FALSE(conn->Close()); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closing; });
  }
  // Releasing earlier could let the write finish before Close began, and the test would no longer
  // show the two overlapping.
  srv.release();
  writer.join();
  closer.join();
  EXPECT_FALSE(werr) << werr.Text();
  auto got = srv.finish();
  // The big frame must arrive whole and the close frame behind it; a close frame written into the
  // middle would be taken for payload and spoil both.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].opcode, 2);
  EXPECT_EQ(got[0].payload.size(), big.size());
  EXPECT_EQ(got[1], (seen{8, closePayload(1000)}));
}

TEST(wsockConn, idleLimitEndsTheReadWithoutClosing) {
  scriptedServer srv(goodHead);
  auto [conn, err] = Dial({}, srv.url(), {.idle = 20ms});
  ASSERT_FALSE(err);
  auto [m, rerr] = conn->ReadMessage();
  // ReadMessage returns the error and sends no close frame itself: the one recorded below comes
  // from dropping the connection, after the data frame.
  EXPECT_TRUE(rerr.Is(base::ErrTimeout)) << rerr.Text();
  // The caller decides: the connection still writes until it is closed.
  EXPECT_FALSE(conn->WriteMessage(std::vector<uint8_t>{9}));
  conn.reset();
  EXPECT_EQ(srv.finish(), (std::vector<seen>{{2, "\x09"}, {8, closePayload(1000)}}));
}

// A read that gives up before a frame begins keeps the part of a header already in, so the
// next read gets the message whole; and the idle limit runs on across such reads, ending one
// of them however short each wait is.
TEST(wsockConn, aReadGivingUpLosesNothingAndTheIdleLimitRunsOn) {
  auto [ln, lerr] = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr);
  // Hands the accepted stream to the test, which sends the rest of the frame itself;
  // scriptedServer writes everything in one go.
  std::unique_ptr<base::Stream> peer;
  std::jthread server([&] {
    auto [c, err] = ln->Accept();
    if (err) return;
    std::string req;
    uint8_t b;
    while (req.find("\r\n\r\n") == std::string::npos && !base::ReadFull(*c, &b, 1))
      req += static_cast<char>(b);
    const std::string tag = "Sec-WebSocket-Key: ";
    auto at = req.find(tag) + tag.size();
    std::string frame = serverFrame(0x82, "whole");
    (void)c->Write(goodHead(req.substr(at, req.find("\r\n", at) - at)) + frame.substr(0, 1));
    // Without the move the stream would be destroyed at the end of this function and the
    // connection with it.
    peer = std::move(c);
  });
  auto [conn, err] = Dial({}, "ws://" + ln->Addr() + "/", {.idle = 300ms, .closeTimeout = 100ms});
  ASSERT_FALSE(err) << err.Text();
  // The join must come before peer is looked at, as no lock guards it.
  server.join();
  ASSERT_TRUE(peer);
  // Just the byte 0x82 of the frame is in. The caller's own deadline gives ErrWaitOver, apart from
  // the ErrTimeout of the idle limit, which is still far off.
  EXPECT_TRUE(conn->ReadMessageBy(base::MonoNow() + 20ms).err.Is(ErrWaitOver));
  // Sends the length byte 5 and the text. Had the first read dropped its byte, the 5 would now be
  // taken for the start of a header.
  ASSERT_FALSE(peer->Write(serverFrame(0x82, "whole").substr(1)));
  auto [m, rerr] = conn->ReadMessageBy(base::MonoNow() + 10s);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(std::string(m.begin(), m.end()), "whole");

  base::Error last = ErrWaitOver;
  // Each wait of 20 ms is far shorter than the idle limit of 300 ms, so the limit is reached after
  // about 15 of them if it runs on. If each call started it anew, all 200 would end with
  // ErrWaitOver and the check below would fail.
  for (int i = 0; i < 200 && last.Is(ErrWaitOver); i++)
    last = conn->ReadMessageBy(base::MonoNow() + 20ms).err;
  EXPECT_TRUE(last.Is(base::ErrTimeout)) << last.Text();
}

// A clock that moves only when told; sleepers wake when it passes their time.
class fakeClock {
 public:
  base::MonoTime now() {
    std::lock_guard lk(mu_);
    return t_;
  }
  bool sleep(std::stop_token stop, base::Duration d) {
    std::unique_lock lk(mu_);
    // The wake time is fixed before the sleep is counted, so once waitSleeps() returns, a later
    // advance() counts in full towards this sleep.
    base::MonoTime until = t_ + d;
    sleeps_++;
    cv_.notify_all();
    // Returns the condition's last value: true when the time was reached, false when the stop came
    // first. That is the answer the connection expects of its sleep function.
    return cv_.wait(lk, stop, [&] { return t_ >= until; });
  }
  void advance(base::Duration d) {
    std::lock_guard lk(mu_);
    t_ += d;
    // Sleepers and waitSleeps() share one condition variable, so all of them are woken to check
    // their own condition.
    cv_.notify_all();
  }
  void waitSleeps(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sleeps_ >= n; });
  }

 private:
  std::mutex mu_;
  // The _any form is needed for a wait that also takes a stop token.
  std::condition_variable_any cv_;
  base::MonoTime t_ = base::MonoTime(1000 * base::Hour);
  // Counts sleeps begun, not ended, so a new count shows that the keep-alive task has finished its
  // last step and is waiting again.
  int sleeps_ = 0;
};

TEST(wsockConn, keepAlivePingsOnlyAfterAWholeQuietInterval) {
  scriptedServer srv(goodHead);
  fakeClock clock;
  auto [conn, err] =
      Dial({}, srv.url(),
           {.ping = 30s,
            .now = [&] { return clock.now(); },
            .sleep = [&](std::stop_token st, base::Duration d) { return clock.sleep(st, d); }});
  ASSERT_FALSE(err);
  auto send = [&](uint8_t b) { ASSERT_FALSE(conn->WriteMessage(std::vector<uint8_t>{b})); };
  // Without this wait the clock could move before the task sleeps, and its first wake time would
  // be later than t+30.
  clock.waitSleeps(1);  // until t+30
  send(1);
  clock.advance(20s);
  send(2);  // at t+20
  clock.advance(20s);
  clock.waitSleeps(2);  // woke at t+40, 20 s after the last write: waits 10 s more
  // Written at t+40, so the next ping is due at t+70, although the task will already look again
  // once t+50 has passed.
  send(3);
  clock.advance(20s);
  clock.waitSleeps(3);  // woke at t+60, 20 s after the last write
  clock.advance(10s);
  clock.waitSleeps(4);  // t+70: a whole interval without writing, so it pinged
  // The fourth sleep shows that the ping was sent, not that the server has recorded it.
  srv.waitFrames(4);
  EXPECT_EQ(srv.frames(), (std::vector<seen>{{2, "\x01"}, {2, "\x02"}, {2, "\x03"}, {9, ""}}));
  conn.reset();  // ends the keep-alive task too
  // The four frames above and the close frame.
  EXPECT_EQ(srv.finish().size(), 5u);
}

}  // namespace
}  // namespace vantoric::wsock
