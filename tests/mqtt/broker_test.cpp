// broker_test.cpp: tests of mqtt/broker.h.
#include "mqtt/broker.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <future>
#include <thread>

#include "base/format.h"
#include "support/child_process.h"

#ifdef _WIN32
// The few socket calls boundClient makes, under their Winsock names.
#define SOCK_CLOEXEC 0
#define MSG_NOSIGNAL 0
#define close closesocket
using socketFd = SOCKET;
// One socket's readability by select.
int poll(pollfd* p, int, int ms) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(p->fd, &r);
  timeval tv{ms / 1000, ms % 1000 * 1000};
  int n = select(0, &r, nullptr, nullptr, &tv);
  p->revents = n > 0 ? POLLIN : 0;
  return n;
}
#else
extern char** environ;
using socketFd = int;
#endif

namespace vantoric {
namespace {

using namespace std::string_literals;

// Long enough never to be reached by a working test; it only keeps a broken one from hanging.
constexpr base::Duration guard = 20 * base::Second;

// The broker's clock in these tests. Streams accepted through clockedListener measure their
// deadlines against it, so keep-alive and the CONNECT wait are driven by advance, not waited.
class fakeClock {
 public:
  struct deadlines;

  // Called from the broker's threads, and by deadlines::apply while the deadlines' own mutex is
  // held. The lock order is therefore deadlines::mu first, then mu_.
  base::MonoTime now() {
    std::lock_guard lk(mu_);
    return t_;
  }
  void advance(base::Duration d);
  void add(std::shared_ptr<deadlines> s) {
    std::lock_guard lk(mu_);
    streams_.push_back(s);
  }

 private:
  std::mutex mu_;
  // Starts far from the default MonoTime, which apply takes to mean that no deadline is set.
  base::MonoTime t_ = base::MonoTime(1000 * base::Hour);
  // Weak, so the clock does not keep deadlines alive. The listener does hold them, which is why a
  // destroyed stream is marked by a null inner and not by an expired pointer here.
  std::vector<std::weak_ptr<deadlines>> streams_;
};

// What the broker asked of one stream's read and write deadlines, in the fake clock's time.
struct fakeClock::deadlines {
  fakeClock* clock;
  base::Stream* inner;  // null once the stream is destroyed
  // Guards the fields around it and must be held when calling apply. Holding it also keeps the
  // stream from being destroyed while apply uses inner.
  std::mutex mu;
  std::condition_variable cv;
  base::MonoTime read{}, write{};
  std::vector<base::MonoTime> reads;  // every read deadline set, in order

