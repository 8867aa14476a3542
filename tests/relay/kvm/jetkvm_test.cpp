// jetkvm_test.cpp: tests of the JetKVM picture manager: the sign-in helpers, the real ffmpeg and
// stand-ins for it, and the scheduling against the JetKVM stand-in (sign-in, signalling upgrade)
// and a paho JetKVM on the relay's own broker, with the clocks driven by the test and the WebRTC
// capture replaced by a fake behind its interface.
#include "relay/kvm/jetkvm.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/net.h"
#include "support/capture_standin.h"
#include "support/changes.h"
#include "support/child_process.h"
#include "support/fake_time.h"
#include "support/kvm_standin.h"
#include "support/log_book.h"
#include "support/phone.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- helpers of the sign-in ----

TEST(jetAuthCookie, firstAuthTokenWithAcceptableCharacters) {
  struct {
    std::vector<std::string> cookies;
    std::string want;
  } cases[] = {
      {{"authToken=abc.DEF_~+/=-9; Path=/; HttpOnly"}, "abc.DEF_~+/=-9"},
      {{"other=1", "authToken=t1", "authToken=t2"}, "t1"},
      {{"authtoken=t1"}, ""},
      {{"authToken="}, ""},
      {{"authToken=a b"}, ""},
      {{"authToken=a%20b", "authToken=ok"}, ""},
      {{"authToken=" + std::string(4096, 'a')}, std::string(4096, 'a')},
      {{"authToken=" + std::string(4097, 'a')}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookies.empty() ? "" : c.cookies[0].substr(0, 40));
    EXPECT_EQ(jetAuthCookie(c.cookies), c.want);
  }
}

TEST(retryAfter, secondsBetweenOneAndADayElseFifteenMinutes) {
  struct {
    std::string h;
    base::Duration want;
  } cases[] = {
      {"120", 120 * base::Second},
      {" 7 ", 7 * base::Second},
      {"0", base::Second},
      {"100000", 24 * base::Hour},
      {"", 15 * base::Minute},
      {"-5", 15 * base::Minute},
      {"soon", 15 * base::Minute},
      {"1.5", 15 * base::Minute},
      {"99999999999999999999999", 24 * base::Hour},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfter(c.h), c.want) << c.h;
}

TEST(jetLoginBody, escapesOnlyControlsQuoteAndBackslash) {
  EXPECT_EQ(jetLoginBody("pw"), R"({"password":"pw"})");
  EXPECT_EQ(jetLoginBody("a\"b\\c\n\x1f/é<"), "{\"password\":\"a\\\"b\\\\c\\u000a\\u001f/é<\"}");
}

// ---- ffmpeg ----

