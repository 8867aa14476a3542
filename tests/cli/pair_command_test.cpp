// pair_command_test.cpp: tests of cli/pair_command.h.
#include "cli/pair_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/encoding.h"
#include "base/format.h"
#include "channel/identity.h"
#include "relay/reach/addresses.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

ipNet v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {{a, b, c, d}, {255, 255, 255, 0}}; }

ipNet mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, std::vector<uint8_t>(16, 0xff)};
}

ipNet v6() {
  return {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::vector<uint8_t>(16, 0xff)};
}

ifaceInfo iface(std::string name, std::vector<ipNet> addrs, unsigned flags = flagUp) {
  return {std::move(name), flags, std::move(addrs), {}};
}

// ---- addresses and the texts built from them ----

TEST(RelayAddresses, Cases) {
  const std::vector<ifaceInfo> fiveLAN = {
      iface("eth0", {v4(192, 168, 1, 2), v4(192, 168, 1, 3), v4(10, 0, 0, 4)}),
      iface("eth1", {v4(10, 0, 0, 5), v4(172, 16, 0, 6)}),
  };
  std::vector<ifaceInfo> withVPN = fiveLAN;
  withVPN.push_back(iface("tailscale0", {v4(100, 101, 2, 3)}));
  struct tc {
    const char* name;
    std::vector<ifaceInfo> ifaces;
    std::string host;
    std::vector<std::string> want;
  };
  const tc cases[] = {
      {"only loopback, bridges, down and IPv6: the host name",
       {iface("lo", {v4(127, 0, 0, 1)}, flagUp | flagLoopback),
        iface("docker0", {v4(172, 17, 0, 1)}), iface("veth12", {v4(172, 17, 0, 2)}),
        iface("br-abc", {v4(172, 18, 0, 1)}), iface("virbr0", {v4(192, 168, 122, 1)}),
        iface("eth9", {v4(10, 9, 9, 9)}, 0), iface("eth0", {v6()})},
       "box",
       {"box:7420"}},
      {"an IPv6 host name in brackets", {}, "fe80::1", {"[fe80::1]:7420"}},
      {"five LAN addresses: the first four",
       fiveLAN,
       "box",
       {"192.168.1.2:7420", "192.168.1.3:7420", "10.0.0.4:7420", "10.0.0.5:7420"}},
      {"five LAN and one overlay: three and the overlay",
       withVPN,
       "box",
       {"192.168.1.2:7420", "192.168.1.3:7420", "10.0.0.4:7420", "100.101.2.3:7420"}},
      {"mapped IPv4 taken, repeats skipped, overlay last",
       {iface("wg0", {v4(100, 64, 0, 1)}), iface("eth0", {mapped(192, 168, 1, 2), v6()}),
        iface("eth1", {v4(192, 168, 1, 2), v4(100, 128, 0, 1)})},
       "box",
       {"192.168.1.2:7420", "100.128.0.1:7420", "100.64.0.1:7420"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relayAddresses(c.ifaces, 7420, c.host), c.want) << c.name;
  }
}

TEST(PairTexts, TypedLines) {
  struct tc {
    std::vector<std::string> addrs, want;
  };
  const tc cases[] = {
      {{}, {}},
      {{"box:7420"}, {"box:7420"}},
      {{"192.168.1.2:7420", "10.0.0.1:7420"}, {"192.168.1.2:7420"}},
      {{"192.168.1.2:7420", "10.0.0.1:7420", "100.70.0.1:7420", "100.127.0.1:7420"},
       {"192.168.1.2:7420", "100.70.0.1:7420"}},
      {{"100.70.0.1:7420", "100.80.0.1:7420"}, {"100.70.0.1:7420"}},
      {{"192.168.1.2:7420", "100.128.0.1:7420", "100.63.255.255:7420"}, {"192.168.1.2:7420"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(typedLines(c.addrs), c.want) << ::testing::PrintToString(c.addrs);
}

TEST(PairTexts, URI) {
  // 65 bytes whose base64 holds '+' and '/' and would need padding.
  std::string pub = "\xfb\xff\xfe" + std::string(62, 'a');
  std::string uri = pairURI(pub, {"192.168.1.2:7420", "[fe80::1]:7420"}, "ABCDE12345");
  EXPECT_EQ(uri, "vantoric-relay:?v=1&k=" + base::Base64RawURL(pub) +
                     "&a=192.168.1.2:7420,[fe80::1]:7420&s=ABCDE12345");
  EXPECT_EQ(uri.rfind("vantoric-relay:?v=1&k=-__-", 0), 0u);
  EXPECT_EQ(uri.find("&a="), std::string("vantoric-relay:?v=1&k=").size() + 87);
}

// ---- the QR code as printed ----

// The module rows of the half-block drawing between the heading and the typed lines.
std::vector<std::vector<bool>> modulesOf(const std::string& printed) {
  const std::string head = "Scan this in vantoric: Settings, Relays, Pair a relay.\n\n";
  size_t from = printed.find(head);
  size_t to = printed.find("\nOr type one of these in the app:\n");
  if (from == std::string::npos || to == std::string::npos) return {};
  std::string draw = printed.substr(from + head.size(), to - from - head.size());
  for (std::string esc : {"\x1b[30;107m", "\x1b[0m"})
    for (size_t p; (p = draw.find(esc)) != std::string::npos;) draw.erase(p, esc.size());
  std::vector<std::vector<bool>> rows;
  size_t start = 0;
  for (size_t nl; (nl = draw.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = draw.substr(start, nl - start);
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      bool t = false, b = false;
      if (line[i] == ' ') {
        i++;
      } else if (line.compare(i, 3, "\u2588") == 0) {
        t = b = true, i += 3;
      } else if (line.compare(i, 3, "\u2580") == 0) {
        t = true, i += 3;
      } else if (line.compare(i, 3, "\u2584") == 0) {
        b = true, i += 3;
      } else {
        return {};
      }
      top.push_back(t);
      bottom.push_back(b);
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// What zbarimg reads off the drawing in printed.
std::string decodePrinted(const std::string& printed) {
  auto rows = modulesOf(printed);
  if (rows.empty()) return "<no drawing>";
  const int scale = 4;
  const size_t w = rows[0].size() * scale, h = rows.size() * scale;
  std::string img = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (size_t py = 0; py < h; py++)
    for (size_t px = 0; px < w; px++) {
      const auto& row = rows[py / scale];
      img += px / scale < row.size() && row[px / scale] ? '\0' : '\xff';
    }
  TempDir dir;
  writeFile(dir.file("code.pgm"), img);
  auto r = testing::runProgram({"zbarimg", "--raw", "-q", dir.file("code.pgm")});
  if (r.code != 0) return "<zbarimg exit " + std::to_string(r.code) + ">";
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// ---- runPair with a fake clock and sleep on a store in a temp dir ----

std::string key(int n) {
  std::string k(65, '\0');
  k[0] = 4;
  for (size_t i = 1; i < k.size(); i++) k[i] = static_cast<char>(n * 37 + i);
  return k;
}

// runPair on a store in a temp dir, with a fake clock and sleep and two fixed interfaces.
struct pairHarness {
  pairHarness() : st(dir.path(), static_cast<int>(geteuid())) {}

  // onSleep(n) runs at the waiting loop's n-th 500 ms sleep (from 1) and may change the store,
  // move the clock or cancel.
  base::Error run(std::function<void(int)> onSleep, bool colour = false) {
    pairEnv env;
    env.port = 7420;
    env.output = [this](std::string_view s) { out += s; };
    env.colour = colour;
    env.now = [this] { return clock; };
    env.sleep = [this, onSleep](std::stop_token ctx, base::Duration d) {
      if (d == 500 * base::Millisecond) {
        if (code.empty()) code = st.loadPairing(clock).value.Code;
        onSleep(++sleeps);
      } else {
        linkSleeps++;
      }
      clock += d;
      return !ctx.stop_requested();
    };
    env.interfaces = [] {
      return base::Result<std::vector<ifaceInfo>>{
          {iface("eth0", {v4(192, 168, 1, 20)}), iface("tailscale0", {v4(100, 100, 7, 8)})}, {}};
    };
    env.waitLink = [sleep = env.sleep](std::stop_token ctx, relayStore& s) {
      return waitLinkUp(ctx, s, 5 * base::Second, 250 * base::Millisecond, sleep);
    };
    env.self.goos = "linux";  // the offer stays silent: no sudo user
    return runPair(stop.get_token(), st, env);
  }

  void addDevice(int n, const std::string& name, const std::string& admit = "") {
    deviceRec rec;
    rec.Name = name;
    rec.Admit = admit;
    ASSERT_FALSE(st.addDeviceWith(key(n), clock, rec).err);
  }
  bool pairingLeft() { return std::filesystem::exists(dir.file("pairing.json")); }
  std::string shown() const { return code.substr(0, 5) + "-" + code.substr(5); }

  TempDir dir;
  relayStore st;
  std::stop_source stop;
  base::Time clock = base::FromUnix(1'800'000'000);
  std::string out, code;
  int sleeps = 0, linkSleeps = 0;
};

const std::vector<std::string> harnessAddrs = {"192.168.1.20:7420", "100.100.7.8:7420"};

TEST(PairRun, NewDevicePrintsEverythingAndEnds) {
  pairHarness h;
  h.addDevice(1, "Old");
  writeFile(h.dir.file("link.json"), "{\"up\": true}\n");
  base::Error err = h.run([&](int n) {
    if (n == 2) h.addDevice(2, "Joined", "someadmit");  // joining is not pairing
    if (n == 4) {
      h.addDevice(3, "Pixel 9");
      ASSERT_FALSE(h.st.clearPairing());  // as the relay does
    }
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(h.sleeps, 4);
  EXPECT_EQ(h.linkSleeps, 0);
  ASSERT_EQ(h.code.size(), 10u);
  auto id = h.st.identity().value;

  EXPECT_EQ(h.out.substr(h.out.find("\nOr type")),
            "\nOr type one of these in the app:\n"
            "  192.168.1.20:7420 " +
                h.shown() +
                "\n"
                "  100.100.7.8:7420 " +
                h.shown() +
                "\n"
                "  " +
                id.ID() + " " + h.shown() +
                "   (from anywhere, through vantoric)\n"
                "\nRelay fingerprint: " +
                id.Fingerprint() +
                "\n"
                "The code works once and for 10 minutes. Waiting for a device (Ctrl-C to "
                "cancel)...\n"
                "Paired with Pixel 9.\n");
  EXPECT_EQ(h.out.rfind("Scan this in vantoric: Settings, Relays, Pair a relay.\n\n", 0), 0u);
  EXPECT_EQ(decodePrinted(h.out), pairURI(id.Public(), harnessAddrs, h.code));
}

TEST(PairRun, ColourDrawingDecodesAndLinkDownLine) {
  pairHarness h;
  base::Error err = h.run(
      [&](int n) {
        if (n == 1) h.addDevice(5, "Tab");
      },
      true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(h.linkSleeps, 20);  // 5 s in 250 ms steps
  EXPECT_NE(h.out.find("\x1b[30;107m"), std::string::npos);
  EXPECT_NE(h.out.find("\n  (From anywhere, through vantoric: its server could not be reached "
                       "from this relay.)\n\nRelay fingerprint: "),
            std::string::npos);
  EXPECT_EQ(decodePrinted(h.out), pairURI(h.st.identity().value.Public(), harnessAddrs, h.code));
}

TEST(PairRun, KnownDevicePairedAgainCounts) {
  pairHarness h;
  h.clock -= base::Hour;
  h.addDevice(1, "Phone");
  h.clock += base::Hour;
  std::string id = h.st.loadDevices().value.at(0).ID;
  base::Error err = h.run([&](int n) {
    if (n == 3) {
      ASSERT_TRUE(h.st.pairAgain(id, "", "", h.clock).value);
    }
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(h.sleeps, 3);
  EXPECT_NE(h.out.find("Paired with Phone.\n"), std::string::npos);
}

// Every way out but a pairing seen while waiting leaves no pairing.json behind.
TEST(PairRun, WaysOut) {
  struct tc {
    const char* name;
    std::function<void(pairHarness&, int)> act;
    std::string wantErr;  // empty: a device paired
    int wantSleeps;
  };
  const tc cases[] = {
      {"five wrong codes",
       [](pairHarness& h, int n) {
         if (n != 3) return;
         for (int i = 0; i < 5; i++) ASSERT_FALSE(h.st.wrongTry(h.code, h.clock).err);
       },
       "the code is void: too many wrong tries", 3},
      {"four wrong codes leave it open; then ten minutes pass",
       [](pairHarness& h, int n) {
         if (n == 1) {
           for (int i = 0; i < 4; i++) ASSERT_FALSE(h.st.wrongTry(h.code, h.clock).err);
         }
         if (n == 6) h.clock += 10 * base::Minute;
       },
       "the code ran out before a device paired", 6},
      {"cancelled",
       [](pairHarness& h, int n) {
         if (n == 5) h.stop.request_stop();
       },
       "pairing cancelled", 5},
      {"cancelled just after a phone paired",
       [](pairHarness& h, int n) {
         if (n != 2) return;
         h.addDevice(9, "Late");
         h.stop.request_stop();
       },
       "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairHarness h;
    base::Error err = h.run([&](int n) { c.act(h, n); });
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(h.sleeps, c.wantSleeps);
    EXPECT_FALSE(h.pairingLeft());
    if (c.wantErr.empty()) {
      EXPECT_NE(h.out.find("Paired with Late.\n"), std::string::npos);
    }
  }
}

TEST(PairRun, StoreErrors) {
  {
    SCOPED_TRACE("before the pairing opens: nothing is left");
    pairHarness h;
    ASSERT_FALSE(h.st.prepare().err);
    writeFile(h.dir.file("devices.json"), "{not json");
    base::Error err = h.run([](int) {});
    EXPECT_NE(err.Text().find("devices.json"), std::string::npos) << err.Text();
    EXPECT_FALSE(h.pairingLeft());
    EXPECT_EQ(h.out, "");
  }
  {
    SCOPED_TRACE("while waiting: the pairing stays open to run out by itself");
    pairHarness h;
    base::Error err = h.run([&](int n) {
      if (n == 2) writeFile(h.dir.file("devices.json"), "{not json");
    });
    EXPECT_NE(err.Text().find("devices.json"), std::string::npos) << err.Text();
    EXPECT_EQ(h.sleeps, 2);
    EXPECT_TRUE(h.pairingLeft());
  }
}

TEST(PairWaitLink, StepsAndLimit) {
  TempDir dir;
  relayStore st(dir.path(), static_cast<int>(geteuid()));
  int slept = 0;
  std::function<void(int)> onSleep = [](int) {};
  auto sleep = [&](std::stop_token, base::Duration d) {
    EXPECT_EQ(d, 250 * base::Millisecond);
    onSleep(++slept);
    return slept < 100;  // the 100th sleep is cut short
  };
  auto wait = [&](base::Duration limit) {
    slept = 0;
    return waitLinkUp({}, st, limit, 250 * base::Millisecond, sleep);
  };
  EXPECT_FALSE(wait(5 * base::Second));
  EXPECT_EQ(slept, 20);

  onSleep = [&](int n) {
    if (n == 3) writeFile(dir.file("link.json"), "{\"Up\": true, \"at\": 5}\n");
  };
  EXPECT_TRUE(wait(5 * base::Second));
  EXPECT_EQ(slept, 3);

  std::filesystem::remove(dir.file("link.json"));
  onSleep = [](int) {};
  EXPECT_FALSE(wait(base::Hour));
  EXPECT_EQ(slept, 100);
}

// ---- the real program ----

TEST(PairProgram, SigtermCancels) {
  TempDir dir;
  // The link flag up spares the 5 s wait for a backend link.
  writeFile(dir.file("link.json"), "{\"up\": true}\n");
  int outp[2], errp[2];
  ASSERT_EQ(pipe2(outp, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(errp, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    execl(VANTORIC_BIN, VANTORIC_BIN, "relay", "pair", "--state", dir.path().c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(outp[1]);
  close(errp[1]);

  std::string out, err;
  char buf[4096];
  const std::string waiting = "Waiting for a device (Ctrl-C to cancel)...\n";
  bool signalled = false;
  for (bool outOpen = true, errOpen = true; outOpen || errOpen;) {
    pollfd fds[2] = {{outOpen ? outp[0] : -1, POLLIN, 0}, {errOpen ? errp[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; i++) {
      if (!fds[i].revents) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0)
        (i == 0 ? outOpen : errOpen) = false;
      else
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
    }
    if (!signalled && out.find(waiting) != std::string::npos) {
      EXPECT_TRUE(std::filesystem::exists(dir.file("pairing.json")));
      kill(pid, SIGTERM);
      signalled = true;
    }
  }
  close(outp[0]);
  close(errp[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(signalled) << out << err;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // No relay serves the directory: pair says so first.
  EXPECT_EQ(err, "warning: no relay is serving " + dir.path() +
                     ", so no phone can pair with this code; the service's state is in "
                     "/var/lib/vantoric-relay, a relay of your own is named with --state\n"
                     "vantoric: pairing cancelled\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("pairing.json")));
  EXPECT_EQ(out.find("\x1b["), std::string::npos);  // a pipe gets no colour

  auto [id, ierr] = relayStore(dir.path(), static_cast<int>(geteuid())).identity();
  ASSERT_FALSE(ierr);
  EXPECT_NE(out.find("  " + id.ID() + " "), std::string::npos);
  std::string uri = decodePrinted(out);
  EXPECT_EQ(uri.rfind("vantoric-relay:?v=1&k=" + base::Base64RawURL(id.Public()) + "&a=", 0), 0u)
      << uri;
}

}  // namespace
}  // namespace vantoric
