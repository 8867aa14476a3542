// stream_test.cpp: deadlines and Close on every kind of stream, in-memory pipe and TCP on loopback
// from both sides: a read or write that waits ends at its deadline, at a deadline moved or taken
// away while it waits, and at Close from another thread. The test acts only once the call sleeps in
// the kernel, so each change reaches a call that is really waiting.
#include "base/stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "base/net.h"
#include "base/time.h"
#include "support/waiting_call.h"

namespace vantoric::base {
namespace {

enum class kind { pipe, tcpDialed, tcpAccepted };
const kind kinds[] = {kind::pipe, kind::tcpDialed, kind::tcpAccepted};
const char* kindName(kind k) {
  return k == kind::pipe ? "pipe" : k == kind::tcpDialed ? "dialed TCP" : "accepted TCP";
}

// s is the stream under test, peer its other end.
struct ends {
  std::unique_ptr<Stream> s, peer;
};

ends connect(kind k) {
  if (k == kind::pipe) {
    auto [l, r] = Pipe();
    return {std::move(l), std::move(r)};
  }
  auto [l, lerr] = ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(lerr) << lerr.Text();
  if (lerr) return {};
  auto [d, derr] = DialTCP("127.0.0.1:" + std::to_string(l->Port()), 10 * Second);
  EXPECT_FALSE(derr) << derr.Text();
  auto [a, aerr] = l->Accept();
  EXPECT_FALSE(aerr) << aerr.Text();
  if (k == kind::tcpDialed) return {std::move(d), std::move(a)};
  return {std::move(a), std::move(d)};
}

struct change {
  const char* name;
  Duration deadline;  // set before the call, from now; zero for none
  // Done once the call waits; nullptr: nothing.
  std::function<void(ends&, bool reading)> meanwhile;
  const Error* want;  // null: any error but ErrTimeout and ErrClosed
};

void moveIn(ends& e, bool reading) {
  if (reading)
    e.s->SetReadDeadline(MonoNow());
  else
    e.s->SetWriteDeadline(MonoNow());
}

const change changes[] = {
    {"the deadline passes", 200 * Millisecond, nullptr, &ErrTimeout},
    {"a deadline set while it waits", Duration{}, moveIn, &ErrTimeout},
    {"a far deadline moved in", Hour, moveIn, &ErrTimeout},
    {"Close from another thread", Duration{}, [](ends& e, bool) { e.s->Close(); }, &ErrClosed},
};

TEST(Stream, aWaitingReadEndsAtItsDeadlineOrClose) {
  std::vector<change> cases(std::begin(changes), std::end(changes));
  cases.push_back({"the peer closes", Duration{}, [](ends& e, bool) { e.peer->Close(); }, &ErrEOF});
  for (kind k : kinds) {
    for (const change& c : cases) {
      SCOPED_TRACE(std::string(kindName(k)) + ": " + c.name);
      ends e = connect(k);
      ASSERT_TRUE(e.s && e.peer);
      if (c.deadline != Duration{}) e.s->SetReadDeadline(MonoNow() + c.deadline);
      size_t got = 0;
      testing::WaitingCall read([&] {
        uint8_t b[16];
        auto [n, err] = e.s->Read(b, sizeof b);
        got = n;
        return err;
      });
      if (c.meanwhile) {
        ASSERT_TRUE(read.waiting());
        c.meanwhile(e, true);
      }
      auto err = read.result([&] { e.s->Close(); });
      ASSERT_TRUE(err) << "the read did not end";
      EXPECT_TRUE(err->Is(*c.want)) << err->Text();
      EXPECT_EQ(got, 0u);
    }
  }
}

// A write waits while the peer reads nothing: at once on a pipe, which holds no bytes, and
// once the socket buffers are full on TCP.
TEST(Stream, aWaitingWriteEndsAtItsDeadlineOrClose) {
  const std::vector<uint8_t> big(64 << 20, 'x');
  std::vector<change> cases(std::begin(changes), std::end(changes));
  cases.push_back(
      {"the peer goes away", Duration{}, [](ends& e, bool) { e.peer.reset(); }, nullptr});
  for (kind k : kinds) {
    for (const change& c : cases) {
      SCOPED_TRACE(std::string(kindName(k)) + ": " + c.name);
      ends e = connect(k);
      ASSERT_TRUE(e.s && e.peer);
      if (c.deadline != Duration{}) e.s->SetWriteDeadline(MonoNow() + c.deadline);
      testing::WaitingCall write([&] { return e.s->Write(big.data(), big.size()); });
      if (c.meanwhile) {
        ASSERT_TRUE(write.waiting());
        c.meanwhile(e, false);
      }
      auto err = write.result([&] { e.s->Close(); });
      ASSERT_TRUE(err) << "the write did not end";
      if (c.want) {
        EXPECT_TRUE(err->Is(*c.want)) << err->Text();
      } else {
        EXPECT_TRUE(*err && !err->Is(ErrTimeout) && !err->Is(ErrClosed)) << err->Text();
      }
    }
  }
}

// A deadline taken away while a call waits lets the call go on past it, until the peer acts.
TEST(Stream, aDeadlineTakenAwayWhileACallWaitsNoLongerEndsIt) {
  const std::vector<uint8_t> big(64 << 20, 'x');
  for (bool reading : {true, false}) {
    for (kind k : kinds) {
      SCOPED_TRACE(std::string(kindName(k)) + (reading ? ", read" : ", write"));
      // The deadline must still lie ahead when it is taken away; a loaded machine that is
      // slower than that gets a longer one.
      bool told = false;
      for (Duration first : {500 * Millisecond, 5 * Second, 60 * Second}) {
        ends e = connect(k);
        ASSERT_TRUE(e.s && e.peer);
        MonoTime deadline = MonoNow() + first;
        std::string got;
        auto setDeadline = [&](MonoTime t) {
          if (reading)
            e.s->SetReadDeadline(t);
          else
            e.s->SetWriteDeadline(t);
        };
        setDeadline(deadline);
        testing::WaitingCall call([&] {
          if (!reading) return e.s->Write(big.data(), big.size());
          uint8_t b[16];
          auto [n, err] = e.s->Read(b, sizeof b);
          got.assign(reinterpret_cast<char*>(b), n);
          return err;
        });
        bool waited = call.waiting();
        setDeadline(MonoTime{});
        if (!waited || MonoNow() >= deadline) {
          (void)call.result([&] { e.s->Close(); });
          continue;  // too late to tell; again with a longer deadline
        }
        // Past the old deadline, the call still waits for the peer.
        if (!call.endsBefore(deadline + 200 * Millisecond)) {
          e.peer->SetDeadline(MonoNow() + 10 * Second);
          if (reading) {
            EXPECT_FALSE(e.peer->Write("late"));
          } else {
            std::vector<uint8_t> in(big.size());
            EXPECT_FALSE(ReadFull(*e.peer, in.data(), in.size()));
          }
        }
        auto err = call.result([&] { e.s->Close(); });
        ASSERT_TRUE(err) << "the call did not end";
        EXPECT_FALSE(*err) << err->Text();
        if (reading) {
          EXPECT_EQ(got, "late");
        }
        told = true;
        break;
      }
      EXPECT_TRUE(told) << "the call never waited before its deadline";
    }
  }
}

TEST(Stream, readFullTellsAnEndPartWayFromAnEndBeforeAnything) {
  for (kind k : kinds) {
    SCOPED_TRACE(kindName(k));
    ends e = connect(k);
    ASSERT_TRUE(e.s && e.peer);
    e.s->SetReadDeadline(MonoNow() + 10 * Second);
    std::jthread writer([&] {
      EXPECT_FALSE(e.peer->Write("ab"));
      e.peer->Close();
    });
    uint8_t b[4];
    EXPECT_TRUE(ReadFull(*e.s, b, sizeof b).Is(ErrUnexpectedEOF));
    writer.join();
    EXPECT_TRUE(ReadFull(*e.s, b, sizeof b).Is(ErrEOF));
    EXPECT_FALSE(ReadFull(*e.s, b, 0));
  }
}

}  // namespace
}  // namespace vantoric::base