std::string makeH264(const std::string& dir) {
  auto r = testing::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc=size=640x360:rate=1", "-frames:v", "1", "-c:v", "libx264",
                                "-f", "h264", dir + "/frame.h264"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::ifstream f(dir + "/frame.h264", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Width and height from a JPEG's first SOF marker.
std::pair<int, int> jpegSize(const std::string& j) {
  for (size_t i = 2; i + 9 < j.size();) {
    if (uint8_t(j[i]) != 0xFF) return {0, 0};
    uint8_t m = uint8_t(j[i + 1]);
    size_t len = (uint8_t(j[i + 2]) << 8) | uint8_t(j[i + 3]);
    if (m >= 0xC0 && m <= 0xC3)
      return {(uint8_t(j[i + 7]) << 8) | uint8_t(j[i + 8]),
              (uint8_t(j[i + 5]) << 8) | uint8_t(j[i + 6])};
    i += 2 + len;
  }
  return {0, 0};
}

std::string script(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ffmpegJPEG, realFFmpegAndItsFailures) {
  testing::TempDir dir;
  std::string h264 = makeH264(dir.path());
  ASSERT_GT(h264.size(), 100u);
  auto [path, perr] = lookPath("ffmpeg");
  ASSERT_FALSE(perr);
  // The limits below guard against a hang; a busy machine may take seconds to start ffmpeg.
  auto [jpeg, err] = ffmpegJPEG({}, 60 * base::Second, path, h264);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(uint8_t(jpeg[0]), 0xFF);
  EXPECT_EQ(uint8_t(jpeg[1]), 0xD8);
  EXPECT_EQ(jpegSize(jpeg), std::make_pair(480, 270));

  // Garbage: ffmpeg exits 1.
  auto [g, gerr] = ffmpegJPEG({}, 60 * base::Second, path, "not h264 at all");
  EXPECT_EQ(gerr.Text(), "ffmpeg failed: exit status 1");

  // Too much output stops the program at the cap: had it waited for the program or its limit
  // instead, the test would outlast its own timeout.
  std::string big = script(dir.path(), "big", "head -c 600000 /dev/zero; sleep 3600");
  auto [b, berr] = ffmpegJPEG({}, base::Hour, big, h264);
  EXPECT_TRUE(berr.Is(errPictureTooLarge));
  EXPECT_EQ(berr.Text(), "the picture is larger than the relay reads");
  // Exactly the cap is fine.
  std::string exact = script(dir.path(), "exact", "head -c 524288 /dev/zero");
  auto [e, eerr] = ffmpegJPEG({}, 60 * base::Second, exact, h264);
  EXPECT_FALSE(eerr);
  EXPECT_EQ(e.size(), 524288u);

  // A program that hangs is stopped at its limit, and at a stop request.
  std::string hang = script(dir.path(), "hang", "exec sleep 30");
  auto [h, herr] = ffmpegJPEG({}, 300 * base::Millisecond, hang, h264);
  EXPECT_THAT(herr.Text(), HasSubstr("ffmpeg was stopped: "));
  // The stop comes once the program says it runs.
  std::string fifo = dir.path() + "/started";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string announced = script(dir.path(), "announced", "echo >" + fifo + "; exec sleep 3600");
  std::stop_source src;
  std::jthread stopper([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the program did not start";
    ::close(fd);
    src.request_stop();
  });
  auto [s, serr] = ffmpegJPEG(src.get_token(), base::Hour, announced, h264);
  EXPECT_EQ(serr.Text(), "ffmpeg was stopped: stopped");

  EXPECT_TRUE(lookPath("vantoric-no-such-program").err);
  EXPECT_FALSE(lookPath("sh").err);
}

// ---- scheduling ----

using fakeTime = testing::FakeTime;

// The WebRTC capture's stand-in: counts calls, reports ICE when told, may block until released
// or stopped, then gives its result.
struct fakeCapture {
  std::mutex mu;
  std::condition_variable_any cv;
  int calls = 0;
  std::vector<std::string> tokens;
  bool ice = true, block = false, released = false;
  jetCapture result{jetCapture::frame, "keyframe", 0};
  jetCapture operator()(const jetCtx& ctx, const std::string&, kvmTarget&, const std::string& token,
                        const std::function<void()>& iceUp) {
    bool doIce, doBlock;
    {
      std::lock_guard lk(mu);
      calls++;
      tokens.push_back(token);
      doIce = ice;
      doBlock = block;
      cv.notify_all();
    }
    if (doIce) iceUp();
    if (doBlock) {
      std::unique_lock lk(mu);
      cv.wait(lk, ctx.stop, [&] { return released; });
      if (!released) return {};
    }
    std::lock_guard lk(mu);
    return result;
  }
  void waitCalls(int n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return calls >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(mu);
    return calls;
  }
};

const std::string jetPassword = "se\"cret\\ \x01é";

class jetPicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [seal, err] = channel::GenerateP256();
    ASSERT_FALSE(err);
    kvm = std::make_unique<testing::KvmStandIn>(dir.path() + "/kvm");
    ASSERT_TRUE(kvm->ok());
    kvm->control({{"password", jetPassword}});
    k.seal = seal;
    k.logf = logs.func();
    k.now = [this] { return clock.now(); };
    k.mono = [this] { return clock.mono(); };
    k.sleep = [](std::stop_token, base::Duration) { return false; };
    k.callTimeout = 2 * base::Second;

    b.logf = logs.func();
    b.mono = [this] { return clock.mono(); };
    b.changed = mqttChanges.func<const std::string&>();
    b.onSessions = mqttChanges.func<const std::string&>();
    auto [l, lerr] = base::ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(lerr);
    b.attach(std::shared_ptr<base::Listener>(std::move(l)));
    b.setLogins({{"j1", login}});
    server = std::jthread([this](std::stop_token st) { b.serve(st); });

    jp.kv = &k;
    jp.mqtt = &b;
    jp.logf = logs.func();
    jp.now = [this] { return clock.now(); };
    jp.mono = [this] { return clock.mono(); };
    jp.findProgram = [this](const std::string& name) -> base::Result<std::string> {
      if (noFFmpeg) return {"", base::Error::New("not found")};
      return {ffmpegPath.empty() ? "/usr/bin/" + name : ffmpegPath, {}};
    };
    jp.decode = [this](std::stop_token st, base::Duration d, const std::string& prog,
                       const std::string& h264) -> base::Result<std::string> {
      if (!ffmpegPath.empty()) return ffmpegJPEG(st, d, prog, h264);
      decoded.push_back(h264);
      return {"\xff\xd8jpeg-of-" + h264, {}};
    };
    jp.capture = std::ref(cap);
    jp.changed = [this] { changes++; };
    jp.write = [this](const base::Json& j) {
      files.push_back(j.dump());
      return base::Error();
    };
  }
  void TearDown() override {
    cap.release();
    jp.waitSessions();
    server.request_stop();
  }
  machine jet(bool withLogin = true) {
    machine m;
    m.id = "j1";
    std::string origin = kvm->origin();
    std::string sealed =
        withLogin ? phone::SealLogin(k.seal.PublicPoint(), "j1", origin, "", jetPassword) : "";
    m.kvm = kvmConfig{"jetkvm", origin, "", sealed, false, "", true, "dc"};
    return m;
  }
  void home(bool withLogin = true) {
    std::vector<machine> ms = {jet(withLogin)};
    k.setHome(ms);
    jp.setHome(ms);
  }
  // The JetKVM's MQTT side, connected and fully subscribed.
  void connectMQTT() {
    std::string py = std::string(VANTORIC_SOURCE_DIR) + "/tests/support/jetkvm_mqtt.py";
    jet1 = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", py, "127.0.0.1", std::to_string(b.listening()),
                                 login.user, login.password, "j1"},
        testing::ChildProcess::Options{.input = true, .mergeErr = false});
    ASSERT_EQ(jet1->line(), "ready");
    ASSERT_TRUE(mqttChanges.until([&] { return b.status("j1") == "connected"; }))
        << b.status("j1");
  }
  // The JetKVM reports n console sessions; the relay pokes as the broker's callback would.
  bool sessions(int n) {
    uint64_t before = b.sessions("j1").seq;
    EXPECT_TRUE(jet1->say("sessions " + std::to_string(n)));
    EXPECT_EQ(jet1->line(), "sent");
    EXPECT_TRUE(mqttChanges.until([&] { return b.sessions("j1").seq > before; }));
    return jp.poke("j1");
  }

  testing::TempDir dir;
  fakeTime clock;
  testing::LogBook logs;
  std::unique_ptr<testing::KvmStandIn> kvm;
  kvmReader k;
  testing::Changes mqttChanges;  // the broker's status and session counts
  mqttBroker b;
  std::jthread server;
  mqttLogin login{"vantoric-0000j1j1", "abcdefghijklmnopqrst"};
  std::unique_ptr<testing::ChildProcess> jet1;
  fakeCapture cap;
  bool noFFmpeg = false;
  std::string ffmpegPath;
  std::vector<std::string> decoded, files;
  std::atomic<int> changes{0};
  jetPics jp;  // last: goes first
};

