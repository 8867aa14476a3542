// scan_test.cpp: tests of machine/scan.h.
#include "machine/scan.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/flags.h"
#include "support/process.h"

namespace vantoric {
namespace {

// Tests compare the JSON text, so one string checks order, fields and absent keys at once. A host
// with an empty name yields no "name" key.
std::string hostsText(const std::vector<Host>& hosts) {
  return base::JSONCompact(hostsJSON(hosts));
}

// Each row tries one rule. Flags 0x2 has the complete bit, and 0x6 has it along with another bit,
// so both rows stay; 0x0 lacks it. In 01:00:5e:... the lowest bit of the first byte marks a group
// address, so that row goes even though it is complete. Flags that are not a number, a line with
// too few columns and the heading are passed over without failing the rest.
TEST(parseProcARP, keepsCompleteUnicastEntries) {
  const std::string text =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         a0:b1:c2:d3:e4:f5     *        eth0\n"
      "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.9      0x1         0x6         02:00:00:00:00:09     *        wlan0\n"
      "192.168.1.10     0x1         0x2         01:00:5e:00:00:fb     *        eth0\n"
      "192.168.1.11     0x1         0xzz        02:00:00:00:00:0b     *        eth0\n"
      "garbage\n";
  EXPECT_EQ(hostsText(parseProcARP(text)),
            R"([{"ip":"192.168.1.1","mac":"a0:b1:c2:d3:e4:f5","interface":"eth0"},)"
            R"({"ip":"192.168.1.9","mac":"02:00:00:00:00:09","interface":"wlan0"}])");
}

std::vector<Host> someHosts(size_t n) {
  std::vector<Host> hosts;
  for (size_t i = 0; i < n; i++)
    hosts.push_back(Host{"10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                         "02:00:00:00:00:01", "eth0", ""});
  return hosts;
}

TEST(addNames, firstNameTrimmedWithoutTrailingDot) {
  auto hosts = someHosts(4);
  addNames(
      hosts,
      [](const std::string& ip, base::MonoTime) -> std::vector<std::string> {
        // The four answers are several names, a name with blanks around it, no name, and a bare
        // dot that is empty once trimmed. Answers are picked by address, so the order in which
        // look-ups run does not matter.
        if (ip == "10.0.0.1") return {"nas.home.arpa.", "other.name."};
        if (ip == "10.0.0.2") return {" printer.lan \n"};
        if (ip == "10.0.0.3") return {};
        return {"."};
      },
      // Every lookup answers, so this never waits for the deadline.
      base::Hour);
  EXPECT_EQ(hosts[0].name, "nas.home.arpa");
  EXPECT_EQ(hosts[1].name, "printer.lan");
  EXPECT_EQ(hosts[2].name, "");
  EXPECT_EQ(hosts[3].name, "");
}

// Look-ups that answer only at their deadline, or later, are dropped, and every look-up task
// has ended and been joined when addNames returns: none is left running to touch the list (the
// caller may have moved on or freed it) or to pile up over repeated scans.
TEST(addNames, lateAnswersAreDroppedAndEveryLookupHasEndedOnReturn) {
  struct {
    const char* name;
    base::Duration timeout;
  } cases[] = {{"deadline already passed", base::Duration::zero()},
               {"deadline reached while waiting", 50 * base::Millisecond}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because look-ups may run on several threads at once.
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    std::atomic<bool> deadlineGiven{true};
    // Taken before addNames starts, so a deadline of its own clock reading plus the timeout cannot
    // fall before this time plus the timeout. An earlier one means the look-up was given less time
    // than the caller allowed.
    const base::MonoTime before = base::MonoNow();
    lookupFunc lookup = [&](const std::string&, base::MonoTime deadline) {
      running++;
      started++;
      if (deadline < before + c.timeout) deadlineGiven = false;
      // A slow resolver that gives up only at the deadline, as reverseLookup is told to.
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock lk(mu);
      // Nobody notifies and the predicate is always false, so a spurious wake-up goes back to
      // waiting and only the deadline ends it. With a zero timeout that is at once.
      cv.wait_until(lk, deadline, [] { return false; });
      // Still running for a moment after the deadline, then answering too late.
      std::this_thread::yield();
      running--;
      return std::vector<std::string>{"late.example."};
    };
    auto hosts = someHosts(3);
    addNames(hosts, lookup, c.timeout);
    // All three look-ups start even when the deadline has already passed; a zero timeout does not
    // skip them.
    EXPECT_EQ(started.load(), 3);
    EXPECT_EQ(running.load(), 0);
    EXPECT_TRUE(deadlineGiven.load());
    // Searching the whole text covers all three hosts, since no other key or value in it contains
    // "name".
    EXPECT_EQ(hostsText(hosts).find("name"), std::string::npos);
  }
}

TEST(scanHosts, limitAndErrors) {
  auto table = [] { return base::Result<std::vector<Host>>{someHosts(600), {}}; };
  auto noNames = [](const std::string&, base::MonoTime) { return std::vector<std::string>{}; };
  // With 600 rows and a limit of 512 the first 512 stay in table order; the last is i = 511, which
  // is 10.0.2.12.
  auto [cut, err] = scanHosts(512, table, noNames);
  ASSERT_FALSE(err);
  EXPECT_TRUE(cut.cut);
  ASSERT_EQ(cut.hosts.size(), 512u);
  EXPECT_EQ(cut.hosts[511].ip, someHosts(512)[511].ip);
  // A limit of 0 means no limit, not an empty list.
  auto [all, err2] = scanHosts(0, table, noNames);
  EXPECT_FALSE(all.cut);
  EXPECT_EQ(all.hosts.size(), 600u);
  // A limit equal to the row count drops nothing, so the flag stays false: it tells that rows were
  // lost, not that the limit was reached.
  auto [exact, err3] = scanHosts(600, table, noNames);
  EXPECT_FALSE(exact.cut);

  auto unsupported = [] { return base::Result<std::vector<Host>>{{}, errNotSupported}; };
  EXPECT_TRUE(scanHosts(512, unsupported, noNames).err.Is(errNotSupported));
}

TEST(scanCommand, printsTheWholeTableOrTheError) {
  auto table = [] {
    return base::Result<std::vector<Host>>{{{"192.168.1.1", "a0:b1:c2:d3:e4:f5", "eth0", ""},
                                            {"fe80::1", "02:00:00:00:00:01", "wlan0", ""}},
                                           {}};
  };
  // The second host gets no answer, so its object must lack the "name" key, while the first shows
  // the dot trimmed and the angle brackets escaped.
  auto lookup = [](const std::string& ip, base::MonoTime) {
    return ip == "192.168.1.1" ? std::vector<std::string>{"router.<home>."}
                               : std::vector<std::string>{};
  };
  // Running without arguments and with --json must print the same text.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--json"}}) {
    std::string out;
    ASSERT_FALSE(runScan(
        args, [&](std::string_view s) { out += s; }, table, lookup));
    EXPECT_EQ(
        out,
        R"([{"ip":"192.168.1.1","mac":"a0:b1:c2:d3:e4:f5","interface":"eth0","name":"router.\u003chome\u003e"},)"
        R"({"ip":"fe80::1","mac":"02:00:00:00:00:01","interface":"wlan0"}])"
        "\n");
  }

  std::string out;
  // An empty table is a success and still prints a JSON array.
  auto empty = [] { return base::Result<std::vector<Host>>{}; };
  ASSERT_FALSE(runScan(
      {}, [&](std::string_view s) { out += s; }, empty, lookup));
  EXPECT_EQ(out, "[]\n");

  auto unsupported = [] { return base::Result<std::vector<Host>>{{}, errNotSupported}; };
  // A platform that cannot be read is not a usageError, so callers can tell it from a wrong
  // command line. The bad argument below is tried with a working table, so its error can only come
  // from the arguments.
  base::Error err = runScan(
      {}, [](std::string_view) {}, unsupported, lookup);
  EXPECT_EQ(err.Text(), "not supported on this platform");
  EXPECT_EQ(err.As<usageError>(), nullptr);
  err = runScan(
      {"all"}, [](std::string_view) {}, table, lookup);
  EXPECT_EQ(err.Text(), "usage: vantoric scan --json");
  EXPECT_NE(err.As<usageError>(), nullptr);
}

// A network namespace of the test's own with a neighbour table filled by hand.
class neighbourNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no network namespaces, and no neighbour table the program reads";
#else
    // Skipping returns from here while name_ is still empty, which tells TearDown there is nothing
    // to delete.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    // The process id keeps test processes running side by side from sharing a namespace. The name
    // is set before any step runs, so a set-up that fails halfway is cleaned up too.
    name_ = "vantoric-scan-" + std::to_string(getpid());
    // Order matters: the namespace must exist before the link, and the link must be up with an
    // address before neighbours are added to it.
    std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", name_},
        {"ip", "-n", name_, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {"ip", "-n", name_, "link", "set", "v0", "up"},
        {"ip", "-n", name_, "addr", "add", "192.168.77.1/24", "dev", "v0"},
    };
    auto neigh = [&](std::string ip, std::string mac, std::string nud) {
      std::vector<std::string> s = {"ip", "-n", name_, "neigh", "add", ip, "dev", "v0", "nud", nud};
      // Index 6 is "dev", right after the address, so the result reads "add IP lladdr MAC dev v0
      // nud STATE". An entry without a hardware address leaves the pair out.
      if (!mac.empty()) s.insert(s.begin() + 6, {"lladdr", mac});
      steps.push_back(s);
    };
    // Added out of order on purpose: .10 comes before .9 here, and sorting as text would also put
    // .10 and .16 ahead of .9, so the expected list holds only if addresses are compared as
    // numbers.
    neigh("192.168.77.10", "02:00:00:00:00:0a", "permanent");
    neigh("2001:db8::5", "02:00:00:00:00:0c", "permanent");
    neigh("192.168.77.9", "02:00:00:00:00:09", "stale");
    neigh("192.168.77.16", "02:00:00:00:00:10", "reachable");
    neigh("192.168.77.12", "", "incomplete");
    neigh("192.168.77.13", "01:00:5e:00:00:01", "permanent");
    neigh("192.168.77.14", "02:00:00:00:00:0e", "failed");
    for (const auto& s : steps) {
      auto r = testing::runProgram(s);
      ASSERT_EQ(r.code, 0) << s[3] << " " << s[4] << ": " << r.err;
    }
#endif
  }
  // googletest calls this after a skipped or failed SetUp as well, hence the check for an empty
  // name.
  void TearDown() override {
    if (!name_.empty()) testing::runProgram({"ip", "netns", "del", name_});
  }