  // An expired fake deadline becomes a past real one; a pending one a far real one, which
  // keeps the stream's poll waking up so that a later expiry is seen.
  void apply() {
    if (inner == nullptr) return;  // the stream is gone
    // For example, a deadline of now + 3 s on the fake clock first becomes an hour from now in
    // real time. Once the clock has advanced by 3 s it becomes a second ago, and a blocked read
    // times out. A deadline equal to the current time counts as expired.
    auto real = [&](base::MonoTime t) {
      if (t == base::MonoTime{}) return t;
      auto sys = base::MonoNow();
      return t <= clock->now() ? sys - base::Second : sys + base::Hour;
    };
    inner->SetReadDeadline(real(read));
    inner->SetWriteDeadline(real(write));
  }
  // Waits until the broker has set the read deadline want.
  bool waitRead(base::MonoTime want) {
    // Looks only at the latest deadline, so want must be one that the broker leaves in place until
    // it is seen here. Gives up and returns false after guard.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, guard, [&] { return !reads.empty() && reads.back() == want; });
  }
};

// Works in two steps, because apply calls now, which locks mu_ again, and because a broker thread
// setting a deadline takes the two mutexes in the opposite order. Holding mu_ throughout would
// deadlock. The time moves first, so apply already sees the new one.
void fakeClock::advance(base::Duration d) {
  std::vector<std::shared_ptr<deadlines>> live;
  {
    std::lock_guard lk(mu_);
    t_ += d;
    for (auto& w : streams_) {
      // The shared pointer keeps the deadlines alive after mu_ is released.
      if (auto s = w.lock()) live.push_back(s);
    }
  }
  for (auto& s : live) {
    std::lock_guard lk(s->mu);
    s->apply();
  }
}

// Passes the bytes straight to the real stream but routes both deadlines through the shared
// record, which translates them from fake to real time.
class clockedStream : public base::Stream {
 public:
  clockedStream(std::unique_ptr<base::Stream> inner, std::shared_ptr<fakeClock::deadlines> d)
      : inner_(std::move(inner)), d_(std::move(d)) {}
  ~clockedStream() override {
    std::lock_guard lk(d_->mu);
    // Cleared under the mutex before inner_ is destroyed, so an advance on the test's thread
    // either finishes with the stream first or finds it gone.
    d_->inner = nullptr;
  }
  base::Result<size_t> Read(uint8_t* p, size_t n) override { return inner_->Read(p, n); }
  base::Error Write(const uint8_t* p, size_t n) override { return inner_->Write(p, n); }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(base::MonoTime t) override {
    {
      std::lock_guard lk(d_->mu);
      d_->read = t;
      // The history lets waitRead tell that a deadline was set at all, even if it equals the
      // default value.
      d_->reads.push_back(t);
      d_->apply();
    }
    d_->cv.notify_all();
  }
  void SetWriteDeadline(base::MonoTime t) override {
    // No notification here, since the only wait on cv is for read deadlines.
    std::lock_guard lk(d_->mu);
    d_->write = t;
    d_->apply();
  }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::unique_ptr<base::Stream> inner_;
  std::shared_ptr<fakeClock::deadlines> d_;
};

// A real TCP listener whose connections keep their deadlines on the fake clock.
class clockedListener : public base::Listener {
 public:
  clockedListener(std::unique_ptr<base::Listener> inner, fakeClock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  base::Result<std::unique_ptr<base::Stream>> Accept() override {
    auto [s, err] = inner_->Accept();
    if (err) return {nullptr, err};
    auto d = std::make_shared<fakeClock::deadlines>();
    d->clock = &clock_;
    // Taken before s is moved into the wrapper. Moving the unique_ptr does not move the stream, so
    // the pointer stays valid until clockedStream's destructor clears it.
    d->inner = s.get();
    // Registered before the broker gets the stream, so no deadline it sets can be missed by a
    // later advance.
    clock_.add(d);
    {
      std::lock_guard lk(mu_);
      accepted_.push_back(d);
    }
    cv_.notify_all();
    return {std::make_unique<clockedStream>(std::move(s), d), {}};
  }
  void Close() override { inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  int Port() const override { return inner_->Port(); }

  // The deadlines of the i-th accepted connection, once it is accepted.
  std::shared_ptr<fakeClock::deadlines> stream(size_t i) {
    std::unique_lock lk(mu_);
    // Connections count in the order of acceptance, including those the broker then refuses.
    // Returns null when the i-th does not come within guard, so callers check the result.
    if (!cv_.wait_for(lk, guard, [&] { return accepted_.size() > i; })) return nullptr;
    return accepted_[i];
  }

 private:
  std::unique_ptr<base::Listener> inner_;
  fakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<fakeClock::deadlines>> accepted_;
};

// MQTT packets as a JetKVM would send them, written out by hand.
std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// An MQTT string is its length in two bytes, high byte first, and then the bytes: "kvm/x" takes 7.
// The text must not exceed 65535 bytes, or the cast cuts the length.
std::string str(std::string_view s) {
  return u16(static_cast<uint16_t>(s.size())) + std::string(s);
}
// The first byte carries the packet type in its high four bits and the flags in the low four. The
// length that follows counts only the body.
std::string pkt(uint8_t first, const std::string& body) {
  return std::string(1, static_cast<char>(first)) +
         remainingLength(static_cast<uint32_t>(body.size())) + body;
}

// Filled by position in the tests, so the order of the fields matters: user, password, will topic,
// keep-alive, protocol name, level.
struct connectOpts {
  std::optional<std::string> user, password, will;
  uint16_t keep = 60;
  std::string proto = "MQTT";
  uint8_t level = 4;
};
// The flags announce which strings follow, and MQTT fixes their order: client id, will topic, will
// message, user, password. With all of them present the flags are 0x02 | 0x04 | 0x40 | 0x80 =
// 0xc6. Leaving one out clears its bit too, so the packet stays well formed.
std::string connectPkt(const connectOpts& o) {
  uint8_t flags = 0x02;
  if (o.will) flags |= 0x04;
  if (o.password) flags |= 0x40;
  if (o.user) flags |= 0x80;
  std::string body = str(o.proto) + char(o.level) + char(flags) + u16(o.keep) + str("jetkvm");
  if (o.will) body += str(*o.will) + str("offline");
  if (o.user) body += str(*o.user);
  if (o.password) body += str(*o.password);
  return pkt(0x10, body);
}
std::string subscribePkt(uint16_t pid, const std::vector<std::string>& filters) {
  std::string body = u16(pid);
  // The byte after each filter is the QoS asked for, here 1.
  for (const auto& f : filters) body += str(f) + '\x01';
  return pkt(0x82, body);
}
std::string publishQoS(int qos, const std::string& topic, uint16_t pid,
                       const std::string& payload) {
  // The QoS sits in bits 1 and 2 of the first byte, so QoS 1 gives 0x32 and QoS 2 gives 0x34. A
  // QoS 0 packet has no packet id, and pid is then ignored.
  return pkt(static_cast<uint8_t>(0x30 | (qos << 1)), str(topic) + (qos ? u16(pid) : "") + payload);
}
// The s suffix keeps the zero byte; a plain literal would be cut at it when converted to a string.
const std::string pingreq = "\xc0\x00"s;
const std::string disconnectPkt = "\xe0\x00"s;
const std::string accepted = "\x20\x02\x00\x00"s;

// The fixture gives login1 to kvm1 and login2 to kvm2.
const mqttLogin login1{"vantoric-0000aaaa", "abcdefghijklmnopqrst"};
const mqttLogin login2{"vantoric-0000bbbb", "234567abcdefghijklmn"};

// A client speaking raw bytes, for what a well-behaved client library never sends.
struct rawClient {
  std::unique_ptr<base::Stream> s;

  explicit rawClient(int port) {
    auto [c, err] = base::DialTCP(base::Sprintf("127.0.0.1:%d", port), guard);
    EXPECT_FALSE(err) << err.Text();
    s = std::move(c);
  }
  // A broker that already closed the connection makes this fail; the test reads what follows.
  void send(const std::string& b) { (void)s->Write(b); }
  // Up to n bytes; fewer when the stream ends first.
  std::string read(size_t n) {
    // The client's own stream is not wrapped, so its deadlines run on the real clock.
    s->SetReadDeadline(base::MonoNow() + guard);
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto [k, err] = s->Read(reinterpret_cast<uint8_t*>(out.data()) + got, n - got);
      // Any error ends the read, a timeout included; the caller sees it as a string shorter than
      // n.
      if (err) break;
      got += k;
    }
    out.resize(got);
    return out;
  }
  // True when the broker closed the connection without sending anything more.
  bool closed() {
    s->SetReadDeadline(base::MonoNow() + guard);
    uint8_t b;
    auto [k, err] = s->Read(&b, 1);
    // A timeout means that the connection is still open but silent, so it does not count as
    // closed. A byte that arrives gives no error and also yields false.
    return err && !err.Is(base::ErrTimeout);
  }
  // n should be the exact length of the answer: with less, the rest turns up in the next read, and
  // with more, the call waits until guard runs out.
  std::string roundTrip(const std::string& b, size_t n) {
    send(b);
    return read(n);
  }
};

// A client from a chosen loopback address (every 127.x.y.z is this host's), to be many peers.
struct boundClient {
  socketFd fd = socketFd(-1);

  boundClient(int port, const std::string& from) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{}, to{};
    a.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
    // Succeeds as soon as the kernel has queued the connection, possibly before the broker accepts
    // it. Tests that depend on acceptance wait on the listener.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << from;
  }
  ~boundClient() { close(fd); }
  // Without MSG_NOSIGNAL, writing to a connection that the broker has closed would raise SIGPIPE
  // and end the whole test program.
  void send(const std::string& b) { (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  // Up to n bytes; fewer when the stream ends first.
  std::string read(size_t n) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[64];
      // Never asks for more than is still missing, so later bytes stay in the socket for the next
      // read.
      ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    return out;
  }
  // True when the broker closed the connection without sending anything.
  bool closed() { return read(1).empty(); }
};

// An outside program with its standard output and error on one pipe, stopped by its pid.
using proc = testing::ChildProcess;

class mqttBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel choose a free port; the broker reports it below.
    auto [l, err] = base::ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    listener = std::make_shared<clockedListener>(std::move(l), clock);
    // The hooks are set before the server thread starts, so the broker's threads never see them
    // change. They run on those threads, which is why record locks.
    b.logf = base::LogFunc([this](const std::string& line) { record(logs, line); });
    b.mono = [this] { return clock.now(); };
    b.changed = [this](const std::string& id) { record(events, "changed " + id); };
    b.onDC = [this](const std::string& id, bool on, double v, double a, double w) {
      record(events, base::Sprintf("dc %s %v %v %v %v", id, on, v, a, w));
    };
    b.onSessions = [this](const std::string& id) { record(events, "sessions " + id); };
    b.attach(listener);
    b.setLogins({{"kvm1", login1}, {"kvm2", login2}});
    port = b.listening();
    server = std::jthread([this](std::stop_token st) { b.serve(st); });
  }
  // The server must be joined here: logs, events, mu and cv are declared after it, so they are
  // destroyed before its own destructor would join, while callbacks might still use them.
  void TearDown() override { stopBroker(); }

  // Ends serve; it returns only after every connection task has ended.
  void stopBroker() {
    // Lets a test stop the broker itself; TearDown then finds nothing left to join.
    if (!server.joinable()) return;
    server.request_stop();
    server.join();
  }

