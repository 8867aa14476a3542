// power_test.cpp: tests of the wake request: its refusals, the real relay sending magic packets
// into a network namespace of the test's own, a relay with nowhere to send, and the request running
// beside the connection's other requests.
#include "relay/machines/power.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "channel/code.h"
#include "channel/identity.h"
#include "relay/store/store.h"
#include "support/local_relay.h"
#include "support/netns.h"
#include "support/phone.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::askFor;
using ::testing::HasSubstr;
using testing::LocalRelay;
using testing::Netns;
using testing::RelayProcess;
using ::testing::StartsWith;

const char* const wakeHome = R"({"place": "Home", "rev": 1, "machines": [
  {"id": "m1", "name": "Desk", "host": "10.78.0.50", "port": 22, "user": "anna",
   "mac": "02:00:00:00:00:11", "os": "linux", "host_keys": []},
  {"id": "me", "name": "Relay", "host": "10.78.0.1", "port": 22, "user": "anna",
   "mac": "02-00-00-78-00-01", "os": "linux", "host_keys": []},
  {"id": "bare", "name": "Old", "host": "10.78.0.51", "port": 22, "user": "anna", "mac": "",
   "os": "linux", "host_keys": []},
  {"id": "odd", "name": "Odd", "host": "10.78.0.52", "port": 22, "user": "anna",
   "mac": "02:00:00:00:00", "os": "linux", "host_keys": []}
]})";

std::string errorReply(int64_t id, const std::string& code, const std::string& message) {
  return base::Sprintf(R"({"code":"%s","id":%d,"message":"%s","t":"error"})", code, id, message);
}

std::string wakeReq(int64_t id, const std::string& machine) {
  return base::Sprintf(R"({"t":"wake","id":%d,"machine":"%s"})", id, machine);
}

TEST(wakeTarget, refusesUnknownMachinesMissingMACsAndItself) {
  std::vector<machine> home(4);
  home[0].id = "m1", home[0].mac = " AA-bb-CC-dd-EE-01 ";
  home[1].id = "bare";
  home[2].id = "odd", home[2].mac = "aabbccddee01";
  home[3].id = "me", home[3].mac = "02:00:00:00:00:99";
  ifaceInfo lo{"lo", flagUp | flagLoopback, {}, {}};
  ifaceInfo eth{"eth0", flagUp | flagBroadcast, {}, {0x02, 0, 0, 0, 0, 0x99}};
  struct {
    std::string id, code;
  } cases[] = {
      {"m1", ""},         {"nope", "unknown-machine"}, {"", "unknown-machine"},
      {"bare", "no-mac"}, {"odd", "no-mac"},           {"me", "self"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto [mac, err] = wakeTarget(home, c.id, {lo, eth});
    const wakeRefused* why = err.As<wakeRefused>();
    EXPECT_EQ(why ? codeText(why->code) : "", c.code);
    if (c.code.empty()) {
      EXPECT_EQ(mac, (macAddr{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}));
    }
  }
}

// A phone paired with a relay process whose state is in dir; its channel runs over s.
std::unique_ptr<phone::Conn> pairOver(std::shared_ptr<base::Stream> s, const std::string& dir,
                                      std::string* deviceID) {
  relayStore st(dir, int(geteuid()));
  auto [code, cerr] = channel::NewCode();
  EXPECT_FALSE(cerr);
  EXPECT_FALSE(st.openPairing(code, base::Unix(std::chrono::system_clock::now()) + 600, 0));
  phone::Key key = phone::Key::New();
  auto [c, err] = phone::Connect(std::move(s), key);
  EXPECT_FALSE(err) << err.Text();
  if (err) return nullptr;
  base::OJson req{
      {"t", "pair"}, {"id", 1}, {"name", "p"}, {"proof", phone::CodeProof(code, c->TH2())}};
  EXPECT_THAT(askFor(*c, 1, base::JSONCompact(req)), HasSubstr(R"("t":"ok")"));
  *deviceID = channel::ID(key.pub);
  return std::move(c);
}

// A stream to addr made from inside ns.
std::shared_ptr<base::Stream> dialFrom(const Netns& ns, const std::string& addr) {
  std::shared_ptr<base::Stream> s;
  EXPECT_FALSE(ns.run([&] {
    auto [c, err] = base::DialTCP(addr, 10 * base::Second);
    EXPECT_FALSE(err) << err.Text();
    s = std::move(c);
  }));
  return s;
}

// The relay in one namespace (10.78.0.1/24, hardware address 02:00:00:78:00:01, no default
// route), a LAN in another (10.78.0.2) where a listener on UDP port 9 stands for the machines.
class wakeNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::programPath().empty()) GTEST_SKIP() << "no program path in this build";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    auto [rn, rerr] = Netns::Make("wake-r");
    ASSERT_FALSE(rerr) << rerr.Text();
    relayNs = std::move(rn);
    auto [ln, lerr] = Netns::Make("wake-l");
    ASSERT_FALSE(lerr) << lerr.Text();
    lanNs = std::move(ln);
    ASSERT_FALSE(testing::linkPair(*relayNs, "vr", "10.78.0.1/24", *lanNs, "vl", "10.78.0.2/24"));
    ASSERT_FALSE(relayNs->ip({"link", "set", "vr", "address", "02:00:00:78:00:01"}));

    ASSERT_FALSE(lanNs->run([&] {
      listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(9);
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }));

    testing::writeFile(dir.file("home.json"), wakeHome);
    ASSERT_FALSE(relayNs->run([&] {
      auto [p, err] =
          RelayProcess::Start({.state = dir.path(), .extra = {"--listen", "10.78.0.1:0"}});
      ASSERT_FALSE(err) << err.Text();
      relay = std::move(p);
    }));
    ASSERT_TRUE(relay);
    conn = pairOver(dialFrom(*lanNs, base::Sprintf("10.78.0.1:%d", relay->port())), dir.path(),
                    &deviceID);
    ASSERT_TRUE(conn);
  }

  void TearDown() override {
    if (relay) {
      EXPECT_EQ(relay->Stop(), 0) << relay->dump();
    }
    if (listener >= 0) close(listener);
  }

  // The datagrams that have reached the listener by now.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (;;) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return out;
      char buf[512];
      ssize_t n = recv(listener, buf, sizeof buf, 0);
      if (n < 0) return out;
      out.emplace_back(buf, size_t(n));
    }
  }

  testing::TempDir dir;
  std::unique_ptr<Netns> relayNs, lanNs;
  int listener = -1;
  std::unique_ptr<RelayProcess> relay;
  std::unique_ptr<phone::Conn> conn;
  std::string deviceID;
};

