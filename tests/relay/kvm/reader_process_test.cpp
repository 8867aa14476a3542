// reader_process_test.cpp: the KVM reader end to end: the real relay process trusting a test CA
// through SSL_CERT_FILE, PiKVM stand-ins behind a CA-signed and a self-signed certificate, and the
// phone stand-in watching state pushes and asking for pictures, power, set-home and check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "channel/code.h"
#include "channel/identity.h"
#include "mqtt/broker.h"
#include "mqtt/codec.h"
#include "relay/store/home.h"
#include "relay/store/store.h"
#include "support/kvm_standin.h"
#include "support/local_relay.h"
#include "support/phone.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using base::OJson;
using ::testing::HasSubstr;
using testing::RelayProcess;

constexpr base::Duration hangGuard = 30 * base::Second;

OJson parse(const std::string& text) {
  auto [v, err] = base::ParseJSON(text);
  EXPECT_FALSE(err) << text;
  return v;
}

// The kvm object of machine id in a state message, or null.
OJson kvmOf(const OJson& state, const std::string& id) {
  for (const auto& m : state["machines"])
    if (m["id"] == id) return m.contains("kvm") ? m["kvm"] : OJson();
  return OJson();
}

class kvmProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::programPath().empty()) GTEST_SKIP() << "no program path in this build";
    certs = std::make_unique<testing::TestCerts>(dir.file("certs"));
    ASSERT_EQ(certs->err, "");
    pi = std::make_unique<testing::KvmStandIn>(dir.file("pi"), certs->pem("leaf"),
                                               certs->key("leaf"));
    self = std::make_unique<testing::KvmStandIn>(dir.file("self"), certs->pem("self"),
                                                 certs->key("self"));
    ASSERT_TRUE(pi->ok() && self->ok());
    base::Json login{{"user", "admin"}, {"passwd", "secret"}};
    pi->control(login);
    self->control(login);

    st = std::make_unique<relayStore>(dir.file("state"), int(geteuid()));
    auto [keys, err] = st->prepare();
    ASSERT_FALSE(err) << err.Text();
    auto [seal, serr] = st->sealKey();
    ASSERT_FALSE(serr);
    homeFile h;
    h.rev = 1;
    h.machines = {piMachine("m1", pi->origin(), ""), piMachine("m2", self->origin(), ""),
                  plain("m3")};
    if (withJet) {
      jet = std::make_unique<testing::KvmStandIn>(dir.file("jet"), certs->pem("leaf"),
                                                  certs->key("leaf"));
      ASSERT_TRUE(jet->ok());
      jet->control({{"password", "secret"}});
      machine j = plain("j1");
      j.kvm = kvmConfig{"jetkvm", jet->origin(), "", "", false, "", false, "dc"};
      h.machines.push_back(j);
    }
    for (auto& m : h.machines)
      if (m.kvm)
        m.kvm->login =
            phone::SealLogin(seal.PublicPoint(), m.id, m.kvm->origin, m.kvm->user, "secret");
    ASSERT_FALSE(st->writeJSON("home.json", toJSON(h)));

    RelayProcess::Options o;
    o.state = dir.file("state");
    o.env = {"SSL_CERT_FILE=" + certs->pem("ca")};
    if (!every.empty()) o.every = every;
    o.extra = extraFlags;
    o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    auto [r, rerr] = RelayProcess::Start(o);
    ASSERT_FALSE(rerr) << rerr.Text();
    relay = std::move(r);
    ASSERT_THAT(testing::readFile("/proc/" + std::to_string(relay->pid()) + "/environ"),
                HasSubstr("SSL_CERT_FILE=" + certs->pem("ca")));

    auto [code, cerr] = channel::NewCode();
    ASSERT_FALSE(cerr);
    ASSERT_FALSE(st->openPairing(code, base::Unix(std::chrono::system_clock::now()) + 600, 0));
    auto [s, derr] = base::DialTCP(relay->addr(), hangGuard);
    ASSERT_FALSE(derr);
    auto [c, herr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key);
    ASSERT_FALSE(herr) << herr.Text();
    conn = std::move(c);
    OJson req{{"t", "pair"}, {"id", 1}, {"name", "p"}, {"proof", phone::CodeProof(code, conn->TH2())}};
    ASSERT_THAT(testing::askFor(*conn, 1, base::JSONCompact(req)), HasSubstr(R"("t":"ok")"));
  }

  static machine piMachine(const std::string& id, const std::string& origin,
                           const std::string& pin) {
    machine m = plain(id);
    m.kvm = kvmConfig{"pikvm", origin, "admin", "", false, pin, false, "atx"};
    return m;
  }
  static machine plain(const std::string& id) {
    machine m;
    m.id = id;
    m.name = id;
    m.host = "127.0.0.1";
    m.port = 1;
    m.os = "linux";
    return m;
  }

  // Reads state pushes until one satisfies want.
  OJson waitState(const std::function<bool(const OJson&)>& want) {
    for (int i = 0; i < 400; i++) {
      conn->Stream().SetReadDeadline(base::MonoNow() + hangGuard);
      auto [text, err] = conn->Recv();
      if (err) break;
      OJson v = parse(text);
      if (v["t"] == "state" && want(v)) return v;
    }
    ADD_FAILURE() << "no such state push; the relay logged:\n" << relay->dump();
    return OJson();
  }
  std::string ask(int64_t id, const OJson& req) {
    OJson r = req;
    r["id"] = id;
    return testing::askFor(*conn, id, base::JSONCompact(r));
  }

  bool withJet = false;
  std::string every;                    // the relay's round period; the default when empty
  std::vector<std::string> extraFlags;  // more relay flags
  std::vector<std::string> extraEnv;  // more for the relay's environment
  testing::TempDir dir;
  std::unique_ptr<testing::TestCerts> certs;
  std::unique_ptr<testing::KvmStandIn> jet;
  std::unique_ptr<testing::KvmStandIn> pi, self;
  std::unique_ptr<relayStore> st;
  std::unique_ptr<RelayProcess> relay;
  phone::Key key = phone::Key::New();
  std::unique_ptr<phone::Conn> conn;
};

