// link_test.cpp: the backend link against the Python backend stand-in: phones pair and make
// requests through it exactly as on the LAN; malformed and hostile backend messages; the back-off,
// driven by an injected sleep and steady clock.
#include "relay/reach/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "base/version.h"
#include "channel/code.h"
#include "channel/identity.h"
#include "relay/server.h"
#include "relay/store/store.h"
#include "support/backend.h"
#include "support/changes.h"
#include "support/fake_time.h"
#include "support/local_relay.h"
#include "support/phone.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vantoric {
namespace {

using base::Json;
using base::OJson;
using testing::Backend;
using ::testing::HasSubstr;

// A link message as the backend writes it, in hex for the stand-in's "send".
std::string msgHex(uint8_t type, uint32_t id, std::string_view payload = {}) {
  std::string m(1, char(type));
  base::AppendBE(m, id, 4);
  m.append(payload);
  return testing::hexOf(m);
}

auto evIs(const std::string& ev) {
  return [ev](const Json& e) { return e.value("ev", "") == ev; };
}
// A message the relay sent on the link.
auto relayMsg(int type, int64_t id) {
  return [type, id](const Json& e) {
    return e.value("ev", "") == "msg" && e.value("type", 0) == type && e.value("id", 0) == id;
  };
}

std::string openCode(relayStore& st) {
  auto [code, err] = channel::NewCode();
  EXPECT_FALSE(err);
  int64_t expires = base::Unix(std::chrono::system_clock::now()) + 600;
  EXPECT_FALSE(st.openPairing(code, expires, 0));
  return code;
}

// A phone that reaches the relay through the stand-in's TCP side.
base::Result<std::unique_ptr<phone::Conn>> phoneThrough(Backend& b, const std::string& relayKey,
                                                        const phone::Key& key) {
  auto [s, err] = base::DialTCP(b.phoneAddr(), 10 * base::Second);
  if (err) return {nullptr, err};
  return phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key, relayKey);
}

std::string pairReq(const std::string& code, phone::Conn& c, const std::string& account) {
  return base::JSONCompact(OJson{{"t", "pair"},
                                 {"id", 1},
                                 {"name", "far phone"},
                                 {"proof", phone::CodeProof(code, c.TH2())},
                                 {"account", account}});
}

bool linkFileUp(const testing::TempDir& d) {
  auto j = Json::parse(testing::readFile(d.file("link.json")), nullptr, false);
  return j.is_object() && j.value("up", false);
}

// ---- The real relay process ----

struct linkCase {
  const char* name;
  bool tls;
};

class linkProcess : public ::testing::TestWithParam<linkCase> {};