  void record(std::vector<std::string>& to, const std::string& line) {
    {
      std::lock_guard lk(mu);
      to.push_back(line);
    }
    cv.notify_all();
  }
  // n counts every matching line since the test began, not new ones. To wait for another
  // occurrence, take the count first and ask for one more.
  bool waitFor(std::vector<std::string>& in, const std::string& line, int n = 1) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, guard, [&] { return std::count(in.begin(), in.end(), line) >= n; });
  }
  bool waitLog(const std::string& line, int n = 1) { return waitFor(logs, line, n); }
  bool waitEvent(const std::string& e, int n = 1) { return waitFor(events, e, n); }
  // Does not wait, so the result is only meaningful after something else, such as an answer from
  // the broker, shows that the line would be there by now.
  int count(std::vector<std::string>& in, const std::string& line) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(in.begin(), in.end(), line));
  }
  std::vector<std::string> logCopy() {
    std::lock_guard lk(mu);
    return logs;
  }

  // Signs in as kvm1 with the topic prefix "kvm".
  void signIn(rawClient& c, uint16_t keep = 60, const mqttLogin& l = login1) {
    // The will topic is what tells the broker the prefix: "kvm/status" makes it "kvm".
    c.send(connectPkt({l.user, l.password, "kvm/status", keep}));
    ASSERT_EQ(c.read(4), accepted);
  }
  void subscribeAll(rawClient& c) {
    std::vector<std::string> filters;
    for (const char* t : mqttCommandTopics) filters.push_back("kvm/"s + t);
    // The SUBACK's length of 6 is two bytes of packet id and one code for each of the four command
    // topics; code 1 grants QoS 1.
    ASSERT_EQ(c.roundTrip(subscribePkt(1, filters), 8), "\x90\x06\x00\x01\x01\x01\x01\x01"s);
  }

  fakeClock clock;
  std::shared_ptr<clockedListener> listener;
  mqttBroker b;
  int port = 0;
  std::jthread server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logs, events;
};

// Puts the address and login first and the caller's options after them.
std::vector<std::string> mosquitto(const std::string& tool, int port, const mqttLogin& l,
                                   std::vector<std::string> more) {
  std::vector<std::string> a = {tool, "-h",   "127.0.0.1", "-p",      std::to_string(port),
                                "-u", l.user, "-P",        l.password};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Plays a whole session with real clients: mosquitto_sub stands in for a JetKVM that takes
// commands, and mosquitto_pub for one that reports.
TEST_F(mqttBrokerTest, mosquittoClientsSignInReportAndTakeCommands) {
  std::vector<std::string> sub = {"-V",           "mqttv311",        "-k", "30", "-q", "1", "-v",
                                  "--will-topic", "home/kvm1/status"};
  for (const char* t : mqttCommandTopics) {
    sub.push_back("-t");
    sub.push_back("home/kvm1/"s + t);
  }
  EXPECT_EQ(b.status("kvm1"), "not-connected");
  proc jet(mosquitto("mosquitto_sub", port, login1, sub));
  ASSERT_TRUE(waitLog("mqtt: kvm1 connected from 127.0.0.1"));
  ASSERT_TRUE(waitLog("mqtt: kvm1 subscribed to the commands"));
  ASSERT_TRUE(waitEvent("changed kvm1"));
  EXPECT_EQ(b.status("kvm1"), "connected");

  // The error converts to false, so the command went through, which takes the PUBACK that
  // mosquitto_sub sends for QoS 1. With -v it then prints the topic and the payload on one line.
  EXPECT_FALSE(b.command("kvm1", "atx_power_short/set", "press"));
  EXPECT_EQ(jet.line(), "home/kvm1/atx_power_short/set press");
  EXPECT_FALSE(b.command("kvm1", "dc_power/set", "OFF"));
  EXPECT_EQ(jet.line(), "home/kvm1/dc_power/set OFF");
  EXPECT_TRUE(b.command("kvm2", "dc_power/set", "ON").Is(errJetKVMNotConnected));

  // A second JetKVM reports its LEDs with QoS 1; mosquitto_pub succeeds only on the PUBACK.
  proc pub(mosquitto("mosquitto_pub", port, login2,
                     {"-V", "mqttv311", "-q", "1", "--will-topic", "jk2/status", "-t",
                      "jk2/atx/state", "-m", R"({"power":true,"hdd":false})"}));
  EXPECT_EQ(pub.wait(), 0) << pub.line();
  auto a = b.atx("kvm2");
  EXPECT_TRUE(a.ok && a.power && !a.hdd);
  // The single change comes from the LED report. This client never subscribes, so it is never
  // counted as connected, and coming or going changes nothing.
  EXPECT_EQ(count(events, "changed kvm2"), 1);
  ASSERT_TRUE(waitLog("mqtt: kvm2 disconnected"));

  jet.stop();
  ASSERT_TRUE(waitLog("mqtt: kvm1 disconnected"));
  // The first change was the subscription, the second is the loss of the connection.
  EXPECT_TRUE(waitEvent("changed kvm1", 2));
  EXPECT_EQ(b.status("kvm1"), "not-connected");
  EXPECT_TRUE(b.command("kvm1", "dc_power/set", "ON").Is(errJetKVMNotConnected));
}

TEST_F(mqttBrokerTest, mosquittoClientsRefused) {
  mqttLogin wrong{login1.user, "not-the-password"};
  struct {
    std::string name;
    mqttLogin l;
    std::vector<std::string> args;
    std::string log;
  } cases[] = {
      {"MQTT 3.1",
       login1,
       {"-V", "mqttv31"},
       "mqtt: 127.0.0.1 asked for protocol level 3, refused"},
      {"MQTT 5", login1, {"-V", "mqttv5"}, "mqtt: 127.0.0.1 asked for protocol level 5, refused"},
      {"wrong password", wrong, {"-V", "mqttv311"}, "mqtt: wrong login from 127.0.0.1"},
      {"no will",
       login1,
       {"-V", "mqttv311"},
       "mqtt: kvm1 connected with no will on <prefix>/status, refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(10 * base::Second);  // past the period of the log limit
    c.args.insert(c.args.end(), {"-t", "kvm/status", "-m", "{}"});
    if (c.name != "no will") c.args.insert(c.args.end(), {"--will-topic", "kvm/status"});
    proc pub(mosquitto("mosquitto_pub", port, c.l, c.args));
    EXPECT_NE(pub.wait(), 0);
    EXPECT_TRUE(waitLog(c.log));
  }
  EXPECT_EQ(b.status("kvm1"), "not-connected");
}

TEST_F(mqttBrokerTest, connectAnswers) {
  struct {
    std::string name, send, answer, log;  // empty answer: closed without one
  } cases[] = {
      {"MQIsdp level 3", connectPkt({login1.user, login1.password, "kvm/status", 60, "MQIsdp", 3}),
       "\x20\x02\x00\x01"s, "mqtt: 127.0.0.1 asked for protocol level 3, refused"},
      {"MQTT level 5", connectPkt({login1.user, login1.password, "kvm/status", 60, "MQTT", 5}),
       "\x20\x02\x00\x01"s, "mqtt: 127.0.0.1 asked for protocol level 5, refused"},
      {"unknown protocol", connectPkt({login1.user, login1.password, "kvm/status", 60, "HTTP", 4}),
       "", ""},
      {"not a CONNECT first", pingreq, "", ""},
      {"CONNECT with flags", "\x12"s + connectPkt({}).substr(1), "", ""},
      {"malformed CONNECT", pkt(0x10, str("MQTT") + "\x04\x03\x00\x3c" + str("id")), "", ""},
      {"user without password", connectPkt({login1.user, {}, "kvm/status"}), "\x20\x02\x00\x04"s,
       "mqtt: wrong login from 127.0.0.1"},
      {"wrong password", connectPkt({login1.user, login2.password, "kvm/status"}),
       "\x20\x02\x00\x04"s, "mqtt: wrong login from 127.0.0.1"},
      {"no login", connectPkt({{}, {}, "kvm/status"}), "\x20\x02\x00\x04"s,
       "mqtt: wrong login from 127.0.0.1"},
  };
  const std::string noWill = "mqtt: kvm1 connected with no will on <prefix>/status, refused";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(10 * base::Second);  // past the period of the log limit
    size_t before = logCopy().size();
    rawClient cl(port);
    cl.send(c.send);
    EXPECT_EQ(cl.read(4), c.answer);
    EXPECT_TRUE(cl.closed());
    // Every log line is written before the close that the client saw.
    auto after = logCopy();
    if (c.log.empty()) {
      EXPECT_EQ(after.size(), before);
    } else {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back(), c.log);
    }
  }

  struct {
    std::optional<std::string> will;
  } wills[] = {{std::nullopt}, {"/status"},   {"status"},      {"+/status"},
               {"a/#/status"}, {"kvm/state"}, {"kvm/status/x"}};
  for (const auto& w : wills) {
    SCOPED_TRACE(w.will.value_or("(no will)"));
    size_t before = logCopy().size();
    rawClient cl(port);
    cl.send(connectPkt({login1.user, login1.password, w.will}));
    EXPECT_EQ(cl.read(4), "\x20\x02\x00\x05"s);
    EXPECT_TRUE(cl.closed());
    auto after = logCopy();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), noWill);
  }

  // A prefix of several levels is fine, and the answer is the only one with code 0.
  rawClient ok(port);
  ok.send(connectPkt({login1.user, login1.password, "home/desk/kvm1/status"}));
  EXPECT_EQ(ok.read(4), accepted);
  EXPECT_TRUE(waitLog("mqtt: kvm1 connected from 127.0.0.1"));
  std::vector<std::string> filters;
  for (const char* t : mqttCommandTopics) filters.push_back("home/desk/kvm1/"s + t);
  EXPECT_EQ(ok.roundTrip(subscribePkt(3, filters), 8), "\x90\x06\x00\x03\x01\x01\x01\x01"s);
  EXPECT_EQ(b.status("kvm1"), "connected");
}