TEST_F(jetPicsTest, watchedIdleJetKVMGetsAPictureEveryThirtySecondsWhileWatched) {
  home();
  EXPECT_EQ(codeText(jp.view("j1").picture), "needs-mqtt");
  connectMQTT();
  sessions(0);
  // Nobody watches: no session, no push.
  for (int i = 0; i < 100; i++) {
    jp.tick();
    clock.advance(base::Second);
  }
  EXPECT_EQ(cap.count(), 0);
  EXPECT_EQ(changes, 0);

  jp.watch("j1");
  jp.waitSessions();
  ASSERT_EQ(cap.count(), 1);
  EXPECT_EQ(cap.tokens[0], "jet1");
  EXPECT_THAT(files, ElementsAre(R"({"j1":{"origin":")" + kvm->origin() + R"(","token":"jet1"}})"));
  jetView v = jp.view("j1");
  EXPECT_EQ(codeText(v.picture), "ok");
  EXPECT_EQ(v.pictureAt, base::Unix(clock.now()));
  EXPECT_EQ(v.signal, true);
  auto pic = jp.latest("j1");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->first, "\xff\xd8jpeg-of-keyframe");
  EXPECT_GE(changes, 1);
  EXPECT_THAT(logs.take("jetkvm of"), ElementsAre("jetkvm of j1: signed in"));
  // The sign-in body was the password written by hand.
  auto reqs = kvm->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["path"], "/auth/login-local");

  // The 1 s tick: nothing new before 30 s, then one more; the token is reused.
  for (int i = 0; i < 29; i++) {
    clock.advance(base::Second);
    jp.tick();
  }
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 1);
  clock.advance(base::Second);
  jp.tick();
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 2);
  EXPECT_EQ(cap.tokens[1], "jet1");
  EXPECT_EQ(kvm->count("/auth/login-local"), 1);
  // No watch-picture since: pictures stop 45 s after the last one.
  for (int i = 0; i < 60; i++) {
    clock.advance(base::Second);
    jp.tick();
  }
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 2);
  int before = changes;
  for (int i = 0; i < 10; i++) jp.tick();
  EXPECT_EQ(changes, before);
}