// The whole road: a pairing makes the relay connect; a phone pairs through the backend, pings,
// watches and reads the home; the backend never sees a request in clear; relay pair shows the
// from-anywhere line; removing the last account closes the link without a "link down" line.
TEST_P(linkProcess, phonePairsAndAsksThroughTheBackend) {
  testing::TempDir dir, certs;
  relayStore st(dir.path(), int(geteuid()));
  auto [keys, perr] = st.prepare();
  ASSERT_FALSE(perr);
  Backend::Options bo;
  bo.expectKey = testing::hexOf(keys.id.Public());
  testing::RelayProcess::Options ro;
  ro.state = dir.path();
  if (GetParam().tls) {
    auto [ca, cerr] = testing::makeTestCA(certs.path());
    ASSERT_FALSE(cerr) << cerr.Text();
    bo.cert = ca.certFile;
    bo.key = ca.keyFile;
    ro.env = {"SSL_CERT_FILE=" + ca.caFile};
  }
  auto [b, berr] = Backend::Start(bo);
  ASSERT_FALSE(berr) << berr.Text();
  ro.backend = b->address();
  auto [rp, rerr] = testing::RelayProcess::Start(ro);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_GE(rp->waitFor("the link to the backend is kept while an account or a pairing needs it"),
            0);
  EXPECT_FALSE(linkFileUp(dir));
  EXPECT_EQ(b->count(evIs("link")), 0) << "no account and no pairing: no connection attempt";

  // relay pair opens the pairing and waits for the link.
  std::string pairOut;
  std::thread pairCmd([&] {
    pairOut =
        testing::runProgram({testing::programPath(), "relay", "pair", "--state", dir.path()}).out;
  });
  int hello = b->waitEv("hello");
  ASSERT_GE(hello, 0) << b->dump();
  Json h = b->events()[size_t(hello)];
  EXPECT_TRUE(h["ok"].get<bool>()) << h.dump();
  EXPECT_EQ(h["status"], Json::parse(base::Sprintf(
                             R"({"version":"%s","accounts":[],"pairing":true})", version)));
  ASSERT_GE(rp->waitFor("link up"), 0);

  auto p = st.loadPairing(std::chrono::system_clock::now());
  ASSERT_TRUE(p.found);
  phone::Key key = phone::Key::New();
  auto [c, cerr2] = phoneThrough(*b, keys.id.Public(), key);
  ASSERT_FALSE(cerr2) << cerr2.Text() << "\n" << rp->dump();
  std::string rep = testing::askFor(*c, 1, pairReq(p.value.Code, *c, "1001"));
  EXPECT_THAT(rep, HasSubstr(R"("t":"ok")"));
  pairCmd.join();
  EXPECT_THAT(pairOut, HasSubstr("  " + keys.id.ID() + " "));
  EXPECT_THAT(pairOut, HasSubstr("(from anywhere, through vantoric)"));
  EXPECT_THAT(pairOut, HasSubstr("Paired with far phone."));
  EXPECT_GE(rp->waitLine([](const std::string& l) {
    return l.find("connected from backend/") != std::string::npos;
  }),
            0);

  // The pairing closed and an account came: exactly one status message says so.
  int st1 = b->waitEvent([](const Json& e) {
    return e.value("ev", "") == "status" && !e["status"].value("pairing", true);
  });
  ASSERT_GE(st1, 0) << b->dump();
  EXPECT_EQ(b->events()[size_t(st1)]["status"]["accounts"], Json::array({"1001"}));

  EXPECT_THAT(testing::askFor(*c, 2, R"({"t":"ping","id":2})"), HasSubstr(R"("t":"ok")"));
  std::vector<std::string> others;
  EXPECT_THAT(testing::askFor(*c, 3, R"({"t":"watch","id":3})", &others), HasSubstr(R"("t":"ok")"));
  std::string state = others.empty() ? c->Recv().value : others.front();
  EXPECT_THAT(state, HasSubstr(R"("t":"state")"));
  EXPECT_THAT(testing::askFor(*c, 4, R"({"t":"get-home","id":4})"), HasSubstr(R"("machines")"));
  EXPECT_TRUE(linkFileUp(dir));

  // The last account goes: the link closes, and that is no failure.
  size_t mark = rp->mark();
  auto [devs, derr] = st.loadDevices();
  ASSERT_FALSE(derr);
  ASSERT_EQ(devs.size(), 1u);
  ASSERT_FALSE(st.removeDevice(devs[0].ID).err);
  ASSERT_GE(b->waitEv("down", size_t(hello)), 0) << b->dump();
  rp->Stop();
  EXPECT_FALSE(rp->has("link down", mark)) << rp->dump();
  EXPECT_FALSE(linkFileUp(dir));
  EXPECT_EQ(b->count(evIs("status")), 1) << b->dump();
  EXPECT_EQ(b->count(evIs("plaintext")), 0) << b->dump();
}