TEST_F(kvmProcessTest, readPictureHoldPinCheckAndPower) {
  // m2's certificate is never accepted, so it can have no picture whenever this is asked.
  EXPECT_EQ(ask(2, {{"t", "picture"}, {"machine", "m2"}}),
            R"({"code":"no-picture","id":2,"message":"the KVM has given no picture yet","t":"error"})");
  ASSERT_THAT(ask(3, {{"t", "watch"}}), HasSubstr(R"("t":"ok")"));
  OJson s = waitState([](const OJson& v) {
    // A watcher round may push between the reader's ATX read and its snapshot.
    return kvmOf(v, "m1").value("status", "") == "ok" && kvmOf(v, "m1").contains("picture_at") &&
           kvmOf(v, "m2").value("status", "") == "cert-unknown";
  });
  OJson k1 = kvmOf(s, "m1");
  // Keys in the reader's order.
  std::vector<std::string> keys;
  for (auto& [k, v] : k1.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "status", "read_at", "atx", "picture_at",
                                            "signal"}));
  EXPECT_EQ(base::JSONCompact(k1["atx"]), R"({"enabled":true,"power":true,"hdd":false})");
  EXPECT_EQ(kvmOf(s, "m2")["fingerprint"], certs->fingerprint("self"));
  EXPECT_TRUE(kvmOf(s, "m3").is_null());
  EXPECT_EQ(self->requests().size(), 0u);
  EXPECT_GE(relay->waitFor("kvm of m2 (" + self->origin() + "): cert-unknown"), 0);

  OJson pic = parse(ask(4, {{"t", "picture"}, {"machine", "m1"}}));
  EXPECT_EQ(pic["t"], "ok");
  auto [jpeg, jerr] = base::DecodeBase64Std(pic["jpeg"].get<std::string>());
  EXPECT_FALSE(jerr);
  EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(pic["at"], k1["picture_at"]);
  EXPECT_EQ(ask(5, {{"t", "picture"}, {"machine", "m3"}}),
            R"({"code":"no-kvm","id":5,"message":"this machine has no KVM","t":"error"})");
  EXPECT_EQ(ask(6, {{"t", "picture"}}),
            R"({"code":"unknown-machine","id":6,"message":"no such machine in the home","t":"error"})");

  // Power: a press, a refused action and an SSH refusal, each answered by id.
  EXPECT_EQ(ask(7, {{"t", "power"}, {"machine", "m1"}, {"action", "atx-on"}}),
            R"({"id":7,"t":"ok"})");
  EXPECT_EQ(pi->count("/api/atx/power?action=on"), 1);
  EXPECT_GE(relay->waitFor("kvm of m1: atx-on pressed"), 0);
  EXPECT_THAT(ask(8, {{"t", "power"}, {"machine", "m1"}, {"action", "halt"}}),
              HasSubstr(R"("code":"bad-request")"));
  EXPECT_EQ(ask(9, {{"t", "power"}, {"machine", "m2"}, {"action", "atx-off"}}),
            R"({"code":"kvm-held","id":9,"message":"the KVM is not in a state to press: )"
            R"(cert-unknown","status":"cert-unknown","t":"error"})");
  EXPECT_EQ(ask(10, {{"t", "power"}, {"machine", "m3"}, {"action", "reboot"}}),
            R"({"code":"no-user","id":10,"message":"the relay has no user to sign in as on this machine","t":"error"})");
  EXPECT_EQ(ask(11, {{"t", "power"}, {"machine", "m3"}, {"action", "dc-on"}}),
            R"({"code":"no-kvm","id":11,"message":"this machine has no JetKVM","t":"error"})");

  // Pinned through set-home (logins kept): read.
  OJson home = parse(ask(12, {{"t", "get-home"}}));
  OJson sh{{"t", "set-home"}, {"place", ""}, {"machines", home["machines"]}};
  sh["machines"][1]["kvm"]["pin"] = certs->fingerprint("self");
  ASSERT_THAT(ask(13, sh), HasSubstr(R"("t":"ok")"));
  waitState([](const OJson& v) { return kvmOf(v, "m2").value("status", "") == "ok"; });

  // Refused by the PiKVM, held; check lifts the hold once the login works again.
  pi->control({{"login_status", 403}, {"deny_tokens", true}});
  waitState([](const OJson& v) { return kvmOf(v, "m1").value("status", "") == "refused"; });
  pi->control({{"user", "admin"}, {"passwd", "secret"}});
  size_t mark = relay->mark();
  ASSERT_EQ(ask(14, {{"t", "check"}, {"machine", "m1"}}), R"({"id":14,"t":"ok"})");
  waitState([](const OJson& v) { return kvmOf(v, "m1").value("status", "") == "ok"; });
  EXPECT_GE(relay->waitFor("kvm of m1 (" + pi->origin() + "): ok", mark), 0);
  // The password never reached a log line.
  EXPECT_FALSE(relay->has("secret"));
}

}  // namespace
}  // namespace vantoric