// The wrong logins fall at minutes 0, 15, 29, 43, 57 and 71. The one at minute 0 is exactly 15
// minutes old at the next and is dropped, so the sixth attempt, at minute 71, is the fifth that
// counts and brings the lockout. Gaps of 14 minutes keep the count alive.
TEST_F(mqttBrokerTest, wrongLoginsLockTheAddressOut) {
  auto wrongLogin = [&] {
    rawClient c(port);
    c.send(connectPkt({login1.user, "wrong", "kvm/status"}));
    EXPECT_EQ(c.read(4), "\x20\x02\x00\x04"s);
    EXPECT_TRUE(c.closed());
  };
  const std::string wrong = "mqtt: wrong login from 127.0.0.1";
  // A wrong login 15 minutes before the next is forgotten.
  wrongLogin();
  clock.advance(15 * base::Minute);
  for (int i = 0; i < 4; i++) {
    wrongLogin();
    clock.advance(14 * base::Minute);
  }
  EXPECT_EQ(count(logs, wrong), 5);
  // This fifth counted login is still answered with code 4; only later connections meet the
  // lockout.
  wrongLogin();
  EXPECT_EQ(count(logs, "mqtt: 127.0.0.1 locked out for 15m0s after 5 wrong logins"), 1);

  // Locked out: closed at once without an answer and without a log line, even with the
  // right login.
  clock.advance(15 * base::Minute - base::Second);
  size_t before = logCopy().size();
  {
    rawClient c(port);
    c.send(connectPkt({login1.user, login1.password, "kvm/status"}));
    EXPECT_EQ(c.read(4), "");
  }
  EXPECT_EQ(logCopy().size(), before);

  clock.advance(base::Second);
  rawClient c(port);
  signIn(c);
}

TEST_F(mqttBrokerTest, signingInClearsTheWrongLogins) {
  auto attempt = [&](const std::string& password) {
    clock.advance(10 * base::Second);  // past the period of the log limit
    rawClient c(port);
    c.send(connectPkt({login1.user, password, "kvm/status"}));
    return c.read(4);
  };
  for (int i = 0; i < 3; i++) EXPECT_EQ(attempt("wrong"), "\x20\x02\x00\x04"s);
  EXPECT_EQ(attempt(login1.password), accepted);
  for (int i = 0; i < 4; i++) EXPECT_EQ(attempt("wrong"), "\x20\x02\x00\x04"s);
  EXPECT_EQ(count(logs, "mqtt: wrong login from 127.0.0.1"), 7);
  for (const auto& l : logCopy()) EXPECT_EQ(l.find("locked out"), std::string::npos) << l;
}

// A full broker makes room by closing the oldest connection that has not signed in; only
// signed-in connections fill it for good.
TEST_F(mqttBrokerTest, fullBrokerClosesTheOldestSilentOneThenRefuses) {
  std::map<std::string, mqttLogin> logins;
  std::vector<mqttLogin> ls;
  for (int i = 0; i < 16; i++) {
    ls.push_back({"vantoric-0000" + std::to_string(1000 + i), "password-of-" + std::to_string(i)});
    logins["kvm" + std::to_string(i)] = ls.back();
  }
  b.setLogins(logins);
  std::vector<std::unique_ptr<rawClient>> in;
  auto signInNext = [&] {
    in.push_back(std::make_unique<rawClient>(port));
    signIn(*in.back(), 60, ls[in.size() - 1]);
  };
  for (int i = 0; i < 8; i++) signInNext();
  std::vector<std::unique_ptr<boundClient>> silent;
  for (int i = 0; i < 8; i++)
    silent.push_back(std::make_unique<boundClient>(port, "127.0.1." + std::to_string(1 + i / 4)));
  ASSERT_TRUE(listener->stream(15));
  // Full: each JetKVM that connects now takes the place of the oldest silent connection.
  for (int i = 0; i < 8; i++) {
    signInNext();
    EXPECT_TRUE(silent[i]->closed()) << i;
  }
  EXPECT_TRUE(
      waitLog("mqtt: no room, closing the oldest connection not signed in (from 127.0.1.1) for one "
              "from 127.0.0.1"));

  boundClient extra(port, "127.0.2.1");
  EXPECT_TRUE(extra.closed());
  EXPECT_TRUE(waitLog("mqtt: 16 connections, refusing 127.0.2.1"));
  for (auto& c : in) EXPECT_EQ(c->roundTrip(pingreq, 2), "\xd0\x00"s);
  // Eight closed at one moment: one line.
  int room = 0;
  for (const auto& l : logCopy()) room += l.starts_with("mqtt: no room");
  EXPECT_EQ(room, 1);
}