INSTANTIATE_TEST_SUITE_P(overWsAndWss, linkProcess,
                         ::testing::Values(linkCase{"ws", false}, linkCase{"wss", true}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- In the test's process, with the back-off's sleep and clock injected ----

// Back-offs (5 s and more) return at once and move a steady clock on; polls wait a little real
// time, so the link's loops neither spin nor wait a second.
struct fakeTime {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Duration> backoffs;
  base::Duration offset{};

  base::MonoTime mono() {
    std::lock_guard lk(mu);
    return std::chrono::steady_clock::now() + offset;
  }
  void advance(base::Duration d) {
    std::lock_guard lk(mu);
    offset += d;
  }
  bool sleep(std::stop_token stop, base::Duration d) {
    if (d < 5 * base::Second) return base::SleepCtx(stop, 20 * base::Millisecond);
    std::lock_guard lk(mu);
    backoffs.push_back(d);
    offset += d;
    cv.notify_all();
    return !stop.stop_requested();
  }
  base::Duration waitBackoff(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return backoffs.size() >= n; });
    return backoffs.size() >= n ? backoffs[n - 1] : base::Duration{};
  }
};

class linkLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [backend, berr] = Backend::Start({});
    ASSERT_FALSE(berr) << berr.Text();
    b = std::move(backend);
    auto [relay, rerr] = testing::LocalRelay::Make();
    ASSERT_FALSE(rerr) << rerr.Text();
    lr = std::move(relay);
    backendLink& bl = lr->r().backend;
    bl.addr = linkURL(b->address()).value;
    bl.mono = [this] { return t.mono(); };
    bl.sleep = [this](std::stop_token s, base::Duration d) { return t.sleep(s, d); };
    lr->r().placesChanged = places.func();
  }
  // The stand-in carried the command out.
  void command(const std::string& line) {
    size_t m = b->mark();
    b->command(line);
    ASSERT_GE(b->waitEv("done", m), 0) << b->dump();
  }
  // Both ends saw the n-th link come up: the relay logged it and the stand-in took the hello.
  bool waitLinkUps(int n) {
    bool logged = lr->waitLogTimes("link up", n);
    auto helloOK = [](const Json& e) {
      return e.value("ev", "") == "hello" && e.value("ok", false);
    };
    int seen = 0;
    int at = b->waitEvent([&](const Json& e) { return helloOK(e) && ++seen == n; });
    return logged && at >= 0;
  }
  // A paired phone through the backend, with an account so that the link stays wanted.
  std::unique_ptr<phone::Conn> farPhone(const std::string& account) {
    std::string code = openCode(lr->st());
    auto [c, err] = phoneThrough(*b, lr->r().id.Public(), phone::Key::New());
    EXPECT_FALSE(err) << err.Text();
    if (err) return nullptr;
    EXPECT_THAT(testing::askFor(*c, 1, pairReq(code, *c, account)), HasSubstr(R"("t":"ok")"));
    return std::move(c);
  }

  // A key listed as a paired device, for as many connections as a test wants.
  phone::Key pairedKey() {
    phone::Key k = phone::Key::New();
    deviceRec rec;
    rec.Name = "many";
    EXPECT_FALSE(lr->st().addDeviceWith(k.pub, std::chrono::system_clock::now(), rec).err);
    return k;
  }
  // A connection with key through the backend or on the LAN, answered once: the relay's side
  // of the handshake is over.
  std::unique_ptr<phone::Conn> answered(base::Result<std::unique_ptr<phone::Conn>> r) {
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.err) return nullptr;
    EXPECT_THAT(testing::askFor(*r.value, 1, R"({"t":"ping","id":1})"), HasSubstr(R"("t":"ok")"));
    return std::move(r.value);
  }
  std::unique_ptr<phone::Conn> farPhoneWith(const phone::Key& key) {
    return answered(phoneThrough(*b, lr->r().id.Public(), key));
  }
  std::unique_ptr<phone::Conn> lanPhone(const phone::Key& key) {
    auto [s, err] = base::DialTCP(base::Sprintf("127.0.0.1:%d", lr->r().port), 10 * base::Second);
    if (err) return answered({nullptr, err});
    return answered(phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key));
  }

  testing::FakeTime frozen;  // moves only when a test moves it
  // Exactly n of the relay's connection places are taken.
  bool placesTaken(int n) {
    return places.until([&] { return lr->r().placesHeld().active == n; });
  }

  fakeTime t;
  testing::Changes places;  // the relay's connection places
  std::unique_ptr<Backend> b;
  std::unique_ptr<testing::LocalRelay> lr;
};

