// find_test.cpp: tests of the find responder: the datagram and source checks, the rate limit and
// the answer, then the responder itself between two network namespaces of the test's own (a phone's
// LAN and the relay's), and the real relay opening its find socket at start.
#include "relay/reach/find.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "channel/code.h"
#include "relay/server.h"
#include "support/local_relay.h"
#include "support/netns.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/udp.h"

namespace vantoric {
namespace {

using testing::LocalRelay;
using testing::Netns;
using testing::RelayProcess;
using testing::findBytes;
using testing::recvText;
using testing::sendTo;
using testing::udpSocket;

std::vector<uint8_t> ip(const std::string& text) {
  uint8_t b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return {b, b + 4};
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) return {b, b + 16};
  ADD_FAILURE() << text;
  return {};
}

TEST(isFindDatagram, onlyTheExactForm) {
  std::string longer = findBytes() + '\0', shorter = findBytes().substr(0, 255);
  std::string tail = findBytes(), lead = findBytes();
  tail[255] = 1;
  lead[0] = 'V';
  struct {
    const char* name;
    std::string b;
    bool want;
  } cases[] = {
      {"the find", findBytes(), true},
      {"257 bytes", longer, false},
      {"255 bytes", shorter, false},
      {"non-zero tail", tail, false},
      {"other lead", lead, false},
      {"empty", "", false},
      {"lead alone", "vantoric relay 1 find", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isFindDatagram(c.b), c.want) << c.name;
}

TEST(findSourceAllowed, privateIPv4Only) {
  struct {
    const char* ip;
    bool want;
  } cases[] = {
      {"192.168.1.20", true},      {"10.0.0.7", true},
      {"172.16.0.1", true},        {"172.31.255.254", true},
      {"169.254.3.4", true},       {"::ffff:10.0.0.7", true},
      {"172.32.0.1", false},       {"172.15.255.255", false},
      {"192.169.0.1", false},      {"100.64.0.5", false},
      {"127.0.0.1", false},        {"8.8.8.8", false},
      {"::ffff:127.0.0.1", false}, {"::1", false},
      {"fd00::7", false},          {"fe80::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(findSourceAllowed(ip(c.ip)), c.want) << c.ip;
  EXPECT_FALSE(findSourceAllowed({}));
}

TEST(rateLimit, eightAnswersInAnyWindowShorterThanASecond) {
  rateLimit lim;
  base::MonoTime t0 = base::MonoTime(1000 * base::Hour);
  auto ms = [&](int n) { return t0 + n * base::Millisecond; };
  for (int i = 0; i < 8; i++) EXPECT_TRUE(lim.allow(ms(i))) << i;
  EXPECT_FALSE(lim.allow(ms(999)));
  // A refusal records nothing, and the first answer leaves the window exactly 1 s later.
  EXPECT_TRUE(lim.allow(ms(1000)));
  EXPECT_FALSE(lim.allow(ms(1000)));
  EXPECT_TRUE(lim.allow(ms(1001)));
  EXPECT_FALSE(lim.allow(ms(1001)));
}

TEST(findHost, keepsPrintableCharactersUpTo32) {
  std::string a40(40, 'a');
  struct {
    std::string in, want;
  } cases[] = {
      {"desk", "desk"},
      {"de\tsk\r\n\x01", "desk"},
      {a40, std::string(32, 'a')},
      // Removed characters do not count towards the 32.
      {"\x01\x02\x03" + a40, std::string(32, 'a')},
      {"B\xc3\xbcro PC", "B\xc3\xbcro PC"},
      // No-break space and zero-width space are not printable.
      {"a\xc2\xa0"
       "b\xe2\x80\x8b"
       "c",
       "abc"},
      // The cut never splits a character.
      {std::string(31, 'x') + "\xc3\xa9\xc3\xa9", std::string(31, 'x') + "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(findHost(c.in), c.want) << c.in;
}

TEST(findAnswer, fixedKeyOrderAndEscapedText) {
  EXPECT_EQ(findAnswer("abc", 7420, "a<b>&c", true),
            R"({"t":"relay","v":1,"id":"abc","port":7420,"host":"a\u003cb\u003e\u0026c",)"
            R"("pairing":true})");
}

TEST(findListenAddr, ipv4HostsAndNamesStayOthersListenEverywhere) {
  struct {
    std::string listen, want;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1:5000"},
      {":7420", ":5000"},
      {"[::1]:7420", ":5000"},
      {"[::]:7420", ":5000"},
      {"localhost:7420", "localhost:5000"},
      {"[::ffff:10.0.0.1]:0", "[::ffff:10.0.0.1]:5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(findListenAddr(c.listen, 5000), c.want) << c.listen;
}

// ---- Between namespaces ----

// Whether a datagram is waiting, without waiting for one.
bool waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// The relay's side in one namespace with 10.77.0.1, a phone's LAN in another with 10.77.0.2
// and a shared-space address 100.64.0.5. The relay is built in this process and its responder
// runs on a socket opened inside its namespace, with the clock in the test's hands.
class findNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    auto [rn, rerr] = Netns::Make("find-r");
    ASSERT_FALSE(rerr) << rerr.Text();
    relayNs = std::move(rn);
    auto [pn, perr] = Netns::Make("find-p");
    ASSERT_FALSE(perr) << perr.Text();
    phoneNs = std::move(pn);
    ASSERT_FALSE(testing::linkPair(*relayNs, "vr", "10.77.0.1/24", *phoneNs, "vp", "10.77.0.2/24"));
    ASSERT_FALSE(phoneNs->ip({"addr", "add", "100.64.0.5/10", "dev", "vp"}));
    ASSERT_FALSE(phoneNs->ip({"addr", "add", "10.77.0.3/24", "dev", "vp"}));
    // A way back, so the shared-space find reaches the relay whatever reverse-path filtering.
    ASSERT_FALSE(relayNs->ip({"route", "add", "100.64.0.0/10", "dev", "vr"}));

    auto [lr, lerr] = LocalRelay::Make();
    ASSERT_FALSE(lerr) << lerr.Text();
    local = std::move(lr);
    local->r().now = [this] { return base::Time(clock.load()); };
    local->r().mono = [this] { return mclock.load(); };
    local->r().host = "desk\x01<pc>";
    // The relay's own check, with the marker's arrival turned into a step of the clock and an
    // open pairing, taken on the responder's task so that it falls between two finds.
    local->r().findOK = [this](const std::vector<uint8_t>& ip) {
      if (ip == std::vector<uint8_t>{10, 77, 0, 3}) {
        advance(base::Second);
        auto [code, err] = channel::NewCode();
        if (!err) err = local->st().openPairing(code, base::Unix(clock.load()) + 600, 0);
        EXPECT_FALSE(err);
      }
      return findSourceAllowed(ip);
    };
    ASSERT_FALSE(relayNs->run([&] {
      auto [pc, err] = listenFindUDP(":0");
      ASSERT_FALSE(err) << err.Text();
      sock = std::move(pc);
    }));
    ASSERT_TRUE(sock);
    findPort = portOf(sock->LocalAddr());
    serving = std::jthread([this](std::stop_token stop) { local->r().serveFind(stop, *sock); });
  }

  void TearDown() override {
    if (serving.joinable()) {
      serving.request_stop();
      serving.join();  // hangs here if the stop does not end the reads
    }
    for (int fd : fds) close(fd);
  }

  int phoneSocket(const std::string& bindIP) {
    int fd = udpSocket(*phoneNs, bindIP);
    fds.push_back(fd);
    return fd;
  }

  void advance(base::Duration d) {
    clock.store(clock.load() + d);
    mclock.store(mclock.load() + d);
  }

  std::string answer(bool pairing) {
    return base::Sprintf(
        R"({"t":"relay","v":1,"id":"%s","port":%d,"host":"desk\u003cpc\u003e","pairing":%v})",
        local->r().id.ID(), local->r().port, pairing);
  }

  std::unique_ptr<Netns> relayNs, phoneNs;
  std::unique_ptr<LocalRelay> local;
  std::atomic<base::Time> clock{base::Time(std::chrono::system_clock::now())};
  std::atomic<base::MonoTime> mclock{base::MonoNow()};
  std::unique_ptr<packetConn> sock;
  int findPort = 0;
  std::jthread serving;
  std::vector<int> fds;
};

TEST_F(findNet, phoneOnThePrivateLANGetsTheAnswer) {
  int phone = phoneSocket("10.77.0.2");
  sendTo(phone, findBytes(), "10.77.0.1", findPort);
  EXPECT_EQ(recvText(phone), answer(false));
  EXPECT_THAT(local->logged(), ::testing::IsEmpty());
}

// Nine finds at one moment from two phones get eight answers between them; refused sources
// and malformed datagrams before them get nothing and leave the rate alone. A find from the
// marker address 10.77.0.3 moves the clock on by a second and opens a pairing as the relay
// reaches it, so it is answered again, reads the pairing of that moment, and shows that the
// relay has dealt with everything sent before it.
TEST_F(findNet, eightAnswersASecondAndOnlyForWellFormedPrivateFinds) {
  int a = phoneSocket("10.77.0.2"), b = phoneSocket("10.77.0.2");
  int marker = phoneSocket("10.77.0.3");
  int shared = phoneSocket("100.64.0.5");
  int loop = udpSocket(*relayNs, "127.0.0.1");
  fds.push_back(loop);

  // One exchange first, so that both sides know each other's hardware address and no datagram
  // of the burst waits for (or is dropped behind) address resolution.
  sendTo(a, findBytes(), "10.77.0.1", findPort);
  ASSERT_EQ(recvText(a), answer(false));
  advance(base::Second);

  std::string longer = findBytes() + "x", tail = findBytes();
  tail[200] = 7;
  for (int i = 0; i < 3; i++) {
    sendTo(shared, findBytes(), "10.77.0.1", findPort);
    sendTo(loop, findBytes(), "127.0.0.1", findPort);
    sendTo(a, longer, "10.77.0.1", findPort);
    sendTo(a, tail, "10.77.0.1", findPort);
    sendTo(a, findBytes().substr(0, 255), "10.77.0.1", findPort);
  }
  for (int i = 0; i < 9; i++) sendTo(i % 2 ? b : a, findBytes(), "10.77.0.1", findPort);
  sendTo(marker, findBytes(), "10.77.0.1", findPort);

  int burst = 0;
  for (int fd : {a, b}) {
    for (int i = 0; i < 4; i++) {
      ASSERT_EQ(recvText(fd), answer(false)) << (fd == a ? "phone a" : "phone b") << " " << i;
      burst++;
    }
  }
  EXPECT_EQ(recvText(marker), answer(true));
  EXPECT_FALSE(waiting(a));
  EXPECT_FALSE(waiting(b));
  EXPECT_FALSE(waiting(shared));
  EXPECT_FALSE(waiting(loop));
  EXPECT_THAT(local->logged(), ::testing::IsEmpty());
}

// ---- The relay process opening its find socket ----

class findStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::programPath().empty()) GTEST_SKIP() << "no program path in this build";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    auto [rn, rerr] = Netns::Make("fs-r");
    ASSERT_FALSE(rerr) << rerr.Text();
    relayNs = std::move(rn);
    auto [pn, perr] = Netns::Make("fs-p");
    ASSERT_FALSE(perr) << perr.Text();
    phoneNs = std::move(pn);
    ASSERT_FALSE(testing::linkPair(*relayNs, "vr", "10.77.1.1/24", *phoneNs, "vp", "10.77.1.2/24"));
  }

  // The real relay started inside the relay's namespace with these flags added.
  std::unique_ptr<RelayProcess> startInside(std::vector<std::string> extra) {
    std::unique_ptr<RelayProcess> p;
    base::Error err = relayNs->run([&] {
      auto [rp, serr] = RelayProcess::Start({.state = dir.path(), .extra = std::move(extra)});
      EXPECT_FALSE(serr) << serr.Text();
      p = std::move(rp);
    });
    EXPECT_FALSE(err) << err.Text();
    return p;
  }

  std::unique_ptr<Netns> relayNs, phoneNs;
  testing::TempDir dir;
};

TEST_F(findStart, answersOnTheListenersPortAndHost) {
  auto relay = startInside({"--listen", "10.77.1.1:0", "--no-find=false"});
  ASSERT_TRUE(relay);
  std::string want = base::Sprintf("answering finds on udp 10.77.1.1:%d", relay->port());
  ASSERT_GE(relay->waitFor(want), 0) << relay->dump();

  int phone = udpSocket(*phoneNs, "10.77.1.2");
  sendTo(phone, findBytes(), "10.77.1.1", relay->port());
  std::string got = recvText(phone);
  close(phone);
  relayStore st(dir.path(), int(geteuid()));
  char hn[256] = {};
  gethostname(hn, sizeof hn - 1);
  EXPECT_EQ(got,
            base::Sprintf(R"({"t":"relay","v":1,"id":"%s","port":%d,"host":"%s",)"
                          R"("pairing":false})",
                          st.identity().value.ID(), relay->port(), std::string(hn).substr(0, 32)));
  EXPECT_EQ(relay->Stop(), 0);
  EXPECT_EQ(relay->lines().back(), "stopped");
}

TEST_F(findStart, anIPv6ListenHostMakesFindsHeardOnEveryIPv4Address) {
  if (access("/proc/net/if_inet6", F_OK) != 0) GTEST_SKIP() << "no IPv6 on this system";
  auto relay = startInside({"--listen", "[::1]:0", "--no-find=false"});
  ASSERT_TRUE(relay);
  std::string want = base::Sprintf("answering finds on udp 0.0.0.0:%d", relay->port());
  EXPECT_GE(relay->waitFor(want), 0) << relay->dump();
}

TEST(findStartLoopback, aTakenUDPPortIsLoggedAndTheRelayRunsWithoutFinds) {
  if (testing::programPath().empty()) GTEST_SKIP() << "no program path in this build";
  // The port is held in both protocols until the relay has started, so no other test takes the
  // TCP one meanwhile: the TCP socket is only bound, with SO_REUSEADDR as the relay's listener
  // has, which lets the relay listen there while nobody else can bind it.
  int tcp = -1, taken = -1, port = 0;
  for (int tries = 0; tries < 100 && taken < 0; tries++) {
    if (tcp >= 0) close(tcp);
    tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(taken);
      taken = -1;
    }
  }
  ASSERT_GE(taken, 0) << "no port free in both protocols";

  testing::TempDir dir;
  std::string listen = base::Sprintf("127.0.0.1:%d", port);
  auto [relay, err] =
      RelayProcess::Start({.state = dir.path(), .extra = {"--listen", listen, "--no-find=false"}});
  close(taken);
  close(tcp);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(relay->has(base::Sprintf("not answering finds: listen udp 127.0.0.1:%d: %s", port,
                                       base::SysError("bind", EADDRINUSE).Text())))
      << relay->dump();
  EXPECT_FALSE(relay->has("answering finds on udp"));
  EXPECT_EQ(relay->Stop(), 0);

  // --no-find: neither line.
  auto [quiet, qerr] = RelayProcess::Start({.state = dir.path(), .extra = {}});
  ASSERT_FALSE(qerr) << qerr.Text();
  EXPECT_EQ(quiet->Stop(), 0);
  EXPECT_FALSE(quiet->has("finds")) << quiet->dump();
}

}  // namespace
}  // namespace vantoric
