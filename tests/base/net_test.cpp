// net_test.cpp: TCP streams on loopback: a read that waits ends at its deadline, at a deadline
// moved while it waits, and at Close from another thread, on both an accepted and a dialed
// connection.
#include "base/net.h"

#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/stream.h"
#include "base/time.h"

namespace vantoric::base {
namespace {

struct conns {
  std::unique_ptr<Stream> accepted, dialed;
};

conns connectPair() {
  conns p;
  auto [l, lerr] = ListenTCP("127.0.0.1:0");
  EXPECT_FALSE(lerr) << lerr.Text();
  if (lerr) return p;
  auto [d, derr] = DialTCP("127.0.0.1:" + std::to_string(l->Port()), 10 * Second);
  EXPECT_FALSE(derr) << derr.Text();
  auto [a, aerr] = l->Accept();
  EXPECT_FALSE(aerr) << aerr.Text();
  p.accepted = std::move(a);
  p.dialed = std::move(d);
  l->Close();
  return p;
}

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

TEST(tcpStream, aWaitingReadEndsAtItsDeadlineAMovedDeadlineOrClose) {
  struct row {
    const char* name;
    // Runs on another thread while the read waits.
    std::function<void(Stream& reader)> meanwhile;
    Duration deadline;  // from the read's start; zero for none
    const Error* want;
  };
  const row rows[] = {
      {"deadline", [](Stream&) {}, 300 * Millisecond, &ErrTimeout},
      {"deadline moved in", [](Stream& r) { r.SetReadDeadline(MonoNow()); }, Duration{},
       &ErrTimeout},
      {"deadline moved in from far", [](Stream& r) { r.SetReadDeadline(MonoNow()); },
       Hour, &ErrTimeout},
      {"closed", [](Stream& r) { r.Close(); }, Duration{}, &ErrClosed},
  };
  for (bool dialedSide : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (dialedSide ? ", dialed" : ", accepted"));
      conns p = connectPair();
      ASSERT_TRUE(p.accepted && p.dialed);
      Stream& reader = dialedSide ? *p.dialed : *p.accepted;
      reader.SetReadDeadline(r.deadline == Duration{} ? MonoTime{} : MonoNow() + r.deadline);
      std::jthread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r.meanwhile(reader);
      });
      uint8_t b[16];
      double cpu0 = threadCPUSeconds();
      auto [n, err] = reader.Read(b, sizeof b);
      EXPECT_EQ(n, 0u);
      EXPECT_TRUE(err.Is(*r.want)) << err.Text();
      // The read slept while it waited, it did not spin: tens of milliseconds of CPU would be
      // a loop retrying a socket that never blocks.
      EXPECT_LT(threadCPUSeconds() - cpu0, 0.03);
    }
  }
}

TEST(tcpStream, bytesThatComeWhileAReadWaitsAreReadAndAPassedDeadlineWins) {
  for (bool dialedSide : {false, true}) {
    SCOPED_TRACE(dialedSide ? "dialed reads" : "accepted reads");
    conns p = connectPair();
    ASSERT_TRUE(p.accepted && p.dialed);
    Stream& reader = dialedSide ? *p.dialed : *p.accepted;
    Stream& writer = dialedSide ? *p.accepted : *p.dialed;
    reader.SetReadDeadline(MonoNow() + 30 * Second);
    std::jthread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string m = "hello";
      EXPECT_FALSE(writer.Write(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    });
    uint8_t b[16];
    auto [n, err] = reader.Read(b, sizeof b);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), n), "hello");
    other.join();

    // Bytes are waiting, but the deadline has passed.
    const std::string m = "late";
    ASSERT_FALSE(writer.Write(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    reader.SetReadDeadline(MonoNow() - Millisecond);
    EXPECT_TRUE(reader.Read(b, sizeof b).err.Is(ErrTimeout));
    // And the end of the stream.
    reader.SetReadDeadline(MonoNow() + 30 * Second);
    EXPECT_FALSE(reader.Read(b, sizeof b).err);
    writer.Close();
    EXPECT_TRUE(reader.Read(b, sizeof b).err.Is(ErrEOF));
  }
}

// Address text as the relay's checks read it: IPv4 and IPv6 apart, host names and near misses
// refused, and the text given back in its usual form.
TEST(ipText, parsesAddressesAndRefusesTheRest) {
  struct row {
    const char* text;
    size_t size;       // 0: refused
    const char* back;  // IPText of the parsed bytes
  } rows[] = {
      {"192.168.1.20", 4, "192.168.1.20"},
      {"100.64.0.1", 4, "100.64.0.1"},
      {"::1", 16, "::1"},
      {"fe80::1", 16, "fe80::1"},
      {"::ffff:10.0.0.1", 16, "::ffff:10.0.0.1"},
      {"2001:DB8::1", 16, "2001:db8::1"},
      {"", 0, ""},
      {"relay.local", 0, ""},
      {"1.2.3", 0, ""},
      {"1.2.3.256", 0, ""},
      {"[::1]", 0, ""},
      {"::1%eth0", 0, ""},
      {" 1.2.3.4", 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    std::vector<uint8_t> ip = ParseIP(r.text);
    EXPECT_EQ(ip.size(), r.size);
    EXPECT_EQ(IPText(ip), r.back);
  }
  EXPECT_EQ(IPText({1, 2, 3}), "");
}

}  // namespace
}  // namespace vantoric::base