// Silent connections from four addresses hold at most half the places: past eight, each new
// one closes the oldest, and a real client signs in.
TEST_F(mqttBrokerTest, silentConnectionsFromFourAddressesLeaveRoomForJetKVMs) {
  std::vector<std::unique_ptr<boundClient>> silent;
  for (int i = 0; i < 16; i++)
    silent.push_back(std::make_unique<boundClient>(port, "127.0.0." + std::to_string(2 + i / 4)));
  ASSERT_TRUE(listener->stream(15));
  for (int i = 0; i < 8; i++) EXPECT_TRUE(silent[i]->closed()) << i;

  // mosquitto_pub ends well only after its CONNACK and the PUBACK of its report.
  proc pub(mosquitto("mosquitto_pub", port, login1,
                     {"-V", "mqttv311", "-q", "1", "--will-topic", "kvm/status", "-t", "kvm/status",
                      "-m", R"({"online":true})"}));
  EXPECT_EQ(pub.wait(), 0) << pub.line();
  EXPECT_TRUE(waitLog("mqtt: kvm1 connected from 127.0.0.1"));
  EXPECT_TRUE(silent[8]->closed());
  // The newest are still served: a wrong login is answered.
  silent[15]->send(connectPkt({login1.user, "wrong", "kvm/status"}));
  EXPECT_EQ(silent[15]->read(4), "\x20\x02\x00\x04"s);
  std::vector<std::string> room;
  for (const auto& l : logCopy())
    if (l.starts_with("mqtt: no room")) room.push_back(l);
  EXPECT_EQ(room, std::vector<std::string>{"mqtt: no room, closing the oldest connection not "
                                           "signed in (from 127.0.0.2) for one from 127.0.0.4"});
}

// Silent connections from one address cannot take the slots a JetKVM needs; one that signs in
// no longer counts against its address.
TEST_F(mqttBrokerTest, silentConnectionsOfOneAddressLeaveRoomForJetKVMs) {
  std::vector<std::unique_ptr<boundClient>> silent;
  for (int i = 0; i < 16; i++) silent.push_back(std::make_unique<boundClient>(port, "127.0.3.1"));
  ASSERT_TRUE(listener->stream(15));
  boundClient jet(port, "127.0.3.2");
  jet.send(connectPkt({login1.user, login1.password, "kvm/status"}));
  ASSERT_EQ(jet.read(4), accepted);
  for (int i = 4; i < 16; i++) EXPECT_TRUE(silent[i]->closed()) << i;
  EXPECT_TRUE(waitLog("mqtt: 4 connections from 127.0.3.1 not signed in, refusing one"));

  silent[0]->send(connectPkt({login2.user, login2.password, "kvm2/status"}));
  ASSERT_EQ(silent[0]->read(4), accepted);
  boundClient more(port, "127.0.3.1");
  boundClient refused(port, "127.0.3.1");
  EXPECT_TRUE(refused.closed());
  // Served: a wrong login is answered.
  more.send(connectPkt({login1.user, "wrong", "kvm/status"}));
  EXPECT_EQ(more.read(4), "\x20\x02\x00\x04"s);
  // Thirteen refused at one moment: one line.
  int lines = 0;
  for (const auto& l : logCopy()) lines += l.starts_with("mqtt: 4 connections from");
  EXPECT_EQ(lines, 1);
}

TEST_F(mqttBrokerTest, silenceEndsTheConnection) {
  const base::MonoTime t0 = clock.now();
  {
    // Nothing within the CONNECT wait: closed without an answer.
    rawClient c(port);
    auto d = listener->stream(0);
    // The broker computes its deadline from the current fake time, so the test must see it set
    // before advancing. Otherwise it could be set from the later time and never expire.
    ASSERT_TRUE(d && d->waitRead(t0 + 3 * base::Second));
    clock.advance(3 * base::Second);
    EXPECT_TRUE(c.closed());
  }
  // The broker waits one and a half times the keep-alive: 60 s becomes 90 s and 1 s becomes 1.5 s.
  // A keep-alive of 0 gets 90 s too.
  struct {
    uint16_t keepAlive;
    base::Duration keep;
  } cases[] = {{60, 90 * base::Second}, {0, 90 * base::Second}, {1, 1500 * base::Millisecond}};
  // Stream 0 was the silent connection above.
  size_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keepAlive);
    rawClient cl(port);
    signIn(cl, c.keepAlive);
    auto d = listener->stream(n++);
    ASSERT_TRUE(d && d->waitRead(clock.now() + c.keep));
    // One millisecond before the deadline the connection must still answer, and the ping starts a
    // new full wait from this moment.
    clock.advance(c.keep - base::Millisecond);
    EXPECT_EQ(cl.roundTrip(pingreq, 2), "\xd0\x00"s);
    ASSERT_TRUE(d->waitRead(clock.now() + c.keep));
    // Each round logs the same line, so the count before it tells this disconnect from earlier
    // ones.
    int gone = count(logs, "mqtt: kvm1 disconnected");
    clock.advance(c.keep);
    EXPECT_TRUE(cl.closed());
    EXPECT_TRUE(waitLog("mqtt: kvm1 disconnected", gone + 1));
  }
}

TEST_F(mqttBrokerTest, secondConnectionReplacesTheFirst) {
  rawClient first(port);
  signIn(first);
  subscribeAll(first);
  EXPECT_EQ(count(events, "changed kvm1"), 1);
  rawClient second(port);
  signIn(second);
  EXPECT_TRUE(waitLog("mqtt: kvm1 connected again, the old connection is closed"));
  EXPECT_TRUE(first.closed());
  EXPECT_EQ(count(events, "changed kvm1"), 2);  // it left the connected state
  // The replacement has signed in but not subscribed, and status follows the subscriptions.
  EXPECT_EQ(b.status("kvm1"), "not-connected");
  // The new connection carries the commands once it subscribes.
  subscribeAll(second);
  EXPECT_EQ(b.status("kvm1"), "connected");

  // Joins the server, so all connection tasks have ended and the counts below are final.
  stopBroker();
  EXPECT_TRUE(second.closed());
  // The replaced connection went silently; the current one logged its end once.
  EXPECT_EQ(count(logs, "mqtt: kvm1 disconnected"), 1);
  // The four changes are the first connection subscribing, its replacement, the second subscribing
  // and the second ending.
  EXPECT_EQ(count(events, "changed kvm1"), 4);
}

