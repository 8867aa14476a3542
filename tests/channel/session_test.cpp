// session_test.cpp: tests of channel/session.h.
#include "channel/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "channel/handshake.h"
#include "support/phone.h"

namespace vantoric::channel {

// Moves a session's counters to their ends, which no test can reach by sending.
struct sessionTestAccess {
  static void setCounters(Session& s, uint64_t send, uint64_t recv) {
    s.sendN_ = send;
    s.recvN_ = recv;
  }
};

namespace {

using StreamPtr = std::shared_ptr<base::Stream>;
constexpr uint64_t last = std::numeric_limits<uint64_t>::max();

std::string header(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

TEST(Frame, lengthLimitsOnReadAndWrite) {
  auto [a, b] = base::Pipe();
  // A reader that waited for a payload would fail with a time-out rather than hang.
  b->SetReadDeadline(base::MonoNow() + 10 * base::Second);
  // Refused from the header alone: the payload is never waited for.
  for (uint32_t n : {0u, 1048577u, 0xffffffffu}) {
    std::jthread w([&] { (void)a->Write(header(n)); });
    auto [p, err] = ReadFrame(*b);
    EXPECT_TRUE(err.Is(ErrFrameLength)) << n;
  }
  // Exactly 1 MiB is read whole.
  std::string big(MaxFrame, 'x');
  {
    std::jthread w([&] { EXPECT_FALSE(WriteFrame(*a, big)); });
    auto [p, err] = ReadFrame(*b);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(p, big);
  }
  EXPECT_TRUE(WriteFrame(*a, "").Is(ErrFrameLength));
  EXPECT_TRUE(WriteFrame(*a, big + "x").Is(ErrFrameLength));
}

TEST(Frame, endOfStreamInsideAFrameIsAnError) {
  {
    auto [a, b] = base::Pipe();
    std::jthread w([&] {
      (void)a->Write(header(10) + "abc");
      a->Close();
    });
    EXPECT_TRUE(ReadFrame(*b).err.Is(base::ErrUnexpectedEOF));
  }
  {
    auto [a, b] = base::Pipe();
    std::jthread w([&] {
      (void)a->Write(header(10).substr(0, 2));
      a->Close();
    });
    EXPECT_TRUE(ReadFrame(*b).err.Is(base::ErrUnexpectedEOF));
  }
  {
    auto [a, b] = base::Pipe();
    a->Close();
    EXPECT_TRUE(ReadFrame(*b).err.Is(base::ErrEOF));
  }
}

// A relay session and the phone's end, joined by an in-memory pipe.
struct pair {
  std::unique_ptr<Session> relay;
  std::unique_ptr<phone::Conn> ph;
  StreamPtr phoneEnd;
};

pair connect(const Identity& id, const phone::Key& key) {
  auto [a, b] = base::Pipe("phone", "relay");
  StreamPtr p(std::move(a)), r(std::move(b));
  pair out;
  std::jthread t([&] { out.relay = std::move(ServerHandshake(r, id, 10 * base::Second).value); });
  out.ph = std::move(phone::Connect(p, key).value);
  t.join();
  out.phoneEnd = p;
  if (!out.relay || !out.ph) std::abort();
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  Identity id = NewIdentity().value;
  phone::Key key = phone::Key::New();
};

TEST_F(SessionTest, concurrentSendersLeaveInCounterOrder) {
  auto s = connect(id, key);
  constexpr int senders = 4, each = 50;
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < senders; i++) {
      ts.emplace_back([&, i] {
        for (int j = 0; j < each; j++) EXPECT_FALSE(s.relay->Send(std::to_string(i)));
      });
    }
    // Every frame opens only if frames went out in the order they were counted.
    for (int k = 0; k < senders * each; k++) {
      auto [msg, err] = s.ph->Recv();
      ASSERT_FALSE(err) << k << ": " << err.Text();
    }
  }
}

TEST_F(SessionTest, replayedOrAlteredFramesCloseTheSession) {
  struct {
    std::string name;
    std::function<std::string(phone::Conn&)> second;  // the payload after a good frame 0
  } cases[] = {
      {"frame delivered twice", [](phone::Conn& c) { return c.SealAt(0, "first"); }},
      {"frame from the future", [](phone::Conn& c) { return c.SealAt(2, "third"); }},
      {"altered frame",
       [](phone::Conn& c) {
         std::string f = c.SealAt(1, "second");
         f[3] ^= 0x20;
         return f;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect(id, key);
    std::jthread t([&] {
      (void)s.ph->SendRaw(s.ph->SealAt(0, "first"));
      (void)s.ph->SendRaw(c.second(*s.ph));
    });
    EXPECT_EQ(s.relay->Recv().value, "first");
    auto [msg, err] = s.relay->Recv();
    EXPECT_TRUE(err.Is(ErrFrameOpen)) << err.Text();
    t.join();
    uint8_t b;
    EXPECT_TRUE(s.phoneEnd->Read(&b, 1).err.Is(base::ErrEOF));
  }
}

TEST_F(SessionTest, previousSessionsFrameDoesNotOpenInANewOne) {
  auto first = connect(id, key);
  std::string old = first.ph->SealAt(0, "{\"t\":\"ping\",\"id\":1}");
  auto second = connect(id, key);
  std::jthread t([&] { (void)second.ph->SendRaw(old); });
  EXPECT_TRUE(second.relay->Recv().err.Is(ErrFrameOpen));
}

TEST_F(SessionTest, sizeLimitOfAPlaintext) {
  auto s = connect(id, key);
  std::string most(MaxFrame - 16, 'a');
  std::jthread t([&] {
    auto [got, err] = s.ph->Recv();
    EXPECT_FALSE(err);
    EXPECT_EQ(got.size(), most.size());
  });
  EXPECT_FALSE(s.relay->Send(most));
  t.join();
  EXPECT_TRUE(s.relay->Send(most + "a").Is(ErrFrameLength));
}

TEST_F(SessionTest, oversizedIncomingFrameClosesTheSession) {
  auto s = connect(id, key);
  std::jthread t([&] { (void)s.phoneEnd->Write(header(MaxFrame + 1)); });
  EXPECT_TRUE(s.relay->Recv().err.Is(ErrFrameLength));
  t.join();
  uint8_t b;
  EXPECT_TRUE(s.phoneEnd->Read(&b, 1).err.Is(base::ErrEOF));
}

TEST_F(SessionTest, exhaustedCounters) {
  auto s = connect(id, key);
  sessionTestAccess::setCounters(*s.relay, last, last);
  // Nothing is written: a blocked write on the unbuffered pipe would hang the test.
  EXPECT_TRUE(s.relay->Send("x").Is(ErrCounterExhausted));

  std::jthread t([&] { (void)s.ph->Send("x"); });
  EXPECT_TRUE(s.relay->Recv().err.Is(ErrCounterExhausted));
  t.join();
  uint8_t b;
  EXPECT_TRUE(s.phoneEnd->Read(&b, 1).err.Is(base::ErrEOF));
}

// The relay reads ahead, so one read may bring a frame and a half: however the bytes are cut,
// each Recv gives one whole frame in order, and an end inside a frame is still told apart
// from an end between frames.
TEST_F(SessionTest, framesSurviveAnyCutOfTheBytes) {
  const std::vector<std::string> plains = {"a", std::string(10000, 'b'), "{\"t\":\"ping\"}",
                                           std::string(5000, 'c'), "d"};
  const struct {
    const char* name;
    size_t chunk;  // bytes per write; 0 for all at once
    size_t cut;    // bytes of the stream left out at its end
    base::Error end;
  } cases[] = {
      {"all in one write", 0, 0, base::ErrEOF},
      {"byte by byte", 1, 0, base::ErrEOF},
      {"in threes", 3, 0, base::ErrEOF},
      {"across the read-ahead", 4099, 0, base::ErrEOF},
      {"ends inside the last header", 0, 17 + 2, base::ErrUnexpectedEOF},
      {"ends inside the last payload", 7, 3, base::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect(id, key);
    std::string wire;
    for (size_t i = 0; i < plains.size(); i++) {
      std::string f = s.ph->SealAt(i, plains[i]);
      wire += header(uint32_t(f.size())) + f;
    }
    wire.resize(wire.size() - c.cut);
    std::jthread t([&] {
      const size_t step = c.chunk == 0 ? wire.size() : c.chunk;
      for (size_t at = 0; at < wire.size(); at += step) {
        if (s.phoneEnd->Write(wire.substr(at, step))) return;
      }
      s.phoneEnd->Close();
    });
    const size_t whole = c.cut == 0 ? plains.size() : plains.size() - 1;
    for (size_t i = 0; i < whole; i++) {
      auto [got, err] = s.relay->Recv();
      ASSERT_FALSE(err) << i << ": " << err.Text();
      EXPECT_EQ(got, plains[i]) << i;
    }
    auto [extra, err] = s.relay->Recv();
    EXPECT_TRUE(err.Is(c.end)) << err.Text();
  }
}

TEST_F(SessionTest, closingFromAnotherTaskEndsABlockedRecv) {
  auto s = connect(id, key);
  std::jthread t([&] { s.relay->Close(); });
  EXPECT_TRUE(s.relay->Recv().err);
}

}  // namespace
}  // namespace vantoric::channel