// Failures back off 5, 10, 20 s (each plus up to a quarter); a link up for 2 minutes resets the
// back-off, one that dropped after 10 s does not.
TEST_F(linkLocal, backOffGrowsAndResetsAfterAStableLink) {
  command("first " + testing::hexOf(std::string(32, '\x01')));
  command("first " + testing::hexOf(std::string(34, '\x01')));
  command("first " + testing::hexOf("\x03" + std::string(32, '\x01')));
  lr->run();
  openCode(lr->st());
  struct {
    base::Duration lo;
  } want[] = {{5 * base::Second}, {10 * base::Second}, {20 * base::Second}};
  for (size_t i = 0; i < 3; i++) {
    base::Duration d = t.waitBackoff(i + 1);
    EXPECT_GE(d, want[i].lo) << i;
    EXPECT_LE(d, want[i].lo + want[i].lo / 4) << i;
  }
  EXPECT_TRUE(lr->waitLog("link down: the backend's first message is not a challenge"));
  ASSERT_TRUE(waitLinkUps(1));

  t.advance(2 * base::Minute);
  command("close");
  base::Duration d = t.waitBackoff(4);
  EXPECT_GE(d, 5 * base::Second);
  EXPECT_LE(d, 6250 * base::Millisecond);
  EXPECT_TRUE(lr->waitLog("link down: websocket closed by the peer (code 1000)"));

  ASSERT_TRUE(waitLinkUps(2));
  t.advance(10 * base::Second);
  command("close");
  d = t.waitBackoff(5);
  EXPECT_GE(d, 10 * base::Second);
  EXPECT_LE(d, 12500 * base::Millisecond);
}

// A backend that takes the upgrade and answers pings but never sends the challenge: the attempt
// ends at the challenge's own limit, however alive the pings keep the connection, and backs off.
TEST_F(linkLocal, aBackendThatNeverChallengesIsLeftAtItsLimit) {
  command("silent");
  backendLink& bl = lr->r().backend;
  bl.challengeWait = 300 * base::Millisecond;
  bl.ping = 50 * base::Millisecond;
  lr->run();
  openCode(lr->st());
  EXPECT_TRUE(lr->waitLog("link down: the backend sent no challenge within 300ms"));
  base::Duration d = t.waitBackoff(1);
  EXPECT_GE(d, 5 * base::Second);
  EXPECT_LE(d, 6250 * base::Millisecond);
  int down = b->waitEv("down");
  ASSERT_GE(down, 0) << b->dump();
  EXPECT_EQ(b->events()[size_t(down)]["code"], 1000) << "the relay closes it";
  // The next attempt is challenged and comes up.
  ASSERT_TRUE(waitLinkUps(1));
}

// Malformed messages are ignored or end one connection; a repeated open is logged; the link and
// its phone carry on; a text message ends the link with 1003.
TEST_F(linkLocal, malformedMessagesEndNoMoreThanTheyShould) {
  lr->run();
  openCode(lr->st());
  ASSERT_TRUE(waitLinkUps(1));
  auto c = farPhone("1001");
  ASSERT_TRUE(c);

  command("send 1100");                          // short
  command("send " + msgHex(0x33, 1, "xyz"));     // unknown type
  command("send " + msgHex(0x11, 4242, "xyz"));  // data for an unknown id
  command("send " + msgHex(0x12, 4243));         // close of an unknown id
  command("send " + msgHex(0x10, 7));            // a connection the test drives
  command("send " + msgHex(0x10, 7));            // ... opened twice
  EXPECT_TRUE(lr->waitLog("link: the backend opened connection 7 twice"));
  size_t m = b->mark();
  command("send " + msgHex(0x11, 7));  // empty data ends connection 7 alone
  EXPECT_GE(b->waitEvent(relayMsg(0x12, 7), m), 0) << b->dump();
  EXPECT_THAT(testing::askFor(*c, 2, R"({"t":"ping","id":2})"), HasSubstr(R"("t":"ok")"));

  m = b->mark();
  command("text hello");
  int down = b->waitEv("down", m);
  ASSERT_GE(down, 0) << b->dump();
  EXPECT_EQ(b->events()[size_t(down)]["code"], 1003);
  EXPECT_TRUE(lr->waitLog("link down: websocket text message where only binary is allowed"));
  EXPECT_EQ(b->count(evIs("plaintext")), 0);
}