// A filter with a wildcard is answered with the failure code 0x80, while an exact command topic in
// the same packet is granted. The machine counts as connected only when all command topics are
// subscribed, in however many packets.
TEST_F(mqttBrokerTest, subscriptionCodesAndFullySubscribed) {
  rawClient c(port);
  signIn(c);
  EXPECT_EQ(c.roundTrip(subscribePkt(10, {"kvm/#", "kvm/+/set", "kvm/atx_reset/set"}), 7),
            "\x90\x05\x00\x0a\x80\x80\x01"s);
  EXPECT_EQ(b.status("kvm1"), "not-connected");
  EXPECT_TRUE(b.command("kvm1", "dc_power/set", "ON").Is(errJetKVMNotConnected));

  // A command on the one topic subscribed goes out.
  auto cmd =
      std::async(std::launch::async, [&] { return b.command("kvm1", "atx_reset/set", "press"); });
  // Packet ids start at 1 on a connection, and commands go out with QoS 1.
  std::string want = publishPacket("kvm/atx_reset/set", 1, "press");
  EXPECT_EQ(c.read(want.size()), want);
  c.send(pubackPacket(1));
  ASSERT_EQ(cmd.wait_for(guard), std::future_status::ready);
  EXPECT_FALSE(cmd.get());

  const char* rest[] = {"kvm/dc_power/set", "kvm/atx_power_short/set", "kvm/atx_power_long/set"};
  for (uint16_t i = 0; i < 3; i++) {
    EXPECT_EQ(c.roundTrip(subscribePkt(11 + i, {rest[i]}), 5),
              "\x90\x03\x00"s + char(11 + i) + "\x01");
    // The last of these three completes the set, together with atx_reset from the first packet.
    EXPECT_EQ(b.status("kvm1"), i < 2 ? "not-connected" : "connected");
  }
  EXPECT_EQ(count(logs, "mqtt: kvm1 subscribed to the commands"), 1);
  EXPECT_EQ(count(events, "changed kvm1"), 1);
  // Subscribing again changes nothing.
  EXPECT_EQ(c.roundTrip(subscribePkt(20, {"kvm/dc_power/set"}), 5), "\x90\x03\x00\x14\x01"s);
  EXPECT_EQ(count(events, "changed kvm1"), 1);
}

// Only the four command topics under the client's own prefix are granted and kept: a client
// with a login cannot grow the broker with filters of its own, and nothing is published on them.
TEST_F(mqttBrokerTest, onlyTheCommandTopicsAreSubscribed) {
  rawClient c(port);
  signIn(c);
  const std::pair<std::string, char> cases[] = {
      {"kvm/atx_reset/set", '\x01'},
      {"kvm/dc_restore/set", '\x80'},  // a JetKVM asks for more commands than the relay sends
      {"kvm/status", '\x80'},
      {"kvm", '\x80'},
      {"kvm/", '\x80'},
      {"kvm/dc_power/set/x", '\x80'},
      {"kvm/dc_power", '\x80'},
      {"kvm//dc_power/set", '\x80'},
      {"KVM/dc_power/set", '\x80'},
      {"other/dc_power/set", '\x80'},
      {"kvm/#", '\x80'},
      {"kvm/+/set", '\x80'},
      {"#", '\x80'},
      {"kvm/dc_power/set", '\x01'},
      {"kvm/atx_power_short/set", '\x01'},
      {"kvm/atx_power_long/set", '\x01'},
  };
  std::vector<std::string> filters;
  std::string codes;
  for (const auto& [f, code] : cases) {
    filters.push_back(f);
    codes += code;
  }
  auto suback = [](uint16_t pid, const std::string& codes) {
    return "\x90"s + remainingLength(static_cast<uint32_t>(2 + codes.size())) + u16(pid) + codes;
  };
  std::string want = suback(7, codes);
  EXPECT_EQ(c.roundTrip(subscribePkt(7, filters), want.size()), want);
  EXPECT_EQ(b.status("kvm1"), "connected");
  for (const char* topic : {"dc_restore/set", "status", "dc_power/set/x", ""}) {
    SCOPED_TRACE(topic);
    EXPECT_TRUE(b.command("kvm1", topic, "ON").Is(errJetKVMNotConnected));
  }

  // Ever new filters: each refused, and the commands still go out.
  for (uint16_t pid = 100; pid < 110; pid++) {
    std::vector<std::string> flood;
    for (int i = 0; i < 1000; i++) flood.push_back(base::Sprintf("kvm/flood/%d/%d", pid, i));
    want = suback(pid, std::string(1000, '\x80'));
    ASSERT_EQ(c.roundTrip(subscribePkt(pid, flood), want.size()), want);
  }
  auto cmd =
      std::async(std::launch::async, [&] { return b.command("kvm1", "dc_power/set", "OFF"); });
  want = publishPacket("kvm/dc_power/set", 1, "OFF");
  EXPECT_EQ(c.read(want.size()), want);
  c.send(pubackPacket(1));
  ASSERT_EQ(cmd.wait_for(guard), std::future_status::ready);
  EXPECT_FALSE(cmd.get());
}

// Wrong logins are what anyone on the network can send: from however many addresses, they give
// one line per kind per 10 s, the latest one with the count held back.
TEST_F(mqttBrokerTest, floodOfWrongLoginsLogsFewLines) {
  auto wrong = [&](const std::string& from) {
    boundClient c(port, from);
    c.send(connectPkt({login1.user, "wrong", "kvm/status"}));
    EXPECT_EQ(c.read(4), "\x20\x02\x00\x04"s) << from;
    EXPECT_TRUE(c.closed());
  };
  for (int a = 1; a <= 40; a++) {
    for (int i = 0; i < 5; i++) wrong("127.0.5." + std::to_string(a));
  }
  std::vector<std::string> want = {"mqtt: wrong login from 127.0.5.1",
                                   "mqtt: 127.0.5.1 locked out for 15m0s after 5 wrong logins"};
  EXPECT_EQ(logCopy(), want);

  clock.advance(10 * base::Second);
  for (int i = 0; i < 5; i++) wrong("127.0.6.1");
  want.push_back(
      "mqtt: wrong login from 127.0.6.1 (and 159 more since the last line of this kind)");
  want.push_back(
      "mqtt: 127.0.6.1 locked out for 15m0s after 5 wrong logins (and 39 more since the last line "
      "of this kind)");
  EXPECT_EQ(logCopy(), want);
}

