// handshake_test.cpp: tests of channel/handshake.h.
#include "channel/handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "base/net.h"
#include "channel/link.h"
#include "support/phone.h"

namespace vantoric::channel {
namespace {

using base::Error;
using StreamPtr = std::shared_ptr<base::Stream>;

// The phone's end comes first and the relay's second; the tests unpack them as p and r.
std::pair<StreamPtr, StreamPtr> pipe() {
  auto [a, b] = base::Pipe("phone", "relay");
  return {StreamPtr(std::move(a)), StreamPtr(std::move(b))};
}

// The relay's side, running until the handshake ends.
struct server {
  // Must stay declared before t: members are destroyed in reverse order, so the thread is joined
  // before the result it writes to goes away.
  base::Result<std::unique_ptr<Session>> res;
  std::jthread t;
  // The thread keeps its own copies of the stream pointer and the identity but writes through
  // this, so a server must stay where it was built.
  server(StreamPtr s, const Identity& id, base::Duration limit = 10 * base::Second)
      : t([this, s, id, limit] { res = ServerHandshake(s, id, limit); }) {}
  // Call it once, since a second join on the same thread throws. The join also makes res readable
  // without a lock. The reference points into the server and lasts no longer than it.
  base::Result<std::unique_ptr<Session>>& wait() {
    t.join();
    return res;
  }
};

// True once the relay closed its end: the phone's end reads the end of the stream.
bool closedByRelay(base::Stream& phone) {
  uint8_t b;
  // The read has no deadline of its own, so ask only when the relay is done. A byte arriving
  // instead of the end makes the answer false.
  auto [n, err] = phone.Read(&b, 1);
  return err.Is(base::ErrEOF);
}

// GoogleTest builds a new fixture for each test, so no test sees keys used by another.
class Handshake : public ::testing::Test {
 protected:
  Identity relay = NewIdentity().value;
  phone::Key key = phone::Key::New();
};

// A pipe holds no bytes, so a Send waits until the other side reads; each one therefore runs on a
// second thread while this one receives. If an ASSERT leaves the function early, the jthread still
// joins, and only this helper returns, not the calling test.
void checkBothDirections(Session& sess, phone::Conn& ph) {
  std::jthread t([&] { EXPECT_FALSE(ph.Send("{\"t\":\"ping\",\"id\":1}")); });
  auto [got, err] = sess.Recv();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, "{\"t\":\"ping\",\"id\":1}");
  t.join();
  std::jthread t2([&] { EXPECT_FALSE(sess.Send("{\"id\":1,\"t\":\"ok\"}")); });
  auto [reply, rerr] = ph.Recv();
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(reply, "{\"id\":1,\"t\":\"ok\"}");
}

TEST_F(Handshake, overAPipeBothSidesAgree) {
  auto [p, r] = pipe();
  server srv(r, relay);
  auto [ph, perr] = phone::Connect(p, key, relay.Public());
  ASSERT_FALSE(perr) << perr.Text();
  auto& [sess, err] = srv.wait();
  ASSERT_FALSE(err) << err.Text();
  // The relay learns this key from the handshake itself; nothing else handed it over.
  EXPECT_EQ(sess->Peer(), key.pub);
  EXPECT_EQ(sess->TH2().size(), 32u);
  EXPECT_EQ(sess->TH2(), ph->TH2());
  EXPECT_EQ(ph->RelayKey(), relay.Public());
  checkBothDirections(*sess, *ph);
}

TEST_F(Handshake, overLoopbackTCP) {
  auto [ln, lerr] = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr.Text();
  // Declared before the thread that fills it, so it outlives that thread on every early return.
  base::Result<std::unique_ptr<Session>> res;
  std::jthread t([&] {
    auto [c, aerr] = ln->Accept();
    if (aerr) {
      // A failed accept travels back through res, where the test thread checks it after the join.
      res.err = aerr;
      return;
    }
    res = ServerHandshake(StreamPtr(std::move(c)), relay, 10 * base::Second);
  });
  auto [c, derr] = base::DialTCP(ln->Addr(), 10 * base::Second);
  ASSERT_FALSE(derr) << derr.Text();
  auto [ph, perr] = phone::Connect(StreamPtr(std::move(c)), key, relay.Public());
  ASSERT_FALSE(perr) << perr.Text();
  t.join();
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.value->TH2(), ph->TH2());
  checkBothDirections(*res.value, *ph);
}