TEST_F(jetPicsTest, somebodyElseInTheConsoleDropsTheRelaysSession) {
  home();
  connectMQTT();
  sessions(0);
  cap.block = true;
  cap.ice = false;
  jp.watch("j1");
  cap.waitCalls(1);
  // One session while the relay's is still connecting: it may be the relay's own.
  sessions(1);
  EXPECT_EQ(codeText(jp.view("j1").picture), "ok");
  // Two: somebody else is there.
  sessions(2);
  jp.waitSessions();
  EXPECT_THAT(logs.take("somebody else"),
              ElementsAre("jetkvm of j1: somebody else is in the session, dropping the relay's"));
  EXPECT_EQ(codeText(jp.view("j1").picture), "busy");
  EXPECT_FALSE(jp.latest("j1"));
  // The other one leaves; after 30 s a new picture.
  sessions(0);
  EXPECT_EQ(codeText(jp.view("j1").picture), "ok");
  cap.block = false;
  clock.advance(30 * base::Second);
  jp.tick();
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 2);
}

TEST_F(jetPicsTest, reportsThatMayCountTheRelaysOwnSessionAreNotTrusted) {
  home();
  connectMQTT();
  sessions(0);
  cap.block = true;
  jp.watch("j1");
  cap.waitCalls(1);
  // ICE is up; the JetKVM counts the relay's own session.
  sessions(1);
  EXPECT_EQ(codeText(jp.view("j1").picture), "ok");
  cap.release();
  jp.waitSessions();
  // That report of 1 is not trusted after the session ended: no new session 30 s on.
  clock.advance(30 * base::Second);
  jp.watch("j1");
  jp.tick();
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 1);
  EXPECT_EQ(codeText(jp.view("j1").picture), "ok");
  // A newer report of 0 decides.
  cap.block = false;
  sessions(0);
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 2);
}