// The close code survives a busy link: a text message ends the link with 1003 at the backend
// even while a phone's replies are being written on it, each of many times.
TEST_F(linkLocal, aTextMessageClosesWith1003WhilePhoneFramesFlow) {
  lr->run();
  openCode(lr->st());
  ASSERT_TRUE(waitLinkUps(1));
  phone::Key key = phone::Key::New();
  {
    std::string code = openCode(lr->st());
    auto [c, err] = phoneThrough(*b, lr->r().id.Public(), key);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_THAT(testing::askFor(*c, 1, pairReq(code, *c, "1001")), HasSubstr(R"("t":"ok")"));
  }
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE(round);
    auto [c, err] = phoneThrough(*b, lr->r().id.Public(), key);
    ASSERT_FALSE(err) << err.Text() << "\n" << b->dump();
    // Pings stream both ways until the link ends, a few in flight at a time so that the
    // relay's queue for the connection never fills.
    std::mutex mu;
    std::condition_variable cv;
    int64_t replies = 0;
    bool over = false;
    std::jthread sender([&] {
      for (int64_t id = 1;; id++) {
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return over || id - replies <= 8; });
          if (over) return;
        }
        if (c->Send(base::Sprintf(R"({"t":"ping","id":%d})", id))) return;
      }
    });
    std::jthread reader([&] {
      bool ok = true;
      while (ok) {
        ok = !c->Recv().err;
        std::lock_guard lk(mu);
        replies += ok;
        over = !ok;
        cv.notify_all();
      }
    });
    bool flowing;
    {
      std::unique_lock lk(mu);
      flowing = cv.wait_for(lk, std::chrono::seconds(30), [&] { return replies >= 20; });
    }
    size_t m = b->mark();
    if (flowing) command("text hello");
    int down = flowing ? b->waitEv("down", m) : -1;
    // The phone goes with the link; closing it here also ends both threads on a failure.
    c->Close();
    sender.join();
    reader.join();
    ASSERT_TRUE(flowing);
    ASSERT_GE(down, 0) << b->dump();
    EXPECT_EQ(b->events()[size_t(down)]["code"], 1003);
    ASSERT_TRUE(waitLinkUps(round + 2));
  }
}