// A good hello is the version byte 1 and a 65-byte uncompressed point. The version is judged
// before the length: a lone 0x02 gives ErrVersion, though it is as short as the lone 0x01 that
// gives ErrMalformed.
TEST_F(Handshake, badClientHelloIsRefusedAndClosed) {
  std::string good = phone::Key::New().pub;
  std::string offCurve = "\x04" + std::string(64, '\x01');
  std::string hybrid = good;
  hybrid[0] = 0x06 | (uint8_t(good[64]) & 1);
  struct {
    std::string name, payload;
    Error want;
  } cases[] = {
      {"only the version byte", "\x01", ErrMalformed},
      {"version 2, right length", "\x02" + good, ErrVersion},
      {"version 2 alone", "\x02", ErrVersion},
      {"version 0", std::string(1, '\0') + good, ErrVersion},
      {"short key", "\x01" + good.substr(0, 64), ErrMalformed},
      {"long key", "\x01" + good + "x", ErrMalformed},
      {"compressed key", "\x01" + std::string(1, '\x02') + good.substr(1, 32), ErrMalformed},
      {"hybrid key", "\x01" + hybrid, ErrMalformed},
      {"point off the curve", "\x01" + offCurve, ErrMalformed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, r] = pipe();
    server srv(r, relay);
    ASSERT_FALSE(WriteFrame(*p, c.payload));
    auto& [sess, err] = srv.wait();
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    // Is checks the kind of error; equal text also shows that no detail was added to it.
    EXPECT_EQ(err.Text(), c.want.Text());
    EXPECT_TRUE(closedByRelay(*p));
  }
}

TEST_F(Handshake, emptyOrOversizedFirstFrameIsRefused) {
  // The explicit length 4 is needed because the literals hold NULs, at which a plain conversion
  // would stop. Read as big-endian, the second header announces 1048577 bytes, one more than 1
  // MiB.
  for (std::string hdr : {std::string("\0\0\0\0", 4), std::string("\x00\x10\x00\x01", 4)}) {
    auto [p, r] = pipe();
    server srv(r, relay);
    // Written raw, not with WriteFrame, so no payload follows: the relay must refuse on the header
    // alone instead of waiting for the rest.
    ASSERT_FALSE(p->Write(hdr));
    auto& [sess, err] = srv.wait();
    EXPECT_TRUE(err.Is(ErrFrameLength)) << err.Text();
    EXPECT_TRUE(closedByRelay(*p));
  }
}

TEST_F(Handshake, badClientAuthIsRefusedAndClosed) {
  phone::Key other = phone::Key::New();
  std::string offCurve = "\x04" + std::string(64, '\x01');
  // Each row gets a handshake that is sound up to this point, so the last message is the only
  // thing wrong. It is a function because the message can be sealed only after the relay's hello
  // has been read.
  struct {
    std::string name;
    std::function<std::string(const phone::Handshake&)> auth;
    Error want;
  } cases[] = {
      {"sealed message altered",
       [&](const phone::Handshake& h) {
         std::string a = h.Auth();
         a[a.size() - 1] ^= 1;
         return a;
       },
       ErrMalformed},
      {"128 bytes inside",
       [&](const phone::Handshake& h) {
         // The plaintext is a 65-byte key followed by a 64-byte signature, 129 bytes in all; this
         // row and the next miss that by one on either side.
         return h.SealAuth(h.AuthPlaintext(key, key.pub).substr(0, 128));
       },
       ErrMalformed},
      {"130 bytes inside",
       [&](const phone::Handshake& h) { return h.SealAuth(h.AuthPlaintext(key, key.pub) + "x"); },
       ErrMalformed},
      {"signed by another key than the one sent",
       [&](const phone::Handshake& h) { return h.SealAuth(h.AuthPlaintext(other, key.pub)); },
       ErrSignature},
      {"key off the curve",
       [&](const phone::Handshake& h) { return h.SealAuth(h.AuthPlaintext(key, offCurve)); },
       ErrSignature},
      {"signature of zeros",
       [&](const phone::Handshake& h) { return h.SealAuth(key.pub + std::string(64, '\0')); },
       ErrSignature},
  };
  // A message that does not open or has the wrong length is ErrMalformed. Once it has the right
  // shape, a bad key and a bad signature both end as ErrSignature, unlike a bad point in the
  // hello, which is malformed.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, r] = pipe();
    server srv(r, relay);
    phone::Handshake h(key);
    ASSERT_FALSE(WriteFrame(*p, h.Hello()));
    auto [sh, rerr] = ReadFrame(*p);
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(sh.size(), 211u);
    ASSERT_FALSE(h.ReadServerHello(sh, relay.Public()));
    ASSERT_FALSE(WriteFrame(*p, c.auth(h)));
    auto& [sess, err] = srv.wait();
    EXPECT_EQ(err.Text(), c.want.Text());
    EXPECT_TRUE(closedByRelay(*p));
  }
}