TEST_F(mqttBrokerTest, commandsWaitForTheirPuback) {
  // This wait runs in real time, not on the fake clock.
  b.pubackWait = base::Hour;  // only the events below may end a command
  rawClient c(port);
  signIn(c);
  subscribeAll(c);
  auto send = [&](const char* payload) {
    return std::async(std::launch::async,
                      [&, payload] { return b.command("kvm1", "dc_power/set", payload); });
  };
  // The PUBLISH the JetKVM should read for a command.
  auto expectPublish = [](rawClient& cl, uint16_t pid, const char* payload) {
    std::string want = publishPacket("kvm/dc_power/set", pid, payload);
    EXPECT_EQ(cl.read(want.size()), want);
  };

  auto on = send("ON");
  // Reading the first packet before the second command starts fixes which command gets which id.
  expectPublish(c, 1, "ON");
  auto off = send("OFF");
  expectPublish(c, 2, "OFF");
  // Acknowledged out of order: each PUBACK must end the command with its own id and leave the
  // other waiting.
  c.send(pubackPacket(2));
  ASSERT_EQ(off.wait_for(guard), std::future_status::ready);
  EXPECT_FALSE(off.get());
  c.send(pubackPacket(99));  // unknown: ignored
  c.send(pubackPacket(1));
  ASSERT_EQ(on.wait_for(guard), std::future_status::ready);
  EXPECT_FALSE(on.get());

  // The connection ends before the PUBACK: the command ends at once.
  auto lost = send("ON");
  // The ids go on counting within the connection, whatever has been acknowledged.
  expectPublish(c, 3, "ON");
  c.s->Close();
  ASSERT_EQ(lost.wait_for(guard), std::future_status::ready);
  EXPECT_TRUE(lost.get().Is(errJetKVMNoAcknowledge));
  EXPECT_TRUE(waitLog("mqtt: kvm1 disconnected"));

  // No PUBACK in time.
  b.pubackWait = 50 * base::Millisecond;
  rawClient quiet(port);
  signIn(quiet);
  subscribeAll(quiet);
  base::Error err = b.command("kvm1", "dc_power/set", "OFF");
  EXPECT_EQ(err.Text(), "the JetKVM did not acknowledge the command");
  // A new connection counts from 1 again. The packet was sent before the command gave up, so it
  // can still be read here.
  expectPublish(quiet, 1, "OFF");
  // A late PUBACK is ignored and the connection stays.
  quiet.send(pubackPacket(1));
  EXPECT_EQ(quiet.roundTrip(pingreq, 2), "\xd0\x00"s);
}

// This client never subscribes, so every "changed" event here comes from an LED report and not
// from the connection.
TEST_F(mqttBrokerTest, reportsAndFreshness) {
  rawClient c(port);
  signIn(c);
  auto report = [&](const std::string& topic, const std::string& payload, uint16_t pid) {
    // The broker's PUBACK is awaited each time, so the checks after a report run once the broker
    // has dealt with it.
    EXPECT_EQ(c.roundTrip(publishQoS(1, topic, pid, payload), 4), pubackPacket(pid));
  };
  auto changes = [&] { return count(events, "changed kvm1"); };

  report("kvm/atx/state", R"({"power":true,"hdd":false})", 5);
  auto a = b.atx("kvm1");
  EXPECT_TRUE(a.ok && a.power && !a.hdd);
  EXPECT_EQ(changes(), 1);
  report("kvm/atx/state", R"({"power":true,"hdd":false})", 6);
  EXPECT_EQ(changes(), 1);  // the same LEDs, still fresh
  // Reports stay fresh for 45 s inclusive and are stale at 46 s. That is below the 90 s keep-alive
  // limit, so the connection survives the advance.
  clock.advance(45 * base::Second);
  EXPECT_TRUE(b.atx("kvm1").ok);
  clock.advance(base::Second);
  EXPECT_FALSE(b.atx("kvm1").ok);
  report("kvm/atx/state", R"({"power":true,"hdd":false})", 7);
  EXPECT_EQ(changes(), 2);  // fresh again
  // The key "POWER" is taken for "power". The change comes from hdd, which was false before.
  report("kvm/atx/state", R"({"POWER":true,"hdd":true})", 8);
  EXPECT_EQ(changes(), 3);
  EXPECT_TRUE(b.atx("kvm1").hdd);

  report("kvm/dc/state", R"({"isOn":true,"voltage":12.1,"current":0.5,"power":6.05})", 9);
  EXPECT_EQ(count(events, "dc kvm1 true 12.1 0.5 6.05"), 1);
  report("kvm/status", R"({"online":true})", 10);

  EXPECT_FALSE(b.sessions("kvm1").ok);
  report("kvm/sessions/state", R"({"active_sessions":2})", 11);
  auto s = b.sessions("kvm1");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.seq, 1u);
  EXPECT_EQ(count(events, "sessions kvm1"), 1);

  // Reports that are not understood get their PUBACK and nothing else.
  auto eventCount = [&] {
    std::lock_guard lk(mu);
    return events.size();
  };
  size_t eventsBefore = eventCount();
  // Wrong types, a missing key, a negative or fractional count, another prefix, an extra topic
  // level and a command topic: none may alter the state or raise an event.
  struct {
    std::string topic, payload;
  } ignored[] = {
      {"kvm/sessions/state", R"({"active_sessions":-1})"},
      {"kvm/sessions/state", R"({"active_sessions":1.5})"},
      {"kvm/sessions/state", "not json"},
      {"kvm/atx/state", R"({"power":"on","hdd":false})"},
      {"kvm/atx/state", R"({"power":false})"},
      {"kvm/atx/state", R"([false,false])"},
      {"kvm/dc/state", R"({"isOn":true,"voltage":"12","current":0.5,"power":6})"},
      {"other/atx/state", R"({"power":false,"hdd":false})"},
      {"kvm/atx/state/more", R"({"power":false,"hdd":false})"},
      {"kvm/dc_power/set", "OFF"},
  };
  uint16_t pid = 100;
  for (const auto& i : ignored) {
    SCOPED_TRACE(i.topic + " " + i.payload);
    report(i.topic, i.payload, pid++);
  }
  EXPECT_EQ(eventCount(), eventsBefore);
  EXPECT_TRUE(b.atx("kvm1").power);
  EXPECT_EQ(b.sessions("kvm1").seq, 1u);

  // QoS 0 gets no PUBACK: the next bytes answer the PINGREQ sent after it.
  c.send(publishQoS(0, "kvm/sessions/state", 0, R"({"active_sessions":3})"));
  EXPECT_EQ(c.roundTrip(pingreq, 2), "\xd0\x00"s);
  EXPECT_EQ(b.sessions("kvm1").count, 3);

  // The count belongs to the connection; the sequence outlives it.
  c.send(disconnectPkt);
  EXPECT_TRUE(c.closed());
  ASSERT_TRUE(waitLog("mqtt: kvm1 disconnected"));
  s = b.sessions("kvm1");
  EXPECT_FALSE(s.ok);
  // The QoS 0 report raised it from 1 to 2; the disconnect did not.
  EXPECT_EQ(s.seq, 2u);
  rawClient again(port);
  signIn(again);
  EXPECT_FALSE(b.sessions("kvm1").ok);
  // The fake clock has not moved since the last LED report, so it is still fresh on the new
  // connection.
  EXPECT_TRUE(b.atx("kvm1").ok);
}