namespace vantoric {
namespace {

using ::testing::AllOf;

// The same relay with a JetKVM: its picture status in the state pushes, watch-picture, and the
// console hand-over with the token kept in jetkvm.json.
class jetProcessTest : public kvmProcessTest {
 protected:
  void SetUp() override {
    withJet = true;
    // GStreamer without its plugins: a relay on a machine without the WebRTC packages.
    extraEnv = {"GST_PLUGIN_SYSTEM_PATH_1_0=" + dir.file("no-plugins"),
                "GST_PLUGIN_PATH_1_0=", "GST_REGISTRY_1_0=" + dir.file("gst-registry.bin")};
    kvmProcessTest::SetUp();
  }
};

// The same relay where the capture's libraries and plugins are installed: once its check of the
// capture process came back, the status is the next condition's (no MQTT session here).
class jetCaptureProcessTest : public kvmProcessTest {
 protected:
  void SetUp() override {
    withJet = true;
    kvmProcessTest::SetUp();
  }
};

// A relay whose home has no JetKVM does not look into video capture; it does once set-home
// brings one.
class noJetProcessTest : public kvmProcessTest {
 protected:
  void SetUp() override {
    extraEnv = {"GST_PLUGIN_SYSTEM_PATH_1_0=" + dir.file("no-plugins"),
                "GST_PLUGIN_PATH_1_0=", "GST_REGISTRY_1_0=" + dir.file("gst-registry.bin")};
    kvmProcessTest::SetUp();
  }
};

// Processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string st = testing::readFile(e.path() / "stat");
    size_t paren = st.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(st.substr(paren + 2));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == pid) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(noJetProcessTest, captureIsLookedIntoOnceAJetKVMJoinsTheHome) {
  ASSERT_THAT(ask(2, {{"t", "watch"}}), HasSubstr(R"("t":"ok")"));
  // Had the check started with the relay, its process would be running now or its line there.
  EXPECT_THAT(childrenOf(relay->pid()), ::testing::IsEmpty());
  EXPECT_FALSE(relay->has("cannot capture")) << relay->dump();
  OJson home = parse(ask(3, {{"t", "get-home"}}));
  OJson sh{{"t", "set-home"}, {"place", ""}, {"machines", home["machines"]}};
  sh["machines"].push_back({{"id", "j1"},
                            {"name", "j1"},
                            {"host", "127.0.0.1"},
                            {"port", 1},
                            {"os", "linux"},
                            {"kvm", {{"kind", "jetkvm"}, {"origin", "http://127.0.0.1:1"}, {"board", "dc"}}}});
  size_t mark = relay->mark();
  ASSERT_THAT(ask(4, sh), HasSubstr(R"("t":"ok")"));
  EXPECT_GE(relay->waitFor("cannot capture JetKVM video", mark), 0) << relay->dump();
}

TEST_F(jetCaptureProcessTest, aRelayWithTheWebRTCStackOffersPictures) {
  ASSERT_THAT(ask(2, {{"t", "watch"}}), HasSubstr(R"("t":"ok")"));
  ASSERT_EQ(ask(3, {{"t", "watch-picture"}, {"machine", "j1"}}), R"({"id":3,"t":"ok"})");
  OJson s = waitState([](const OJson& v) {
    OJson k = kvmOf(v, "j1");
    return k.is_object() && k.value("picture", "") == "needs-mqtt";
  });
  EXPECT_EQ(kvmOf(s, "j1")["picture"], "needs-mqtt");
  EXPECT_FALSE(relay->has("cannot capture"));
  // GStreamer's plugin list is kept where the relay may write, for the captures after this one.
  struct stat sb;
  EXPECT_EQ(::stat(dir.file("state/gstreamer-registry.bin").c_str(), &sb), 0);
}

TEST_F(jetProcessTest, watchPictureAndConsoleHandOver) {
  ASSERT_THAT(ask(2, {{"t", "watch"}}), HasSubstr(R"("t":"ok")"));
  // This relay captures no video: the phones' word for "no pictures here", and one line that
  // names the packages.
  OJson s = waitState([](const OJson& v) { return kvmOf(v, "j1").is_object(); });
  EXPECT_EQ(kvmOf(s, "j1")["picture"], "no-ffmpeg");
  ASSERT_GE(relay->waitFor("cannot capture JetKVM video"), 0) << relay->dump();
  EXPECT_TRUE(relay->has("the GStreamer elements webrtcbin")) << relay->dump();
  EXPECT_TRUE(relay->has("install the Debian packages gstreamer1.0-plugins-bad")) << relay->dump();

  EXPECT_EQ(ask(3, {{"t", "watch-picture"}, {"machine", "j1"}}), R"({"id":3,"t":"ok"})");
  EXPECT_EQ(ask(4, {{"t", "watch-picture"}, {"machine", "m1"}}), R"({"id":4,"t":"ok"})");
  EXPECT_THAT(ask(5, {{"t", "watch-picture"}, {"machine", "m3"}}),
              AllOf(HasSubstr(R"("code":"no-kvm")"), HasSubstr("this machine has no KVM")));
  EXPECT_THAT(ask(6, {{"t", "watch-picture"}, {"machine", 7}}),
              HasSubstr(R"("code":"unknown-machine")"));

  EXPECT_EQ(ask(7, {{"t", "kvm-console"}, {"machine", "j1"}}),
            R"({"cookie":"jet1","id":7,"t":"ok"})");
  struct stat sb;
  ASSERT_EQ(::stat(dir.file("state/jetkvm.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  OJson f = parse(testing::readFile(dir.file("state/jetkvm.json")));
  EXPECT_EQ(f["j1"]["token"], "jet1");
  EXPECT_EQ(f["j1"]["origin"], jet->origin());
  // The token is kept: no second sign-in.
  EXPECT_EQ(ask(8, {{"t", "kvm-console"}, {"machine", "j1"}}),
            R"({"cookie":"jet1","id":8,"t":"ok"})");
  EXPECT_EQ(jet->count("/auth/login-local"), 1);
  EXPECT_THAT(ask(9, {{"t", "kvm-console"}, {"machine", "m1"}}),
              AllOf(HasSubstr(R"("code":"no-kvm")"), HasSubstr("this machine has no JetKVM")));
}

TEST_F(jetProcessTest, consoleLockedOutCarriesUntil) {
  jet->control({{"password", "secret"}, {"local_status", 429}, {"retry_after", "120"}});
  int64_t before = base::Unix(std::chrono::system_clock::now());
  OJson r = parse(ask(2, {{"t", "kvm-console"}, {"machine", "j1"}}));
  EXPECT_EQ(r["code"], "locked-out");
  EXPECT_EQ(r["message"], "the JetKVM has locked this address out");
  EXPECT_GE(r["until"].get<int64_t>(), before + 120);
  EXPECT_LE(r["until"].get<int64_t>(), before + 122);
  // The answer may reach the phone before the log line is written: wait for the lines.
  EXPECT_GE(relay->waitFor("console of j1 asked by device"), 0) << relay->dump();
  EXPECT_GE(relay->waitFor("jetkvm of j1: console not given, locked-out"), 0) << relay->dump();
}

}  // namespace
}  // namespace vantoric

namespace vantoric {
namespace {

// A JetKVM on DC power reporting over the relay's MQTT broker, with rounds an hour apart so
// that every push after the first rounds comes from what the JetKVM reports.
class jetMQTTProcessTest : public kvmProcessTest {
 protected:
  void SetUp() override {
    withJet = true;
    every = "1h";
    extraFlags = {"--mqtt", "127.0.0.1:0"};
    kvmProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    int at = relay->waitFor("mqtt: JetKVMs connect on port ");
    ASSERT_GE(at, 0) << relay->dump();
    std::string line = relay->lines()[at];
    mqttPort = std::stoi(line.substr(line.rfind(' ') + 1));
  }

  // MQTT packets as the JetKVM sends them.
  static std::string str(std::string_view s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} +
           std::string(s);
  }
  static std::string pkt(uint8_t first, const std::string& body) {
    return std::string(1, static_cast<char>(first)) +
           remainingLength(static_cast<uint32_t>(body.size())) + body;
  }

  // Signs in as j1 with the login the relay wrote to mqtt.json.
  std::unique_ptr<base::Stream> signIn() {
    OJson logins = parse(testing::readFile(dir.file("state/mqtt.json")));
    std::string user = logins["j1"]["user"], password = logins["j1"]["password"];
    auto [s, err] = base::DialTCP(base::Sprintf("127.0.0.1:%d", mqttPort), hangGuard);
    EXPECT_FALSE(err) << err.Text();
    if (err) return nullptr;
    std::string body = str("MQTT") + '\x04' + '\xC6' + std::string("\x00\x3C", 2) + str("jetkvm") +
                       str("j1/status") + str("offline") + str(user) + str(password);
    EXPECT_FALSE(s->Write(pkt(0x10, body)));
    EXPECT_EQ(readN(*s, 4), std::string("\x20\x02\x00\x00", 4));
    return std::move(s);
  }
  // Publishes with QoS 1 and waits for the PUBACK, which the broker sends after the report
  // was handed to the relay.
  static void publish(base::Stream& s, uint16_t pid, const std::string& topic,
                      const OJson& payload) {
    std::string id{static_cast<char>(pid >> 8), static_cast<char>(pid & 0xFF)};
    ASSERT_FALSE(s.Write(pkt(0x32, str(topic) + id + base::JSONCompact(payload))));
    ASSERT_EQ(readN(s, 4), "\x40\x02" + id);
  }
  static std::string readN(base::Stream& s, size_t n) {
    s.SetReadDeadline(base::MonoNow() + hangGuard);
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto [k, err] = s.Read(reinterpret_cast<uint8_t*>(out.data()) + got, n - got);
      if (err) break;
      got += k;
    }
    out.resize(got);
    return out;
  }

  int mqttPort = 0;
};

TEST_F(jetMQTTProcessTest, repeatedReportsPushNothing) {
  ASSERT_THAT(ask(2, {{"t", "watch"}}), HasSubstr(R"("t":"ok")"));
  // The first watcher and KVM rounds have ended: no more rounds for an hour.
  waitState([](const OJson& v) {
    return v["round"].get<int64_t>() >= 1 && kvmOf(v, "j1").contains("read_at");
  });
  auto s = signIn();
  ASSERT_TRUE(s);
  auto dc = [](double watts) {
    return OJson{{"isOn", true}, {"voltage", 12.0}, {"current", watts / 12}, {"power", watts}};
  };
  auto watts = [](const OJson& v) {
    OJson k = kvmOf(v, "j1");
    return k.contains("dc") ? k["dc"]["watts"].get<double>() : -1.0;
  };
  const OJson online{{"online", true}};
  publish(*s, 1, "j1/dc/state", dc(24));
  waitState([&](const OJson& v) { return watts(v) == 24; });
  uint16_t pid = 2;
  for (int i = 0; i < 100; i++) {
    publish(*s, pid++, "j1/dc/state", dc(24));
    publish(*s, pid++, "j1/status", online);
  }
  publish(*s, pid, "j1/dc/state", dc(36));
  // Up to the changed reading, at most the pushes that end the first watcher and KVM rounds
  // may still arrive; one push per repeated report would be two hundred.
  std::vector<std::string> pushes;
  waitState([&](const OJson& v) {
    pushes.push_back(v.dump());
    return watts(v) == 36;
  });
  EXPECT_LE(pushes.size(), 3u) << ::testing::PrintToString(pushes);
}

// A client with a JetKVM's login (any paired phone can ask for it) subscribing to filter after
// filter: each is refused and none is kept, so the relay's memory stays where it was.
TEST_F(jetMQTTProcessTest, subscriptionFloodKeepsNothing) {
  auto s = signIn();
  ASSERT_TRUE(s);
  const std::string status = "/proc/" + std::to_string(relay->pid()) + "/status";
  auto rssKiB = [&] {
    std::istringstream in(testing::readFile(status));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1L;
  };
  auto suback = [](uint16_t pid, const std::string& codes) {
    return "\x90" + remainingLength(static_cast<uint32_t>(2 + codes.size())) +
           std::string{static_cast<char>(pid >> 8), static_cast<char>(pid & 0xFF)} + codes;
  };
  // Packets near the largest allowed, each of new filters.
  auto flood = [&](uint16_t pid) {
    std::string body{static_cast<char>(pid >> 8), static_cast<char>(pid & 0xFF)};
    size_t n = 0;
    while (body.size() < 65000) {
      body += str(base::Sprintf("j1/flood/%d/%d", pid, n++)) + '\x01';
    }
    EXPECT_FALSE(s->Write(pkt(0x82, body)));
    std::string want = suback(pid, std::string(n, '\x80'));
    return readN(*s, want.size()) == want;
  };
  // The first packet brings in what any packet needs.
  EXPECT_TRUE(flood(1));
  long before = rssKiB();
  ASSERT_GT(before, 0);
  int refused = 1;
  for (uint16_t pid = 2; pid <= 200; pid++) refused += flood(pid);
  long grown = rssKiB() - before;
  EXPECT_EQ(refused, 200);
  // Some 650,000 filters kept would take tens of MiB. AddressSanitizer holds freed memory back
  // (up to 256 MiB) before reusing it, so there the figure says nothing about what is kept.
#if defined(__SANITIZE_ADDRESS__)
  (void)grown;
#else
  EXPECT_LT(grown, 8 * 1024) << "the relay grew by " << grown << " KiB";
#endif

  std::string body = std::string("\x01\x00", 2);
  for (const char* t : mqttCommandTopics) body += str("j1/" + std::string(t)) + '\x01';
  ASSERT_FALSE(s->Write(pkt(0x82, body)));
  EXPECT_EQ(readN(*s, 8), suback(256, "\x01\x01\x01\x01"));
  EXPECT_GE(relay->waitFor("mqtt: j1 subscribed to the commands"), 0) << relay->dump();
}

}  // namespace
}  // namespace vantoric