// A server that does not read: 16 queued payloads are held, more close that connection only;
// data followed by the backend's close still reaches the server before the end.
TEST_F(linkLocal, slowConnectionsAndCloseAfterData) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> got;  // what connection 11's server read, frame by frame
  bool gotEnd = false;
  relay* rp = &lr->r();
  lr->r().backend.srv.handleConn = [&, rp](std::shared_ptr<base::Stream> s) {
    std::string who = s->RemoteAddr();
    if (who != "backend/9" && who != "backend/10" && who != "backend/11")
      return rp->handleConn(std::move(s));
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    for (;;) {
      uint8_t hdr[4];
      if (base::ReadFull(*s, hdr, 4)) break;
      std::string p(base::GetBE32(hdr), '\0');
      if (base::ReadFull(*s, reinterpret_cast<uint8_t*>(p.data()), p.size())) break;
      if (who == "backend/11") {
        std::lock_guard lk(mu);
        got.push_back(p);
      }
    }
    if (who == "backend/11") {
      std::lock_guard lk(mu);
      gotEnd = true;
      cv.notify_all();
    }
  };
  // However the test ends, the servers held back are let go and the relay stops before the
  // state they share with this body goes (a second connection 11 is still served here).
  struct releaser {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    std::unique_ptr<testing::LocalRelay>& lr;
    ~releaser() {
      {
        std::lock_guard lk(mu);
        release = true;
        cv.notify_all();
      }
      lr.reset();
    }
  } letGo{mu, cv, release, lr};
  lr->run();
  openCode(lr->st());
  ASSERT_TRUE(waitLinkUps(1));
  auto c = farPhone("1001");
  ASSERT_TRUE(c);

  size_t m = b->mark();
  command("send " + msgHex(0x10, 9));
  command("send " + msgHex(0x10, 10));
  command("send " + msgHex(0x10, 11));
  for (int i = 0; i < 18; i++) command("send " + msgHex(0x11, 9, "frame"));
  for (int i = 0; i < 16; i++) command("send " + msgHex(0x11, 10, "frame"));
  for (std::string p : {"one", "two", "three"}) command("send " + msgHex(0x11, 11, p));
  command("send " + msgHex(0x12, 11));
  // Read after the close above: the reader has handled it.
  command("send " + msgHex(0x10, 11));
  EXPECT_TRUE(lr->waitLog("link: the backend opened connection 11 twice"));
  EXPECT_TRUE(lr->waitLog("link: connection 9 is not keeping up, closing it"));
  EXPECT_THAT(testing::askFor(*c, 2, R"({"t":"ping","id":2})"), HasSubstr(R"("t":"ok")"));
  {
    std::unique_lock lk(mu);
    release = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return gotEnd; });
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  }
  // Its server's read failed on the closed end, and the backend is told.
  EXPECT_GE(b->waitEvent(relayMsg(0x12, 9), m), 0) << b->dump();
  for (const auto& l : lr->logged()) EXPECT_EQ(l.find("connection 10 is not keeping up"), l.npos);
  EXPECT_EQ(b->count(relayMsg(0x12, 11), m), 0) << "the backend closed 11 itself";
}

// Connections through the link and on the LAN share the 64 places. All are past the handshake
// (a newer connection may close one still in its handshake to take its place).
TEST_F(linkLocal, theSixtyFifthConnectionIsRefusedOnEitherRoad) {
  lr->run();
  openCode(lr->st());
  ASSERT_TRUE(waitLinkUps(1));
  phone::Key key = pairedKey();
  std::vector<std::unique_ptr<phone::Conn>> lan, far;
  for (int i = 0; i < 32; i++) {
    lan.push_back(lanPhone(key));
    ASSERT_TRUE(lan.back()) << i;
    far.push_back(farPhoneWith(key));
    ASSERT_TRUE(far.back()) << i;
  }
  ASSERT_TRUE(placesTaken(64));
  size_t m = b->mark();
  command("send " + msgHex(0x10, 5007));
  EXPECT_TRUE(lr->waitLog("64 connections, refusing a connection through the backend"));
  EXPECT_GE(b->waitEvent(relayMsg(0x12, 5007), m), 0) << b->dump();
  auto [s, err] = base::DialTCP(base::Sprintf("127.0.0.1:%d", lr->r().port), 10 * base::Second);
  ASSERT_FALSE(err);
  uint8_t byte;
  s->SetReadDeadline(base::MonoNow() + std::chrono::seconds(30));
  EXPECT_TRUE(s->Read(&byte, 1).err) << "the 65th LAN connection is closed at once";

  // One link connection ends: its place is given back and a new one is served.
  far.front()->Close();
  ASSERT_TRUE(placesTaken(63));
  m = b->mark();
  command("send " + msgHex(0x10, 5008));
  command("send " + msgHex(0x10, 5008));
  EXPECT_TRUE(lr->waitLog("link: the backend opened connection 5008 twice"));
  EXPECT_EQ(b->count(relayMsg(0x12, 5008), m), 0);
}