TEST_F(jetPicsTest, signInAnswersGiveTheirStatusWords) {
  home();
  connectMQTT();
  sessions(0);
  kvm->control({{"password", jetPassword}, {"local_status", 401}});
  jp.watch("j1");
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 0);
  EXPECT_EQ(codeText(jp.view("j1").picture), "refused");
  EXPECT_THAT(logs.take("jetkvm of"),
              ElementsAre("jetkvm of j1: refused", "jetkvm of j1: no picture, refused"));
  // refused stays until lifted.
  clock.advance(31 * base::Second);
  jp.watch("j1");
  jp.waitSessions();
  EXPECT_EQ(kvm->count("/auth/login-local"), 1);

  struct {
    std::optional<std::string> header;
    base::Duration lock;
  } cases[] = {
      {"120", 120 * base::Second}, {std::nullopt, 15 * base::Minute}, {"100000", 24 * base::Hour}};
  for (const auto& c : cases) {
    base::Json ctl = {{"password", jetPassword}, {"local_status", 429}};
    if (c.header) ctl["retry_after"] = *c.header;
    kvm->control(ctl);
    jp.lift("j1");
    jp.watch("j1");
    jp.waitSessions();
    jetView v = jp.view("j1");
    EXPECT_EQ(codeText(v.picture), "locked-out");
    EXPECT_EQ(v.until, base::Unix(clock.now() + c.lock));
    clock.advance(c.lock - base::Second);
    jp.tick();
    EXPECT_EQ(codeText(jp.view("j1").picture), "locked-out");
    clock.advance(base::Second);
    jp.tick();
    jp.waitSessions();
    EXPECT_NE(codeText(jp.view("j1").picture), "locked-out");
  }
  EXPECT_EQ(cap.count(), 0);

  // 400: no password; the attempt goes on without a cookie.
  kvm->control({{"local_status", 400}});
  jp.lift("j1");
  jp.watch("j1");
  jp.waitSessions();
  ASSERT_EQ(cap.count(), 1);
  EXPECT_EQ(cap.tokens[0], "");
  EXPECT_THAT(logs.take("has no password"), ElementsAre("jetkvm of j1: has no password"));
  EXPECT_EQ(codeText(jp.view("j1").picture), "ok");
}

TEST_F(jetPicsTest, refusedTokenSignsOutAndLeavesTheFile) {
  home();
  connectMQTT();
  sessions(0);
  cap.result = {jetCapture::nothing, "", 401};
  jp.watch("j1");
  jp.waitSessions();
  EXPECT_EQ(codeText(jp.view("j1").picture), "signed-out");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1], "{}");
  // A console request clears signed-out and signs in again.
  cap.result = {jetCapture::frame, "k", 0};
  auto r = jp.console("j1");
  EXPECT_FALSE(r.fail);
  EXPECT_EQ(r.token, "jet2");
  EXPECT_EQ(codeText(jp.view("j1").picture), "ok");
}

TEST_F(jetPicsTest, consoleStopsTheRunningSessionAndHoldsPicturesForAMinute) {
  home();
  connectMQTT();
  sessions(0);
  cap.block = true;
  jp.watch("j1");
  cap.waitCalls(1);
  auto r = jp.console("j1");  // cancels the blocked capture and waits for it
  EXPECT_FALSE(r.fail);
  EXPECT_EQ(r.token, "jet1");
  EXPECT_FALSE(jp.latest("j1"));
  cap.block = false;
  for (int i = 0; i < 59; i++) {
    clock.advance(base::Second);
    jp.watch("j1");
    jp.tick();
  }
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 1);
  clock.advance(base::Second);
  jp.tick();
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 2);
  EXPECT_TRUE(jp.latest("j1"));

  // Refused and an unknown machine.
  kvm->control({{"password", jetPassword}, {"local_status", 401}});
  std::vector<machine> ms = {jet()};
  ms[0].kvm->login = phone::SealLogin(k.seal.PublicPoint(), "j1", kvm->origin(), "", "other");
  k.setHome(ms);
  jp.setHome(ms);
  r = jp.console("j1");
  ASSERT_TRUE(r.fail);
  EXPECT_EQ(codeText(r.fail->code), "refused");
  r = jp.console("j1");
  ASSERT_TRUE(r.fail);
  EXPECT_EQ(r.fail->text, "the JetKVM does not accept the password");
  r = jp.console("nope");
  ASSERT_TRUE(r.fail);
  EXPECT_EQ(r.fail->text, "the relay has no JetKVM for this machine");
}

