// wake_test.cpp: tests of machine/wake.h.
#include "machine/wake.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include "base/sys_windows.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/flags.h"

namespace vantoric {
namespace {

// Checks the wake command from its parts up to the real network: parsing and printing a MAC
// address, choosing broadcast addresses from an interface list, sending in repeated passes, and
// the command's output and errors. Interfaces, sender and sleep are passed in as lambdas, so these
// tests can set failures per address and record calls without touching the network. Two tests use
// the machine itself: one catches a real packet on a loopback UDP socket, the other lists the real
// interfaces. The constant below is the address that the accepted spellings, the sender and the
// packet's bytes are compared with.
const macAddr testMAC{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(parseMAC, acceptsBothSeparatorsAndNamesTheBadPart) {
  struct {
    std::string in, err;
  } cases[] = {
      {" aa:bb:cc:dd:ee:ff\n", ""},
      {"AA-BB-CC-DD-EE-FF", ""},
      {"Aa:bB:cc:DD:ee:fF", ""},
      {"aabbccddeeff",
       R"(invalid MAC address "aabbccddeeff": expected six pairs of hex digits, like aa:bb:cc:dd:ee:ff)"},
      {"", R"(invalid MAC address "": expected six pairs of hex digits, like aa:bb:cc:dd:ee:ff)"},
      {"aa:bb:cc:dd:ee",
       R"(invalid MAC address "aa:bb:cc:dd:ee": expected six pairs of hex digits, like aa:bb:cc:dd:ee:ff)"},
      {"aa:bb:cc:dd:ee:ff:00",
       R"(invalid MAC address "aa:bb:cc:dd:ee:ff:00": expected six pairs of hex digits, like aa:bb:cc:dd:ee:ff)"},
      // Mixed separators: split at '-', which leaves three parts.
      {"aa-bb-cc:dd:ee:ff",
       R"(invalid MAC address "aa-bb-cc:dd:ee:ff": expected six pairs of hex digits, like aa:bb:cc:dd:ee:ff)"},
      {"aa-bb-cc-dd-ee-ff:00",
       R"(invalid MAC address "aa-bb-cc-dd-ee-ff:00": "ff:00" is not two hex digits)"},
      {"aa:bb:cc:dd:ee:f", R"(invalid MAC address "aa:bb:cc:dd:ee:f": "f" is not two hex digits)"},
      {"aa::cc:dd:ee:ff", R"(invalid MAC address "aa::cc:dd:ee:ff": "" is not two hex digits)"},
      {"aa:bb:cc:dd:ee:fff",
       R"(invalid MAC address "aa:bb:cc:dd:ee:fff": "fff" is not two hex digits)"},
      {"aa:bb:cc:dd:ee:zz", R"(invalid MAC address "aa:bb:cc:dd:ee:zz": "zz" is not hex)"},
      {"aa:bb:cc:dd:ee:+f", R"(invalid MAC address "aa:bb:cc:dd:ee:+f": "+f" is not hex)"},
      {"aa:bb:cc:dd:ee:\"\n",
       R"(invalid MAC address "aa:bb:cc:dd:ee:\"": "\"" is not two hex digits)"},
      {"aa:bb:cc:dd:ee:\xc3\xa9", R"(invalid MAC address "aa:bb:cc:dd:ee:é": "é" is not hex)"},
  };
  // An empty err marks an input that must parse. The expected messages quote the input without its
  // surrounding whitespace, and the number of parts is judged before their content. A part's
  // length is counted in bytes: "é" is two bytes in UTF-8, so it passes the length check and fails
  // as "not hex", while "f" and "fff" fail on length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [mac, err] = parseMAC(c.in);
    EXPECT_EQ(err.Text(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(mac, testMAC);
    }
  }
  EXPECT_EQ(formatMAC(testMAC), "aa:bb:cc:dd:ee:ff");
}

ipNet v4(std::initializer_list<uint8_t> ip, int prefix) {
  ipNet n{std::vector<uint8_t>(ip), std::vector<uint8_t>(4, 0)};
  for (int i = 0; i < prefix; i++) n.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return n;
}

TEST(broadcastTargets, oneForEachBroadcastNetwork) {
  const unsigned lan = flagUp | flagBroadcast | flagMulticast | flagRunning;
  // An IPv4 address in its 16-byte IPv6-mapped form, beside a mask of four bytes. It must still
  // count as IPv4 and give 10.1.255.255.
  ipNet mapped = v4({10, 1, 2, 3}, 16);
  mapped.ip.insert(mapped.ip.begin(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});
  ipNet v6{std::vector<uint8_t>(16, 0xfe), std::vector<uint8_t>(16, 0xff)};
  // A mask whose one bits are not contiguous describes no prefix, so this network must add no
  // target.
  ipNet holes = v4({172, 16, 0, 1}, 0);
  holes.mask = {255, 0, 255, 0};
  std::vector<ifaceInfo> ifaces = {
      {"lo", flagUp | flagLoopback | flagRunning, {v4({127, 0, 0, 1}, 8)}, {}},
      {"eth0",
       lan,
       {v4({192, 168, 1, 20}, 24), v6, v4({192, 168, 7, 1}, 31), v4({192, 168, 8, 1}, 32)},
       {}},
      {"down0", flagBroadcast, {v4({10, 9, 9, 9}, 8)}, {}},
      {"nobc0", flagUp, {v4({10, 8, 8, 8}, 8)}, {}},
      {"tun0", flagUp | flagBroadcast | flagPointToPoint, {v4({10, 7, 7, 7}, 8)}, {}},
      {"wlan0", lan, {mapped, holes, v4({192, 168, 1, 99}, 24), v4({192, 168, 1, 20}, 30)}, {}},
      // A /1 network's broadcast address is the limited one, which is listed once, last.
      {"odd0", lan, {v4({128, 0, 0, 1}, 1)}, {}},
  };
  EXPECT_EQ(broadcastTargets(ifaces),
            (std::vector<std::string>{"192.168.1.255", "10.1.255.255", "192.168.1.23",
                                      "255.255.255.255"}));
  // With no interfaces at all the limited broadcast address remains, so there is always somewhere
  // to send.
  EXPECT_EQ(broadcastTargets({}), std::vector<std::string>{"255.255.255.255"});
}

TEST(sendWake, threePassesToEveryTarget) {
  std::vector<ifaceInfo> ifaces = {
      {"eth0", flagUp | flagBroadcast, {v4({192, 168, 1, 20}, 24), v4({10, 0, 0, 2}, 8)}, {}}};
  std::vector<std::string> log;
  // Advanced by the fake sleep, so it numbers the current pass: 0, 1, then 2.
  int pass = 0;
  auto send = [&](const std::string& addr, const macAddr& mac) -> base::Error {
    EXPECT_EQ(mac, testMAC);
    log.push_back(addr);
    // The first target fails only once; the second never gets through.
    if (addr == "192.168.1.255:9" && pass == 0) return base::Error::New("first try");
    if (addr == "10.255.255.255:9") return base::Errorf("unreachable %d", pass);
    return {};
  };
  auto sleep = [&](base::Duration d) {
    EXPECT_EQ(d, 100 * base::Millisecond);
    log.push_back("sleep");
    pass++;
  };
  wakeResult r = sendWake(ifaces, testMAC, send, sleep);
  const std::vector<std::string> round = {"192.168.1.255:9", "10.255.255.255:9",
                                          "255.255.255.255:9"};
  // Sleeps fall only between passes: three rounds with two sleeps, and none after the last. A
  // target that fails is tried again in later passes.
  std::vector<std::string> want = round;
  for (int i = 0; i < 2; i++) {
    want.push_back("sleep");
    want.insert(want.end(), round.begin(), round.end());
  }
  EXPECT_EQ(log, want);
  EXPECT_EQ(r.sent, (std::vector<std::string>{"192.168.1.255:9", "255.255.255.255:9"}));
  EXPECT_EQ(r.failed, std::vector<std::string>{"10.255.255.255:9"});
  EXPECT_EQ(r.lastErr.Text(), "unreachable 2");
}

struct wakeRun {
  std::string out;
  base::Error err;
  std::vector<std::string> sentTo;
};

wakeRun wake(const std::vector<std::string>& args, const std::set<std::string>& failing = {},
             base::Error listErr = {}) {
  wakeRun r;
  auto ifaces = [&]() -> base::Result<std::vector<ifaceInfo>> {
    if (listErr) return {{}, listErr};
    return {{{"eth0", flagUp | flagBroadcast, {v4({192, 168, 1, 20}, 24)}, {}}}, {}};
  };
  auto send = [&](const std::string& addr, const macAddr&) -> base::Error {
    r.sentTo.push_back(addr);
    if (failing.count(addr)) return base::Errorf("write to %s: network is unreachable", addr);
    return {};
  };
  r.err = runWake(
      args, [&](std::string_view s) { r.out += s; }, ifaces, send);
  return r;
}

TEST(wakeCommand, targetsAndOutput) {
  wakeRun r = wake({"AA-BB-CC-DD-EE-FF"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(
      r.out,
      R"({"broadcast":["192.168.1.255:9","255.255.255.255:9"],"mac":"aa:bb:cc:dd:ee:ff","sent":true})"
      "\n");

  // Flags may stand before or after the MAC, and take their value as the next argument or after
  // "=". An explicit broadcast address replaces the whole list, including 255.255.255.255.
  r = wake({"--broadcast", "10.0.0.255", "aa:bb:cc:dd:ee:ff", "--port=7"});
  EXPECT_EQ(r.sentTo, std::vector<std::string>{"10.0.0.255:7"});
  // An IPv6 address needs brackets, or its own colons would run into the port's.
  r = wake({"aa:bb:cc:dd:ee:ff", "--broadcast", "ff02::1"});
  EXPECT_EQ(r.sentTo, std::vector<std::string>{"[ff02::1]:9"});
  // Failing to list interfaces is not fatal: the command falls back to the limited broadcast
  // address.
  r = wake({"aa:bb:cc:dd:ee:ff"}, {}, base::Error::New("getifaddrs: out of memory"));
  EXPECT_EQ(r.sentTo, std::vector<std::string>{"255.255.255.255:9"});

  // A partial failure is reported beside what went out.
  r = wake({"aa:bb:cc:dd:ee:ff"}, {"255.255.255.255:9"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.out, R"({"broadcast":["192.168.1.255:9"],"failed":[{"address":"255.255.255.255:9",)"
                   R"("error":"write to 255.255.255.255:9: network is unreachable"}],)"
                   R"("mac":"aa:bb:cc:dd:ee:ff","sent":true})"
                   "\n");

  // Nothing went out: the last failure is the error, and nothing is printed.
  r = wake({"aa:bb:cc:dd:ee:ff"}, {"192.168.1.255:9", "255.255.255.255:9"});
  EXPECT_EQ(r.err.Text(),
            "sending to 255.255.255.255:9: write to 255.255.255.255:9: network is unreachable");
  // A network failure must not be taken for wrong usage, and the sender's own error must stay
  // reachable beneath the "sending to" prefix.
  EXPECT_EQ(r.err.As<usageError>(), nullptr);
  EXPECT_NE(r.err.Unwrap().Text(), "");
  EXPECT_EQ(r.out, "");
}

TEST(wakeCommand, usageErrors) {
  const std::string usage = "usage: vantoric wake <mac> [--broadcast addr] [--port 9]";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66"}, usage},
      {{"aa:bb:cc:dd:ee:ff", "--port", "0"}, "invalid port 0"},
      {{"aa:bb:cc:dd:ee:ff", "--port", "65536"}, "invalid port 65536"},
      {{"aabbccddeeff"},
       R"(invalid MAC address "aabbccddeeff": expected six pairs of hex digits, like aa:bb:cc:dd:ee:ff)"},
      {{"aa:bb:cc:dd:ee:ff", "--port"}, "flag needs an argument: -port"},
      {{"aa:bb:cc:dd:ee:ff", "--json"}, "flag provided but not defined: -json"},
  };
  // Each of these must be refused before the first send, with nothing printed. Ports 0 and 65536
  // are the values just outside the valid range of 1 to 65535.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    wakeRun r = wake(c.args);
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_NE(r.err.As<usageError>(), nullptr);
    EXPECT_TRUE(r.sentTo.empty());
    EXPECT_EQ(r.out, "");
  }
}

// The real sender, to a UDP socket of the test's own on loopback.
TEST(wakeCommand, magicPacketArrives) {
#ifdef _WIN32
  base::StartWinsock();
  using socklen_t = int;
  SOCKET fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_NE(fd, INVALID_SOCKET);
#else
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
#endif
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still zero, so the system picks a free one and getsockname reads it back.
  // Binding before cmdWake matters: a datagram sent to a port without a socket is lost.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int port = ntohs(sa.sin_port);

  std::string out;
  base::Error err =
      cmdWake({"aa:bb:cc:dd:ee:ff", "--broadcast", "127.0.0.1", "--port", std::to_string(port)},
              [&](std::string_view s) { out += s; });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out,
            base::Sprintf(R"({"broadcast":["127.0.0.1:%d"],"mac":"aa:bb:cc:dd:ee:ff","sent":true})"
                          "\n",
                          port));

  // The datagram is queued before cmdWake returns, so this read does not wait.
  uint8_t buf[512];
#ifdef _WIN32
  int n = recv(fd, reinterpret_cast<char*>(buf), sizeof buf, 0);
  closesocket(fd);
#else
  // MSG_DONTWAIT turns a missing packet into a failed check on n instead of a test that hangs.
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  close(fd);
#endif
  // Six 0xff bytes and sixteen copies of the six-byte MAC: 6 + 16 * 6 = 102. The buffer is larger
  // than that, so extra bytes would not pass unnoticed.
  ASSERT_EQ(n, 102);
  for (int i = 0; i < 6; i++) EXPECT_EQ(buf[i], 0xff) << i;
  for (int rep = 0; rep < 16; rep++) {
    for (int i = 0; i < 6; i++) EXPECT_EQ(buf[6 + rep * 6 + i], testMAC[i]) << rep << " " << i;
  }
}

TEST(listIfaces, seesLoopback) {
  auto [ifaces, err] = listIfaces();
  ASSERT_FALSE(err) << err.Text();
  auto lo = std::find_if(ifaces.begin(), ifaces.end(), [](const ifaceInfo& i) {
#ifdef _WIN32
    // Windows names it "Loopback Pseudo-Interface 1" or the like.
    return (i.Flags & flagLoopback) != 0;
#else
    return i.Name == "lo";
#endif
  });
  ASSERT_NE(lo, ifaces.end());
  EXPECT_TRUE(lo->Flags & flagLoopback);
  EXPECT_TRUE(lo->Flags & flagUp);
  // Loopback has no hardware address, which must show as an empty MAC and not as six zero bytes.
  EXPECT_TRUE(lo->MAC.empty());
  bool found = false;
  for (const auto& a : lo->Addrs) {
    // The comparison is with four bytes, so listIfaces must give IPv4 addresses in their short
    // form, not the 16-byte mapped one.
    if (a.ip == std::vector<uint8_t>{127, 0, 0, 1}) {
      found = true;
      EXPECT_EQ(a.mask, (std::vector<uint8_t>{255, 0, 0, 0}));
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vantoric