TEST_F(Handshake, slowPeerRunsIntoTheDeadline) {
  // Silent from the start: a deadline already due fails the first read at once.
  {
    auto [p, r] = pipe();
    // Runs on the test's own thread, since with no time left the call cannot wait for the peer.
    auto [sess, err] = ServerHandshake(r, relay, base::Duration(0));
    EXPECT_TRUE(err.Is(base::ErrTimeout)) << err.Text();
    EXPECT_TRUE(closedByRelay(*p));
  }
  // Silent after ClientHello: the same deadline covers the whole exchange. Long enough for a
  // slow or emulated machine to answer the hello first.
  {
    auto [p, r] = pipe();
    server srv(r, relay, base::Second);
    phone::Handshake h(key);
    ASSERT_FALSE(WriteFrame(*p, h.Hello()));
    // Having the relay's answer proves that it got past its first read, so the timeout below comes
    // from the wait for the next message.
    ASSERT_FALSE(ReadFrame(*p).err);
    auto& [sess, err] = srv.wait();
    EXPECT_TRUE(err.Is(base::ErrTimeout)) << err.Text();
    EXPECT_TRUE(closedByRelay(*p));
  }
}

// The relay's signing context and the keys that take the peers' points are set up once and
// shared: handshakes on many connections at once, some of them refused, must each come out as
// if alone. The identity is fresh, so its first signatures race to set the context up.
TEST(HandshakeShared, manyConnectionsAtOnceIncludingRefusedOnes) {
  const Identity relay = NewIdentity().value;
  constexpr int threads = 8, rounds = 6;
  // Declared after relay, which the threads use by reference: the jthreads join before the
  // identity is destroyed.
  std::vector<std::jthread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&relay, t] {
      const phone::Key key = phone::Key::New(), other = phone::Key::New();
      for (int i = 0; i < rounds; i++) {
        auto [p, r] = pipe();
        server srv(r, relay);
        phone::Handshake h(key);
        ASSERT_FALSE(WriteFrame(*p, h.Hello()));
        auto [sh, rerr] = ReadFrame(*p);
        ASSERT_FALSE(rerr) << rerr.Text();
        ASSERT_FALSE(h.ReadServerHello(sh, relay.Public()));
        // Every third one signs with another key than the one it claims.
        const bool refused = (t + i) % 3 == 0;
        ASSERT_FALSE(WriteFrame(
            *p, refused ? h.SealAuth(h.AuthPlaintext(other, key.pub)) : h.Auth()));
        auto& [sess, err] = srv.wait();
        if (refused) {
          EXPECT_EQ(err.Text(), ErrSignature.Text());
          continue;
        }
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(sess->Peer(), key.pub);
        // Only an accepted handshake is turned into a connection, which then has to carry messages
        // both ways.
        auto ph = h.Finish(p);
        EXPECT_EQ(sess->TH2(), ph->TH2());
        checkBothDirections(*sess, *ph);
      }
    });
  }
}

// The relay here holds a different identity from the one the phone expects, so the phone must give
// up after the relay's hello.
TEST_F(Handshake, phoneRefusesAnotherRelay) {
  Identity impostor = NewIdentity().value;
  auto [p, r] = pipe();
  server srv(r, impostor);
  auto [ph, perr] = phone::Connect(p, key, relay.Public());
  EXPECT_TRUE(perr);
  // Ends the relay's wait for the phone's next message, which could otherwise last until its
  // 10-second limit. How the relay's side ends is not checked.
  p->Close();
  srv.wait();
}

// The signed text is the label with the challenge straight after it, no separator between. The
// bare challenge must not verify, so a link signature cannot stand for one over bytes that the
// other side chose freely.
TEST(SignLink, verifiesOverLabelAndChallenge) {
  Identity id = NewIdentity().value;
  auto [sig, err] = SignLink(id, "challenge-bytes");
  ASSERT_FALSE(err);
  EXPECT_TRUE(VerifyP256(id.Public(), "vantoric relay 1 linkchallenge-bytes", sig));
  EXPECT_FALSE(VerifyP256(id.Public(), "challenge-bytes", sig));
}

}  // namespace
}  // namespace vantoric::channel