TEST_F(jetPicsTest, consoleProbesAJetKVMWithoutLogin) {
  home(false);
  connectMQTT();
  auto r = jp.console("j1");
  EXPECT_FALSE(r.fail);
  EXPECT_EQ(r.token, "");
  auto reqs = kvm->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["path"], "/webrtc/signaling/client");
  // The next console request needs no probe: the JetKVM has no password.
  kvm->clearLog();
  EXPECT_FALSE(jp.console("j1").fail);
  EXPECT_EQ(kvm->count("/webrtc"), 0);

  // Without a cookie the signalling says 401: no login.
  kvm->control({{"signal_needs_cookie", true}});
  jp.lift("j1");
  r = jp.console("j1");
  ASSERT_TRUE(r.fail);
  EXPECT_EQ(codeText(r.fail->code), "no-login");
  EXPECT_EQ(r.fail->text, "the JetKVM asks for a password and the relay holds none");
  EXPECT_EQ(codeText(jp.view("j1").picture), "no-login");
  kvm->stop();
  r = jp.console("j1");
  ASSERT_TRUE(r.fail);
  EXPECT_EQ(codeText(r.fail->code), "not-answering");
}

TEST_F(jetPicsTest, tokensOnDiskOnlyForTheSameOriginAndForm) {
  home();
  connectMQTT();
  sessions(0);
  base::OJson f = base::OJson::parse(R"({"j1":{"origin":"https://elsewhere","token":"old"},
      "gone":{"origin":"x","token":"t"}})");
  jp.load(f);
  EXPECT_THAT(files, ElementsAre("{}"));
  f = base::OJson::parse(R"({"j1":{"origin":")" + kvm->origin() + R"(","token":"bad token"}})");
  jp.load(f);
  EXPECT_THAT(files, ElementsAre("{}", "{}"));
  f = base::OJson::parse(R"({"j1":{"origin":")" + kvm->origin() + R"(","token":"kept"}})");
  jp.load(f);
  EXPECT_EQ(files.size(), 2u);  // same entries as read: not written
  jp.watch("j1");
  jp.waitSessions();
  ASSERT_EQ(cap.count(), 1);
  EXPECT_EQ(cap.tokens[0], "kept");
  EXPECT_EQ(kvm->count("/auth/login-local"), 0);
}

TEST_F(jetPicsTest, ffmpegMissingOrMisbehaving) {
  home();
  connectMQTT();
  sessions(0);
  noFFmpeg = true;
  jp.watch("j1");
  jp.waitSessions();
  EXPECT_EQ(codeText(jp.view("j1").picture), "no-ffmpeg");
  EXPECT_EQ(cap.count(), 0);
  noFFmpeg = false;

  ffmpegPath = script(dir.path(), "ffmpeg-big", "head -c 600000 /dev/zero");
  jp.watch("j1");
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 1);
  EXPECT_THAT(logs.take("no picture"),
              ElementsAre("jetkvm of j1: no picture, ffmpeg: the picture is larger than the "
                          "relay reads"));
  ffmpegPath = script(dir.path(), "ffmpeg-text", "echo hello");
  clock.advance(30 * base::Second);
  jp.watch("j1");
  jp.waitSessions();
  EXPECT_THAT(logs.take("no picture"),
              ElementsAre("jetkvm of j1: no picture, ffmpeg gave something that is not a JPEG"));
  EXPECT_FALSE(jp.latest("j1"));

  // The real ffmpeg on a real keyframe.
  cap.result = {jetCapture::frame, makeH264(dir.path()), 0};
  ffmpegPath = lookPath("ffmpeg").value;
  clock.advance(30 * base::Second);
  jp.watch("j1");
  jp.waitSessions();
  auto pic = jp.latest("j1");
  ASSERT_TRUE(pic);
  EXPECT_EQ(jpegSize(pic->first), std::make_pair(480, 270));

  // A capture that found no signal.
  cap.result = {jetCapture::noSignal, "", 0};
  clock.advance(30 * base::Second);
  jp.watch("j1");
  jp.waitSessions();
  EXPECT_EQ(jp.view("j1").signal, false);

  // A relay that cannot capture says no-ffmpeg too.
  jp.capture = nullptr;
  EXPECT_EQ(codeText(jp.view("j1").picture), "no-ffmpeg");
}

