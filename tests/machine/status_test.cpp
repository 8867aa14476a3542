// status_test.cpp: tests of machine/status.h.
#include "machine/status.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include "base/sys_windows.h"
#endif

#include "base/format.h"
#include "base/flags.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

std::string fixture(const std::string& name) {
  return testing::readFile(std::string(VANTORIC_SOURCE_DIR) + "/tests/testdata/proc/" + name);
}

// Text captured from a Linux machine: a 2-CPU virtual machine with lo, two ifb devices and eth0.
TEST(procParsers, readCapturedText) {
  // cpu  5987 0 4087 46019 239 0 166 0 0 0
  cpuTimes cpu = parseProcStat(fixture("stat.txt"));
  ASSERT_TRUE(cpu.ok);
  EXPECT_EQ(cpu.cpuTotal, 5987u + 4087 + 46019 + 239 + 166);
  EXPECT_EQ(cpu.cpuBusy, 5987u + 4087 + 166);

  memory mem = parseMeminfo(fixture("meminfo.txt"));
  ASSERT_TRUE(mem.ok);
  EXPECT_EQ(mem.total, 24683548ull * 1024);
  EXPECT_EQ(mem.used, (24683548ull - 24280112) * 1024);

  // lo is left out; the ifb devices count with 0 bytes.
  netBytes net = parseNetDev(fixture("net_dev.txt"));
  ASSERT_TRUE(net.ok);
  EXPECT_EQ(net.rx, 24933470u);
  EXPECT_EQ(net.tx, 51771u);
}

// The watcher runs one cat of all three files; each parser must pick its own lines out of that.
TEST(procParsers, concatenatedFilesGiveTheSameNumbers) {
  std::string all = fixture("stat.txt") + fixture("meminfo.txt") + fixture("net_dev.txt");
  cpuTimes a = parseProcStat(all), b = parseProcStat(fixture("stat.txt"));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.cpuBusy, b.cpuBusy);
  EXPECT_EQ(a.cpuTotal, b.cpuTotal);
  memory m = parseMeminfo(all);
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(m.total, parseMeminfo(fixture("meminfo.txt")).total);
  EXPECT_EQ(m.used, parseMeminfo(fixture("meminfo.txt")).used);
  netBytes n = parseNetDev(all);
  EXPECT_TRUE(n.ok);
  EXPECT_EQ(n.rx, 24933470u);
  EXPECT_EQ(n.tx, 51771u);
}