  // systemARP on a thread that has entered the namespace; the test's own thread stays out.
  base::Result<std::vector<Host>> tableInside() {
    base::Result<std::vector<Host>> res;
#ifndef _WIN32
    // setns moves only the calling thread, and the move ends with that thread. Joining at once
    // keeps the captured references valid and makes res complete before it is returned.
    std::thread([&] {
      int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        res.err = base::Error::New("cannot enter the namespace");
        return;
      }
      // The thread stays in the namespace without the descriptor, which was only needed to enter
      // it.
      close(fd);
      res = systemARP();
    }).join();
#endif
    return res;
  }

  std::string name_;
};

TEST_F(neighbourNamespace, systemARPReadsResolvedNeighbours) {
  auto [hosts, err] = tableInside();
  ASSERT_FALSE(err) << err.Text();
  // Incomplete, failed and multicast entries are left out; IPv4 comes first, by address.
  EXPECT_EQ(hostsText(hosts),
            R"([{"ip":"192.168.77.9","mac":"02:00:00:00:00:09","interface":"v0"},)"
            R"({"ip":"192.168.77.10","mac":"02:00:00:00:00:0a","interface":"v0"},)"
            R"({"ip":"192.168.77.16","mac":"02:00:00:00:00:10","interface":"v0"},)"
            R"({"ip":"2001:db8::5","mac":"02:00:00:00:00:0c","interface":"v0"}])");
}

TEST_F(neighbourNamespace, scanCommandThroughTheProgram) {
  // The same entries as in the test above, now read by the built program, so this also covers
  // argument handling, printing and the final newline.
  auto r = testing::runProgram({"ip", "netns", "exec", name_, VANTORIC_BIN, "scan", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Reverse lookups cannot reach any resolver from inside, so no names.
  EXPECT_EQ(r.out, R"([{"ip":"192.168.77.9","mac":"02:00:00:00:00:09","interface":"v0"},)"
                   R"({"ip":"192.168.77.10","mac":"02:00:00:00:00:0a","interface":"v0"},)"
                   R"({"ip":"192.168.77.16","mac":"02:00:00:00:00:10","interface":"v0"},)"
                   R"({"ip":"2001:db8::5","mac":"02:00:00:00:00:0c","interface":"v0"}])"
                   "\n");
}

}  // namespace
}  // namespace vantoric