TEST_F(jetPicsTest, aHeldKVMShowsNoPictureAndGetsNoSession) {
  machine m = jet();  // one sealing: a new one would be another login
  k.setHome({m});
  jp.setHome({m});
  connectMQTT();
  sessions(0);
  jp.watch("j1");
  jp.waitSessions();
  ASSERT_TRUE(jp.latest("j1"));
  // Plain HTTP no longer agreed to: the reader holds the JetKVM; the manager keeps its picture
  // but shows none.
  m.kvm->http = false;
  k.setHome({m});
  jp.setHome({m});
  k.round();
  ASSERT_EQ(codeText(k.find("j1")->getVerdict()), "http-not-allowed");
  kvm->clearLog();
  clock.advance(30 * base::Second);
  jp.watch("j1");
  jp.waitSessions();
  EXPECT_EQ(cap.count(), 1);
  jetView v = jp.view("j1");
  EXPECT_EQ(v.pictureAt, 0);
  EXPECT_FALSE(v.signal);
  EXPECT_FALSE(jp.latest("j1"));
  EXPECT_EQ(kvm->count("/"), 0);
  // Allowed again: the kept picture shows.
  m.kvm->http = true;
  k.setHome({m});
  EXPECT_TRUE(jp.latest("j1"));
}

TEST_F(jetPicsTest, loopTicksUntilStoppedAndWaitsForTheSessions) {
  home();
  connectMQTT();
  sessions(0);
  cap.block = true;
  int sleeps = 0;
  jp.sleep = [&](std::stop_token, base::Duration d) {
    EXPECT_EQ(d, base::Second);
    clock.advance(d);
    if (++sleeps == 1) jp.watch("j1");
    if (sleeps == 3) cap.release();
    return sleeps < 3;
  };
  jp.loop(std::stop_token());
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(cap.count(), 1);
  EXPECT_TRUE(jp.latest("j1"));  // loop returned after the session ended
}

// The capture processes kept between pictures end when the home loses its last JetKVM and when
// the loop ends with the relay.
TEST_F(jetPicsTest, keptCaptureProcessesEndWithTheLastJetKVMAndWithTheLoop) {
  std::string prog = testing::captureStandIn(dir);
  jetChildCaptures cc = jetChildCapture(prog, false, logs.func());
  jp.setCapture(cc.capture, "", cc.rest);
  home();
  connectMQTT();
  sessions(0);
  jp.watch("j1");
  jp.waitSessions();
  ASSERT_TRUE(jp.latest("j1"));
  EXPECT_EQ(decoded, std::vector<std::string>{"abc"});
  pid_t first = testing::lastPid(dir.file("pids"));
  ASSERT_GT(first, 0);
  jp.setHome({});
  EXPECT_TRUE(testing::ends(first));

  home();
  jp.watch("j1");
  jp.waitSessions();
  pid_t second = testing::lastPid(dir.file("pids"));
  EXPECT_NE(second, first);
  EXPECT_EQ(decoded.size(), 2u);
  jp.sleep = [](std::stop_token, base::Duration) { return false; };
  jp.loop(std::stop_token());
  EXPECT_TRUE(testing::ends(second));
  std::istringstream helpers(testing::readFile(dir.file("helper")));
  for (pid_t h; helpers >> h;) EXPECT_TRUE(testing::ends(h)) << h;
}

TEST_F(jetPicsTest, awaitingAJetKVMEndsWhenTheHomeGetsOneOrOnStop) {
  std::stop_source early;
  early.request_stop();
  EXPECT_FALSE(jp.awaitJetKVM(early.get_token()));  // no JetKVM yet

  std::promise<bool> got;
  std::future<bool> answer = got.get_future();
  std::jthread waiter([&](std::stop_token tok) { got.set_value(jp.awaitJetKVM(tok)); });
  machine plainOne;
  plainOne.id = "m1";
  jp.setHome({plainOne});
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  home();
  EXPECT_TRUE(answer.get());
  EXPECT_TRUE(jp.awaitJetKVM(early.get_token()));  // one is there: no wait
}

}  // namespace
}  // namespace vantoric