// Link connections hold 48 places at most, so 16 stay for the LAN; a flood of refused opens
// gives one line (time stands still for the limiter here).
TEST_F(linkLocal, theLinkLeavesSixteenPlacesToTheLAN) {
  lr->r().mono = [this] { return frozen.mono(); };
  lr->run();
  openCode(lr->st());
  ASSERT_TRUE(waitLinkUps(1));
  phone::Key key = pairedKey();
  std::vector<std::unique_ptr<phone::Conn>> far, lan;
  for (int i = 0; i < 48; i++) {
    far.push_back(farPhoneWith(key));
    ASSERT_TRUE(far.back()) << i;
  }
  size_t m = b->mark();
  for (uint32_t id = 5000; id < 5100; id++) command("send " + msgHex(0x10, id));
  // Closed in the order opened, each after its line was written or held.
  ASSERT_GE(b->waitEvent(relayMsg(0x12, 5099), m), 0) << b->dump();
  EXPECT_EQ(b->count(
                [](const Json& e) {
                  int64_t id = e.value("id", 0);
                  return relayMsg(0x12, id)(e) && id >= 5000 && id < 5100;
                },
                m),
            100);
  int refusals = 0;
  for (const auto& l : lr->logged())
    refusals += l.find("refusing a connection through the backend") != std::string::npos;
  EXPECT_EQ(refusals, 1);
  EXPECT_TRUE(lr->waitLog("48 connections, refusing a connection through the backend"));

  for (int i = 0; i < 16; i++) {
    lan.push_back(lanPhone(key));
    ASSERT_TRUE(lan.back()) << i;
  }
  auto [s, err] = base::DialTCP(base::Sprintf("127.0.0.1:%d", lr->r().port), 10 * base::Second);
  ASSERT_FALSE(err);
  uint8_t byte;
  s->SetReadDeadline(base::MonoNow() + std::chrono::seconds(30));
  EXPECT_TRUE(s->Read(&byte, 1).err) << "the 65th connection is closed at once";
  EXPECT_TRUE(lr->waitLogStarting("64 connections, refusing 127.0.0.1:"));
}

// This process's threads, from /proc.
int threadsNow() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// Phones that have been answered and sit idle cost the relay one thread each, on either road:
// replies go out from the thread that read the request, and the link hands its frames to that
// thread without threads of its own.
TEST_F(linkLocal, idleConnectionsHoldOneThreadEach) {
  lr->run();
  openCode(lr->st());
  ASSERT_TRUE(waitLinkUps(1));
  phone::Key key = pairedKey();
  // A first pair, so that whatever the first connections start once is running already.
  auto firstFar = farPhoneWith(key), firstLan = lanPhone(key);
  ASSERT_TRUE(firstFar && firstLan);
  int before = threadsNow();
  std::vector<std::unique_ptr<phone::Conn>> phones;
  for (int i = 0; i < 6; i++) {
    phones.push_back(i % 2 ? farPhoneWith(key) : lanPhone(key));
    ASSERT_TRUE(phones.back()) << i;
  }
  // Writer tasks of the handshakes end by themselves; wait for them to go.
  EXPECT_TRUE(testing::waitFor([&] { return threadsNow() <= before + 6; }))
      << threadsNow() << " threads, " << before << " before";
}

// Phones asking at once through the link each get every answer: their writers share
// the one WebSocket, and one finding it busy leaves its frame to the thread writing.
TEST_F(linkLocal, phonesAskingAtOnceGetEveryAnswer) {
  lr->run();
  openCode(lr->st());
  ASSERT_TRUE(waitLinkUps(1));
  phone::Key key = pairedKey();
  std::vector<std::unique_ptr<phone::Conn>> phones;
  for (int i = 0; i < 8; i++) {
    phones.push_back(farPhoneWith(key));
    ASSERT_TRUE(phones.back()) << i;
  }
  std::vector<int> answered(phones.size());
  {
    std::vector<std::jthread> askers;
    for (size_t i = 0; i < phones.size(); i++) {
      askers.emplace_back([&, i] {
        for (int id = 2; id < 102; id++) {
          std::string got =
              testing::askFor(*phones[i], id, base::Sprintf(R"({"t":"ping","id":%d})", id));
          if (got.find(R"("t":"ok")") == got.npos) return;
          answered[i]++;
        }
      });
    }
  }
  for (size_t i = 0; i < phones.size(); i++) EXPECT_EQ(answered[i], 100) << i;
}