TEST(parseProcStat, cases) {
  struct {
    std::string text;
    bool ok;
    uint64_t busy, total;
  } cases[] = {
      {"cpu  1 2 3 4 5 6 7 8\n", true, 1 + 2 + 3 + 6 + 7 + 8, 36},
      // Only four numbers after the label: not accepted.
      {"cpu 1 2 3 4\n", false, 0, 0},
      {"cpu 1 2 3 4 5\n", true, 6, 15},
      // Numbers past the eighth (guest, guest_nice) are already in user and nice.
      {"cpu 1 1 1 1 1 1 1 1 100 100\n", true, 6, 8},
      {"cpu 1 2 x 4 5 6 7 8\n", false, 0, 0},
      {"cpu 1 2 -3 4 5 6 7 8\n", false, 0, 0},
      {"cpu 1 2 3 4 5 6 7 99999999999999999999\n", false, 0, 0},
      {"cpu0 1 2 3 4 5 6 7 8\nintr 5\n", false, 0, 0},
      {"", false, 0, 0},
      // The first matching line wins; a short one before it is passed over.
      {"cpu 9 9\r\ncpu 1 0 0 1 0 0 0 0\r\ncpu 5 5 5 5 5 5 5 5\n", true, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cpuTimes t = parseProcStat(c.text);
    EXPECT_EQ(t.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(t.cpuBusy, c.busy);
      EXPECT_EQ(t.cpuTotal, c.total);
    }
  }
}

TEST(parseMeminfo, cases) {
  struct {
    std::string text;
    bool ok;
    uint64_t usedKB, totalKB;
  } cases[] = {
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nBuffers: 50 kB\n", true, 400,
       1000},
      // Without MemAvailable: MemFree + Buffers + Cached.
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n", true, 600, 1000},
      {"MemTotal: 1000 kB\nMemFree: 100 kB\n", true, 900, 1000},
      // More available than total (a racing read) is clamped, not wrapped.
      {"MemTotal: 1000 kB\nMemAvailable: 5000 kB\n", true, 0, 1000},
      {"MemFree: 100 kB\nMemAvailable: 600 kB\n", false, 0, 0},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", false, 0, 0},
      {"MemTotal: lots\nMemAvailable: 600 kB\n", false, 0, 0},
      // The key is taken as it stands, so an indented one is another key.
      {" MemTotal: 1000 kB\n", false, 0, 0},
      {"garbage without colons\n\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    memory m = parseMeminfo(c.text);
    EXPECT_EQ(m.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(m.used, c.usedKB * 1024);
      EXPECT_EQ(m.total, c.totalKB * 1024);
    }
  }
}

TEST(parseNetDev, countsRealInterfacesOnly) {
  std::string text =
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes packets\n";
  for (std::string name : {"lo", "docker0", "veth12ab", "br-1234", "virbr0", "tailscale0"})
    text += "  " + name + ": 1000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n";
  text += "  eth0: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n";
  text += " wlan0:5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n";
  // Too few fields, or counters that are not numbers: passed over.
  text += "  eth1: 10 1 0 0 0 0 0 0\n";
  text += "  eth2: x 1 0 0 0 0 0 0 20 1\n";
  netBytes n = parseNetDev(text);
  EXPECT_TRUE(n.ok);
  EXPECT_EQ(n.rx, 15u);
  EXPECT_EQ(n.tx, 27u);

  EXPECT_FALSE(parseNetDev("  lo: 1 1 0 0 0 0 0 0 1 1\n").ok);
  EXPECT_FALSE(parseNetDev("").ok);
}

TEST(descriptionSkipped, loopbackAndTailscale) {
  EXPECT_TRUE(descriptionSkipped("Tailscale Tunnel"));
  EXPECT_TRUE(descriptionSkipped("Software Loopback Interface 1"));
  EXPECT_FALSE(descriptionSkipped("Intel(R) Ethernet Connection I219-V"));
}

TEST(computeStatus, roundingAndNullRules) {
  const counters base{1000, 10000, true, 5000, 7000, true};
  const memory mem{300, 1000, true};
  auto cpu = [&](uint64_t dBusy, uint64_t dTotal) {
    counters c = base;
    c.cpuBusy += dBusy;
    c.cpuTotal += dTotal;
    return computeStatus(base, base::Second, c, mem).cpuPercent;
  };
  EXPECT_EQ(cpu(49, 400), 12.3);  // 12.25: halves away from zero
  EXPECT_EQ(cpu(1234, 10000), 12.3);
  EXPECT_EQ(cpu(500, 400), 100.0);  // skewed counters
  EXPECT_EQ(cpu(0, 400), 0.0);
  EXPECT_EQ(cpu(0, 0), std::nullopt);
  {
    counters back = base;
    back.cpuBusy -= 1;
    back.cpuTotal += 100;
    EXPECT_EQ(computeStatus(base, base::Second, back, mem).cpuPercent, std::nullopt);
    counters noCPU = base;
    noCPU.hasCPU = false;
    noCPU.cpuTotal += 100;
    Status s = computeStatus(base, base::Second, noCPU, mem);
    EXPECT_EQ(s.cpuPercent, std::nullopt);
    EXPECT_EQ(s.memUsedBytes, 300u);
  }

  counters later = base;
  later.rx += 3000;
  later.tx += 1501;
  Status s = computeStatus(base, 1500 * base::Millisecond, later, mem);
  EXPECT_EQ(s.netRxBytesPerSec, 2000u);
  EXPECT_EQ(s.netTxBytesPerSec, 1000u);  // 1000.67 truncated
  EXPECT_EQ(s.memUsedBytes, 300u);
  EXPECT_EQ(s.memTotalBytes, 1000u);

  // A 32-bit counter that wrapped between the samples makes both rates null.
  counters wrapped = base;
  wrapped.rx = 10;
  wrapped.tx += 100;
  s = computeStatus(base, base::Second, wrapped, mem);
  EXPECT_EQ(s.netRxBytesPerSec, std::nullopt);
  EXPECT_EQ(s.netTxBytesPerSec, std::nullopt);
  EXPECT_EQ(computeStatus(base, base::Duration::zero(), later, mem).netRxBytesPerSec, std::nullopt);
  counters noNet = later;
  noNet.hasNet = false;
  EXPECT_EQ(computeStatus(base, base::Second, noNet, mem).netTxBytesPerSec, std::nullopt);

  s = computeStatus(base, base::Second, later, memory{});
  EXPECT_EQ(s.memUsedBytes, std::nullopt);
  EXPECT_EQ(s.memTotalBytes, std::nullopt);
}

TEST(statusJSON, allKeysInOrderWithNullsAndReadsBack) {
  Status s;
  s.cpuPercent = 12.3;
  s.netRxBytesPerSec = 18446744073709551615ull;
  s.netTxBytesPerSec = 0;
  std::string text = base::JSONCompact(statusJSON(s));
  EXPECT_EQ(text, R"({"cpu_percent":12.3,"mem_used_bytes":null,"mem_total_bytes":null,)"
                  R"("net_rx_bytes_per_sec":18446744073709551615,"net_tx_bytes_per_sec":0})");
  auto [back, err] = parseStatus(text);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back, s);

  EXPECT_EQ(parseStatus(R"({"mem_used_bytes":-1})").err.Text(), "mem_used_bytes: wrong type");
  EXPECT_EQ(parseStatus(R"({"CPU_PERCENT":"high"})").err.Text(), "cpu_percent: wrong type");
  EXPECT_TRUE(parseStatus("not json").err);
}