TEST_F(wakeNet, refusalsSendNothingAndAWakeSendsThreePacketsPerTarget) {
  struct {
    std::string req, reply;
  } refusals[] = {
      {wakeReq(2, "nope"), errorReply(2, "unknown-machine", "no such machine in the home")},
      {R"({"t":"wake","id":3,"machine":5})",
       errorReply(3, "unknown-machine", "no such machine in the home")},
      {wakeReq(4, "bare"), errorReply(4, "no-mac", "this machine has no MAC address")},
      {wakeReq(5, "odd"), errorReply(5, "no-mac", "this machine has no MAC address")},
      {wakeReq(6, "me"), errorReply(6, "self", "a machine cannot wake itself")},
  };
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(refusals[i].req);
    EXPECT_EQ(askFor(*conn, 2 + i, refusals[i].req), refusals[i].reply);
  }

  // Without a default route the limited broadcast cannot leave; the subnet's can.
  EXPECT_EQ(askFor(*conn, 9, wakeReq(9, "m1")),
            R"({"failed":["255.255.255.255:9"],"id":9,"sent":["10.78.0.255:9"],"t":"ok"})");
  // The reply followed the last packet over the same link, so all of them are in by now.
  auto got = received();
  std::string magic(6, '\xff');
  for (int i = 0; i < 16; i++) magic += std::string("\x02\x00\x00\x00\x00\x11", 6);
  EXPECT_THAT(got, ::testing::ElementsAre(magic, magic, magic));
  // The log line may follow the reply.
  EXPECT_GE(relay->waitFor("wake m1 for device " + deviceID + ": 1 targets"), 0) << relay->dump();
}

// A relay whose namespace has only its loopback: no packet can go anywhere.
TEST(wakeNowhere, nothingSentIsAFailureWithTheLastError) {
  if (testing::programPath().empty()) GTEST_SKIP() << "no program path in this build";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  auto [ns, nerr] = Netns::Make("wake-0");
  ASSERT_FALSE(nerr) << nerr.Text();
  testing::TempDir dir;
  testing::writeFile(dir.file("home.json"), wakeHome);
  std::unique_ptr<RelayProcess> relay;
  ASSERT_FALSE(ns->run([&] {
    auto [p, err] = RelayProcess::Start({.state = dir.path(), .extra = {}});
    ASSERT_FALSE(err) << err.Text();
    relay = std::move(p);
  }));
  ASSERT_TRUE(relay);
  std::string id;
  auto conn = pairOver(dialFrom(*ns, relay->addr()), dir.path(), &id);
  ASSERT_TRUE(conn);

  auto [rep, perr] = base::ParseJSON(askFor(*conn, 2, wakeReq(2, "m1")));
  ASSERT_FALSE(perr);
  EXPECT_EQ(rep.value("code", ""), "failed");
  EXPECT_THAT(rep.value("message", ""), StartsWith("no packet went out: "));
  EXPECT_THAT(rep.value("message", ""), HasSubstr("255.255.255.255:9"));
  EXPECT_FALSE(relay->has("wake m1"));
  EXPECT_EQ(relay->Stop(), 0);
}