// An answered phone sitting idle is the one reading the link for everybody. Closed then (its
// device removed by another phone), or past its idle limit, it still ends, and reading goes on
// for the phones that stay.
TEST_F(linkLocal, aPhoneReadingForTheLinkStillEndsOnItsCloseAndItsIdleLimit) {
  lr->r().idle = 3 * base::Second;
  lr->run();
  openCode(lr->st());
  ASSERT_TRUE(waitLinkUps(1));
  phone::Key gone = pairedKey(), stays = pairedKey(), idles = pairedKey();
  auto removed = farPhoneWith(gone);
  auto remover = farPhoneWith(stays);
  ASSERT_TRUE(removed && remover);
  const std::string goneID = channel::ID(gone.pub);
  OJson rm{{"t", "remove-device"}, {"id", 2}, {"device", goneID}};
  EXPECT_EQ(testing::askFor(*remover, 2, base::JSONCompact(rm)), R"({"id":2,"t":"ok"})");
  EXPECT_TRUE(lr->waitLog("device " + goneID + " disconnected"));
  EXPECT_THAT(testing::askFor(*remover, 3, R"({"t":"ping","id":3})"), HasSubstr(R"("t":"ok")"));

  remover.reset();
  auto idle = farPhoneWith(idles);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(lr->waitLog("device " + channel::ID(idles.pub) + " idle, closing"));
  EXPECT_TRUE(farPhoneWith(stays));
}

// A backend that opens 64 connections and opens each again the moment the relay closes it:
// those still in the handshake hold 16 link places at most, counted apart from the LAN's, so
// a LAN phone connects again and again meanwhile and every ping is answered.
TEST_F(linkLocal, aBackendReopeningEveryConnectionLeavesTheLANItsPlaces) {
  lr->run();
  openCode(lr->st());
  ASSERT_TRUE(waitLinkUps(1));
  phone::Key key = pairedKey();
  auto held = lanPhone(key);
  ASSERT_TRUE(held);
  command("flood 1000 64");
  ASSERT_GE(b->waitEvent([](const Json& e) {
    return e.value("ev", "") == "reopened" && e.value("n", 0) >= 128;
  }),
            0);
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    auto c = lanPhone(key);
    ASSERT_TRUE(c);
    std::string ping = base::Sprintf(R"({"t":"ping","id":%d})", 10 + i);
    EXPECT_THAT(testing::askFor(*c, 10 + i, ping), HasSubstr(R"("t":"ok")"));
    EXPECT_THAT(testing::askFor(*held, 10 + i, ping), HasSubstr(R"("t":"ok")"));
  }
  // The opens beyond the 16 close the oldest, over and over.
  EXPECT_TRUE(lr->waitLogStarting("too many handshakes under way, closing the one with backend/"));
  EXPECT_LE(lr->r().placesHeld().link, 16);
}

TEST(linkStatusJSON, keepsItsKeyOrderAndWritesAnEmptyListAsBrackets) {
  EXPECT_EQ(linkStatusJSON({"2026.11.5", {}, true}),
            R"({"version":"2026.11.5","accounts":[],"pairing":true})");
  EXPECT_EQ(linkStatusJSON({"1", {"a<b", "c"}, false}),
            R"({"version":"1","accounts":["a\u003cb","c"],"pairing":false})");
  EXPECT_FALSE((linkStatus{"1", {}, false}).wanted());
  EXPECT_TRUE((linkStatus{"1", {"a"}, false}).wanted());
}

TEST(jittered, staysWithinAQuarterMore) {
  for (int i = 0; i < 1000; i++) {
    base::Duration d = jittered(8 * base::Second);
    ASSERT_GE(d, 8 * base::Second);
    ASSERT_LE(d, 10 * base::Second);
  }
}

}  // namespace
}  // namespace vantoric