// A clock and a sleep that only move when the command asks, with readers that can be made to
// report what a failed system call leaves behind.
struct fakeSystem {
  std::chrono::steady_clock::time_point t{};
  std::vector<base::Duration> slept;
  int reads = 0;
  bool cpuFails = false;
  base::Error readErr;

  statusEnv env() {
    statusEnv e;
    e.now = [this] { return t; };
    e.sleep = [this](base::Duration d) {
      slept.push_back(d);
      t += d;
    };
    e.readCounters = [this]() -> base::Result<counters> {
      if (readErr) return {{}, readErr};
      reads++;
      counters c{reads * 100ull, reads * 400ull, !cpuFails, reads * 1000ull, reads * 500ull, true};
      return {c, {}};
    };
    e.readMemory = [this]() -> base::Result<memory> {
      // Reading memory takes a while; the elapsed time must include it.
      t += 250 * base::Millisecond;
      return {memory{1 << 20, 4 << 20, true}, {}};
    };
    return e;
  }
};

TEST(status, samplesOneSecondApartAndPrintsOneLine) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--json"}, {}}) {
    fakeSystem sys;
    std::string out;
    base::Error err = runStatus(sys.env(), args, [&](std::string_view s) { out += s; });
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(sys.slept, std::vector<base::Duration>{base::Second});
    // 1000 bytes over 1.25 s.
    EXPECT_EQ(out,
              "{\"cpu_percent\":25,\"mem_used_bytes\":1048576,\"mem_total_bytes\":4194304,"
              "\"net_rx_bytes_per_sec\":800,\"net_tx_bytes_per_sec\":400}\n");
  }
}

TEST(status, failuresAndUsage) {
  fakeSystem noCPU;
  noCPU.cpuFails = true;
  std::string out;
  ASSERT_FALSE(runStatus(noCPU.env(), {}, [&](std::string_view s) { out += s; }));
  EXPECT_EQ(out.rfind("{\"cpu_percent\":null,\"mem_used_bytes\":1048576,", 0), 0u) << out;

  fakeSystem broken;
  broken.readErr = base::Error::New("open /proc/stat: no such file or directory");
  out.clear();
  EXPECT_EQ(runStatus(broken.env(), {}, [&](std::string_view s) { out += s; }).Text(),
            "open /proc/stat: no such file or directory");
  EXPECT_EQ(out, "");

  fakeSystem sys;
  base::Error err = runStatus(sys.env(), {"now"}, [&](std::string_view s) { out += s; });
  EXPECT_EQ(err.Text(), "usage: vantoric status --json");
  EXPECT_NE(err.As<usageError>(), nullptr);
  err = runStatus(sys.env(), {"--jsn"}, [&](std::string_view s) { out += s; });
  EXPECT_NE(err.As<usageError>(), nullptr);
  EXPECT_EQ(sys.reads, 0);
  EXPECT_EQ(out, "");
}

// The real readers on this machine, through the whole command.
TEST(status, readsThisMachine) {
  std::string out;
  base::Error err = cmdStatus({"--json"}, [&](std::string_view s) { out += s; });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(out.find('\n'), out.size() - 1);
  auto [s, perr] = parseStatus(out);
  ASSERT_FALSE(perr) << perr.Text();
  ASSERT_TRUE(s.cpuPercent.has_value());
  EXPECT_GE(*s.cpuPercent, 0);
  EXPECT_LE(*s.cpuPercent, 100);
#ifdef _WIN32
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
  EXPECT_EQ(s.memTotalBytes, ms.ullTotalPhys);
  // The interface table is always there, if only with loopback left out of it.
  EXPECT_TRUE(s.netRxBytesPerSec.has_value());
#else
  EXPECT_EQ(s.memTotalBytes, parseMeminfo(testing::readFile("/proc/meminfo")).total);
#endif
  EXPECT_TRUE(s.memUsedBytes.has_value());
}

}  // namespace
}  // namespace vantoric