TEST_F(mqttBrokerTest, brokenRulesAfterSignInClose) {
  // The topic takes 7 bytes and the packet id 2, so 65536 - 9 bytes of payload make the body
  // exactly 64 KiB.
  const std::string body64k = str("kvm/x") + u16(1) + std::string(65536 - 9, 'x');
  // An empty log means that the broker closes without giving a reason. The length bytes 81 80 04
  // decode to 1 + 0 * 128 + 4 * 16384 = 65537, one over the limit, and are refused without any
  // body being sent. Four length bytes that all announce another are malformed, since MQTT allows
  // no fifth.
  struct {
    std::string name, send, log;
  } cases[] = {
      {"QoS 2", publishQoS(2, "kvm/status", 1, "{}"), "mqtt: kvm1 published with QoS 2, closing"},
      {"over 64 KiB", "\x32\x81\x80\x04"s, "mqtt: kvm1: packet over 64 KiB, closing"},
      {"endless length", "\x32\xff\xff\xff\xff"s, "mqtt: kvm1: malformed packet, closing"},
      {"UNSUBSCRIBE", pkt(0xa2, u16(1) + str("kvm/dc_power/set")), ""},
      {"second CONNECT", connectPkt({login1.user, login1.password, "kvm/status"}), ""},
      {"DISCONNECT", disconnectPkt, ""},
      {"SUBSCRIBE flags 0", pkt(0x80, u16(1) + str("kvm/a") + '\x01'), ""},
      {"SUBSCRIBE with QoS 3", pkt(0x82, u16(1) + str("kvm/a") + '\x03'), ""},
      {"PINGREQ with a body", "\xc0\x01\x00"s, ""},
      {"PUBACK too long", "\x40\x03\x00\x01\x00"s, ""},
      {"PUBLISH to a wildcard", publishQoS(1, "kvm/#", 1, ""), ""},
      {"PUBLISH with id 0", publishQoS(1, "kvm/status", 0, ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawClient cl(port);
    signIn(cl);
    int gone = count(logs, "mqtt: kvm1 disconnected");
    size_t before = logCopy().size();
    cl.send(c.send);
    EXPECT_TRUE(cl.closed());
    ASSERT_TRUE(waitLog("mqtt: kvm1 disconnected", gone + 1));
    auto after = logCopy();
    // Comparing all the new lines, and not just looking for one, also proves that nothing else was
    // logged.
    std::vector<std::string> added(after.begin() + static_cast<long>(before), after.end());
    std::vector<std::string> want;
    if (!c.log.empty()) want.push_back(c.log);
    want.push_back("mqtt: kvm1 disconnected");
    EXPECT_EQ(added, want);
  }

  // 64 KiB itself is allowed.
  rawClient cl(port);
  signIn(cl);
  EXPECT_EQ(cl.roundTrip(pkt(0x32, body64k), 4), pubackPacket(1));
}

// Packets of every size around the broker's read buffer, up to the largest, sent in one
// write: each is read whole and no more, so every one is acknowledged in order and its
// report seen.
TEST_F(mqttBrokerTest, packetsOfAnySizeInOneWrite) {
  rawClient c(port);
  signIn(c);
  const std::string topic = "kvm/dc/state";
  const size_t bodies[] = {80, 511, 512, 513, 1500, 80, 4096, mqttMaxBody, 80};
  std::string all, acks;
  std::vector<std::string> want;
  uint16_t pid = 1;
  for (size_t size : bodies) {
    // The closing brace is left out here and added after the padding, so the JSON is complete only
    // if the broker reads the body to its last byte. The packet id in the power value shows which
    // packet an event came from.
    std::string json = base::Sprintf(R"({"isOn":true,"voltage":12,"current":1,"power":%d.5)", pid);
    // Length bytes, topic and packet id: 2 + 12 + 2 = 16. For the first body of 80 the JSON takes
    // 49 and the brace 1, which leaves 14 spaces.
    size_t head = 2 + topic.size() + 2;
    ASSERT_GE(size, head + json.size() + 1);
    all += publishQoS(1, topic, pid, json + std::string(size - head - json.size() - 1, ' ') + "}");
    acks += pubackPacket(pid);
    want.push_back(base::Sprintf("dc kvm1 true 12 1 %d.5", pid));
    pid++;
  }
  // The ping goes out in the same write. Its answer right after the last PUBACK shows that the
  // broker was still in step at the packet boundaries.
  EXPECT_EQ(c.roundTrip(all + pingreq, acks.size() + 2), acks + "\xd0\x00"s);
  std::lock_guard lk(mu);
  EXPECT_EQ(events, want);
}

TEST_F(mqttBrokerTest, setLoginsClosesWhatWentAway) {
  rawClient one(port), two(port);
  signIn(one);
  subscribeAll(one);
  EXPECT_EQ(one.roundTrip(publishQoS(1, "kvm/atx/state", 1, R"({"power":true,"hdd":true})"), 4),
            pubackPacket(1));
  two.send(connectPkt({login2.user, login2.password, "jk2/status"}));
  ASSERT_EQ(two.read(4), accepted);

  // A new password alone keeps the connection; a new user name ends it.
  mqttLogin newPassword{login1.user, "qrstuvwxyzabcdefghij"};
  mqttLogin newUser{"vantoric-0000cccc", login2.password};
  // The password is checked only when signing in, so kvm1 stays connected, while kvm2's connection
  // belongs to a user name that no longer exists.
  b.setLogins({{"kvm1", newPassword}, {"kvm2", newUser}});
  EXPECT_TRUE(two.closed());
  EXPECT_TRUE(waitLog("mqtt: kvm2 disconnected"));
  EXPECT_EQ(one.roundTrip(pingreq, 2), "\xd0\x00"s);
  EXPECT_EQ(b.status("kvm1"), "connected");
  EXPECT_EQ(b.loginOf("kvm1"), newPassword);

  // The machine leaves: its connection closes and its reports are forgotten.
  b.setLogins({{"kvm2", newUser}});
  EXPECT_TRUE(one.closed());
  EXPECT_TRUE(waitLog("mqtt: kvm1 disconnected"));
  // The changes are the subscription, the LED report and now the removal.
  EXPECT_TRUE(waitEvent("changed kvm1", 3));
  EXPECT_FALSE(b.atx("kvm1").ok);
  // Unlike a disconnect, removing the machine drops its sequence as well.
  EXPECT_EQ(b.sessions("kvm1").seq, 0u);
  EXPECT_FALSE(b.loginOf("kvm1"));
  EXPECT_EQ(b.loginsCopy().size(), 1u);
  {
    rawClient c(port);
    c.send(connectPkt({login1.user, login1.password, "kvm/status"}));
    EXPECT_EQ(c.read(4), "\x20\x02\x00\x04"s);
  }
  rawClient c(port);
  c.send(connectPkt({newUser.user, newUser.password, "jk2/status"}));
  EXPECT_EQ(c.read(4), accepted);
}

TEST(mqttBroker, offWithoutAListener) {
  mqttBroker b;
  EXPECT_EQ(b.listening(), 0);
  EXPECT_EQ(b.status("kvm1"), "off");
  EXPECT_TRUE(b.command("kvm1", "dc_power/set", "ON").Is(errJetKVMNotConnected));
  // The default stop token can never request a stop, so serve has to return by itself when there
  // is no listener.
  b.serve({});  // returns at once
}

// An IPv6 address loses its brackets along with the port, and text without a port comes back
// unchanged.
TEST(ipOf, dropsThePort) {
  EXPECT_EQ(ipOf("127.0.0.1:1883"), "127.0.0.1");
  EXPECT_EQ(ipOf("[::1]:1883"), "::1");
  EXPECT_EQ(ipOf("pipe"), "pipe");
}

}  // namespace
}  // namespace vantoric