// The relay in this process, with its pause held until the test lets it go and a sender that
// only records (nothing may leave for the host's own network).
TEST(wakeTask, answersOtherRequestsWhileAWakePauses) {
  auto [lr, err] = LocalRelay::Make(wakeHome);
  ASSERT_FALSE(err) << err.Text();
  relay& r = lr->r();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int pauses = 0;
  std::vector<std::string> sent;
  std::atomic<bool> failing{false};
  r.ifaces = [] { return base::Result<std::vector<ifaceInfo>>{}; };
  r.sleep = [&](std::stop_token stop, base::Duration d) {
    // The round loop sleeps through here too; only the wake's pauses are held.
    if (d != 100 * base::Millisecond) return base::SleepCtx(stop, d);
    std::unique_lock lk(mu);
    pauses++;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    return true;
  };
  r.wakeSend = [&](const std::string& addr, const macAddr&) {
    if (failing) return base::Error::New("no route\n   to host");
    std::lock_guard lk(mu);
    sent.push_back(addr);
    return base::Error{};
  };
  lr->run();
  auto [conn, perr] = lr->pairPhone("p");
  ASSERT_FALSE(perr) << perr.Text();

  ASSERT_FALSE(conn->Send(wakeReq(2, "m1")));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return pauses == 1; });
  }
  // The wake is paused inside its task; the connection still answers.
  std::vector<std::string> early;
  EXPECT_THAT(askFor(*conn, 3, R"({"t":"ping","id":3})", &early), HasSubstr(R"("t":"ok")"));
  EXPECT_THAT(early, ::testing::IsEmpty());
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  EXPECT_EQ(testing::replyFor(*conn, 2), R"({"failed":[],"id":2,"sent":["255.255.255.255:9"],)"
                                         R"("t":"ok"})");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(sent, std::vector<std::string>(3, "255.255.255.255:9"));
  }

  failing = true;
  EXPECT_EQ(askFor(*conn, 4, wakeReq(4, "m1")),
            errorReply(4, "failed", "no packet went out: no route to host"));
}

// A phone may keep only four requests running on tasks of their own; more are answered "busy"
// at once instead of each starting a thread, and the place comes back when one ends.
TEST(wakeTask, fifthRunningRequestOfAConnectionIsBusy) {
  auto [lr, err] = LocalRelay::Make(wakeHome);
  ASSERT_FALSE(err) << err.Text();
  relay& r = lr->r();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  r.ifaces = [] { return base::Result<std::vector<ifaceInfo>>{}; };
  r.sleep = [&](std::stop_token stop, base::Duration d) {
    if (d != 100 * base::Millisecond) return base::SleepCtx(stop, d);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    return true;
  };
  r.wakeSend = [](const std::string&, const macAddr&) { return base::Error{}; };
  lr->run();
  auto [conn, perr] = lr->pairPhone("p");
  ASSERT_FALSE(perr) << perr.Text();

  for (int64_t id = 10; id < 16; id++) ASSERT_FALSE(conn->Send(wakeReq(id, "m1")));
  const std::string busy = "4 requests of this connection are running; wait for a reply";
  EXPECT_EQ(testing::replyFor(*conn, 14), errorReply(14, "busy", busy));
  EXPECT_EQ(testing::replyFor(*conn, 15), errorReply(15, "busy", busy));
  {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // The held four answer in any order.
  std::set<int64_t> answered;
  for (int i = 0; i < 4; i++) {
    conn->Stream().SetReadDeadline(base::MonoNow() + 30 * base::Second);
    auto [text, rerr] = conn->Recv();
    ASSERT_FALSE(rerr) << rerr.Text();
    auto [v, perr] = base::ParseJSON(text);
    ASSERT_FALSE(perr) << text;
    EXPECT_EQ(v.value("t", ""), "ok") << text;
    answered.insert(v.value("id", int64_t(-1)));
  }
  EXPECT_EQ(answered, (std::set<int64_t>{10, 11, 12, 13}));
  EXPECT_THAT(askFor(*conn, 16, wakeReq(16, "m1")), HasSubstr(R"("t":"ok")"));
}

}  // namespace
}  // namespace vantoric
