// windows_relay_test.cpp: the relay's Windows form, the Windows build run under Wine, talked to
// from here as phones and users would: a phone stand-in pairs through `relay pair` and asks over
// loopback, the state directory is found under %ProgramData%, one relay holds a state directory,
// state.lock makes a record command wait, and a relay that cannot capture JetKVM video says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "base/text.h"
#include "relay/store/store.h"
#include "support/child_process.h"
#include "support/local_relay.h"
#include "support/netns.h"
#include "support/phone.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/udp.h"
#include "support/wait.h"
#include "support/wine.h"

namespace vantoric {
namespace {

namespace fs = std::filesystem;
using base::OJson;
using testing::RelayProcess;
using testing::winPath;

// Hang guards only.
constexpr base::Duration hangGuard = 60 * base::Second;

OJson parse(const std::string& text) {
  auto [v, err] = base::ParseJSON(text);
  EXPECT_FALSE(err) << text;
  return v;
}

class WindowsRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::wineMissing(); !why.empty()) GTEST_SKIP() << why;
    wine_ = std::make_unique<testing::WinePrefix>();
    ASSERT_EQ(wine_->error(), "");
  }

  // The Windows program run with words in the prefix, not waited for.
  RelayProcess::Options program(std::vector<std::string> words) {
    RelayProcess::Options o;
    o.bin = testing::windowsExe();
    o.launcher = {testing::wineLoader};
    o.env = wine_->env();
    o.words = std::move(words);
    o.startLimit = hangGuard;
    return o;
  }
  // The relay on loopback with state (a path here, "" for none given), and no backend, MQTT or
  // finds.
  RelayProcess::Options relayOn(const std::string& state) {
    std::vector<std::string> words = {"relay"};
    if (!state.empty()) words.insert(words.end(), {"--state", winPath(state)});
    words.insert(words.end(),
                 {"--listen", "127.0.0.1:0", "--no-backend", "--no-find", "--mqtt", "off",
                  "--every", "200ms"});
    return program(words);
  }
  std::unique_ptr<RelayProcess> start(const std::string& state) {
    auto [p, err] = RelayProcess::Start(relayOn(state));
    EXPECT_FALSE(err) << err.Text();
    return std::move(p);
  }
  testing::ProgramResult run(const std::vector<std::string>& words) { return wine_->run(words); }

  std::unique_ptr<testing::WinePrefix> wine_;
};

// Waits for the next message for which want holds; null when the channel fails first.
OJson nextWhere(phone::Conn& c, const std::function<bool(const OJson&)>& want) {
  for (;;) {
    c.Stream().SetReadDeadline(base::MonoNow() + hangGuard);
    auto [text, err] = c.Recv();
    if (err) return OJson();
    OJson v = parse(text);
    if (want(v)) return v;
  }
}

OJson kvmOf(const OJson& state, const std::string& id) {
  if (!state.is_object() || !state.contains("machines")) return OJson();
  for (const auto& m : state["machines"])
    if (m["id"] == id) return m.contains("kvm") ? m["kvm"] : OJson();
  return OJson();
}

TEST_F(WindowsRelayTest, PhonePairsThroughPairAndAsksAndTheRecordCommandsWork) {
  testing::TempDir d;
  std::string dir = d.file("state");
  auto relay = start(dir);
  ASSERT_TRUE(relay);
  EXPECT_TRUE(relay->has("state in " + winPath(dir))) << relay->dump();

  // relay pair under Wine beside the running relay: its look at the directory finds the relay
  // (no warning) and leaves it serving.
  std::vector<std::string> pairArgv = wine_->command(
      {testing::wineLoader, testing::windowsExe(), "relay", "pair", "--state", winPath(dir)});
  testing::ChildProcess pair(pairArgv);
  relayStore st(dir, int(geteuid()));
  ASSERT_TRUE(testing::waitFor([&] { return fs::exists(st.path("pairing.json")); },
                               std::chrono::seconds(60)));
  auto p = st.loadPairing(std::chrono::system_clock::now());
  ASSERT_TRUE(p.found) << p.err.Text();

  auto [s, derr] = base::DialTCP(relay->addr(), 10 * base::Second);
  ASSERT_FALSE(derr) << derr.Text();
  phone::Key key = phone::Key::New();
  auto [conn, cerr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key);
  ASSERT_FALSE(cerr) << cerr.Text();
  auto [id, ierr] = st.identity();
  ASSERT_FALSE(ierr);
  OJson req{{"t", "pair"},
            {"id", 1},
            {"name", "Anna's phone"},
            {"proof", phone::CodeProof(p.value.Code, conn->TH2())}};
  OJson rep = parse(testing::askFor(*conn, 1, base::JSONCompact(req)));
  ASSERT_EQ(rep.value("t", ""), "ok") << rep.dump() << relay->dump();
  EXPECT_EQ(rep["relay"].value("id", ""), id.ID());
  EXPECT_TRUE(phone::CheckAnswerProof(p.value.Code, conn->TH2(), rep.value("proof", "")));
  std::string device = rep.value("device", "");
  ASSERT_FALSE(device.empty());

  OJson pong = parse(testing::askFor(*conn, 2, R"({"t":"ping","id":2})"));
  EXPECT_EQ(pong.value("t", ""), "ok") << pong.dump();
  EXPECT_TRUE(pong["at"].is_number_integer()) << pong.dump();
  OJson info = parse(testing::askFor(*conn, 3, R"({"t":"info","id":3})"))["relay"];
  EXPECT_EQ(info.value("id", ""), id.ID()) << info.dump();
  EXPECT_EQ(info.value("ssh_key", "").rfind("ssh-ed25519 ", 0), 0u) << info.dump();
  std::vector<std::string> others;
  EXPECT_EQ(testing::askFor(*conn, 4, R"({"t":"watch","id":4})", &others), R"({"id":4,"t":"ok"})");
  OJson first = others.empty() ? nextWhere(*conn, [](const OJson& v) {
    return v.value("t", "") == "state";
  })
                               : parse(others.front());
  EXPECT_EQ(first.value("t", ""), "state") << first.dump();

  // A JetKVM joins the home: the relay, which has no WebRTC stack here, says once that it makes
  // no pictures, and the phones see the same word as from a Linux relay without one.
  size_t mark = relay->mark();
  OJson jet{{"id", "j1"},
            {"name", "j1"},
            {"host", "127.0.0.1"},
            {"port", 1},
            {"os", "linux"},
            {"kvm", {{"kind", "jetkvm"}, {"origin", "http://127.0.0.1:1"}, {"board", "dc"}}}};
  OJson sh{{"t", "set-home"}, {"id", 5}, {"place", "Flat"}, {"machines", OJson::array({jet})}};
  EXPECT_EQ(parse(testing::askFor(*conn, 5, base::JSONCompact(sh))).value("t", ""), "ok");
  const std::string noPictures =
      "jetkvm: no pictures, this relay cannot capture JetKVM video (the Windows build has no "
      "WebRTC stack to capture video with)";
  EXPECT_GE(relay->waitFor(noPictures, mark, hangGuard), 0) << relay->dump();
  OJson st1 = nextWhere(*conn, [](const OJson& v) {
    OJson k = kvmOf(v, "j1");
    return k.is_object() && k.contains("picture");
  });
  EXPECT_EQ(kvmOf(st1, "j1").value("picture", ""), "no-ffmpeg") << st1.dump();
  // A later round, so that a second line would have come by now.
  int64_t round = st1.value("round", int64_t(0));
  nextWhere(*conn, [&](const OJson& v) { return v.value("round", int64_t(0)) > round + 1; });
  auto lines = relay->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("cannot capture") != std::string::npos;
                          }),
            1)
      << relay->dump();

  // pair saw the device come and ends.
  // Blank lines and an ended output both read as "": the deadline ends a wait that fails.
  std::string out;
  for (base::MonoTime until = base::MonoNow() + hangGuard; base::MonoNow() < until;) {
    std::string l = pair.line(std::chrono::seconds(60));
    out += l + "\n";
    if (l.rfind("Paired with", 0) == 0) break;
  }
  EXPECT_NE(out.find("Paired with Anna's phone."), std::string::npos) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  EXPECT_NE(out.find("Relay fingerprint: " + id.Fingerprint() + "\n"), std::string::npos) << out;
  EXPECT_EQ(pair.wait(), 0) << out;

  auto devices = run({"relay", "devices", "--state", winPath(dir)});
  EXPECT_EQ(devices.code, 0) << devices.err;
  EXPECT_EQ(devices.out.rfind(device + "  Anna's phone  paired ", 0), 0u) << devices.out;
  auto removed = run({"relay", "remove", device, "--state", winPath(dir)});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out,
            "Removed " + device + ". It is disconnected within a round and has to pair again.\n");
  auto left = st.loadDevices();
  ASSERT_FALSE(left.err);
  EXPECT_TRUE(left.value.empty());
  // The relay drops the removed device's connection.
  base::MonoTime until = base::MonoNow() + hangGuard;
  conn->Stream().SetReadDeadline(until);
  while (!conn->Recv().err) {
  }
  EXPECT_LT(base::MonoNow(), until) << "the removed device is still connected";
}

// Without --state the state is in %ProgramData%\vantoric\relay; relay key prints the SSH line and
// the fingerprint of what it made there; a second relay on the same directory is refused while
// the first lives, and however the first ends the directory is free again.
TEST_F(WindowsRelayTest, StateUnderProgramDataKeyAndOneRelayPerDirectory) {
  testing::TempDir d;
  std::string pd = d.file("ProgramData");
  fs::create_directories(pd);
  // Wine sets the variable from here in every program it starts.
  auto reg = testing::runProgram(wine_->command(
      {testing::wineLoader, "reg", "add", R"(HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList)",
       "/v", "ProgramData", "/t", "REG_SZ", "/d", winPath(pd), "/f"}));
  ASSERT_EQ(reg.code, 0) << reg.err;
  std::string dir = pd + "/vantoric/relay";

  auto key = run({"relay", "key"});
  ASSERT_EQ(key.code, 0) << key.err;
  relayStore st(dir, int(geteuid()));
  auto [id, ierr] = st.identity();
  ASSERT_FALSE(ierr) << ierr.Text() << " " << key.err;
  auto line = testing::readFile(dir + "/ssh_ed25519.pub");
  EXPECT_EQ(key.out, std::string(base::Trim(line)) + "\n\nRelay fingerprint: " + id.Fingerprint() + "\n");
  EXPECT_EQ(key.out.rfind("ssh-ed25519 ", 0), 0u) << key.out;
  EXPECT_EQ(run({"relay", "key"}).out, key.out);

  auto first = start("");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has("state in " + winPath(pd) + "\\vantoric\\relay")) << first->dump();

  auto [second, lerr] = RelayProcess::Launch(relayOn(""));
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(second->Wait(hangGuard), 1) << second->dump();
  std::smatch m;
  std::string refused = second->dump();
  EXPECT_TRUE(std::regex_search(
      refused, m,
      std::regex("^vantoric: another relay \\(pid [0-9]+\\) is serving the state directory " +
                 std::regex_replace(winPath(pd) + "\\vantoric\\relay",
                                    std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") +
                 "; stop it first, or give --state for a relay of its own\n")))
      << refused;
  // The first one was not disturbed.
  auto [s, derr] = base::DialTCP(first->addr(), 10 * base::Second);
  ASSERT_FALSE(derr) << derr.Text();
  auto [conn, cerr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), phone::Key::New());
  EXPECT_FALSE(cerr) << cerr.Text();

  // However the first relay ends, a killed one included, the directory is free again.
  ::kill(first->pid(), SIGKILL);
  first->Stop();
  auto third = start("");
  EXPECT_TRUE(third);
}

// A record command waits for state.lock while another process holds it, and goes on when it is
// released. The holder is a lock taken here: Wine keeps the Windows byte-range locks of its
// programs as the system's own record locks, so both sides see each other's.
TEST_F(WindowsRelayTest, ARecordCommandWaitsForStateLock) {
  testing::TempDir d;
  std::string dir = d.file("state");
  relayStore st(dir, int(geteuid()));
  ASSERT_FALSE(st.prepare().err);
  phone::Key key = phone::Key::New();
  deviceRec rec;
  rec.Name = "phone";
  auto [added, aerr] = st.addDeviceWith(key.pub, std::chrono::system_clock::now(), rec);
  ASSERT_FALSE(aerr) << aerr.Text();

  // Byte 0, where every relay process locks.
  int fd = ::open(st.path("state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &l), 0);

  auto [remove, lerr] =
      RelayProcess::Launch(program({"relay", "remove", added.ID, "--state", winPath(dir)}));
  ASSERT_FALSE(lerr) << lerr.Text();
  // It has state.lock open, and takes the lock next.
  std::string lockFile = fs::canonical(st.path("state.lock")).string();
  ASSERT_TRUE(testing::waitFor(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(
                 "/proc/" + std::to_string(remove->pid()) + "/fd", ec))
          if (fs::read_symlink(e.path(), ec) == lockFile) return true;
        return false;
      },
      std::chrono::seconds(60)))
      << remove->dump();
  EXPECT_EQ(remove->Wait(base::Duration::zero()), RelayProcess::stillRunning);
  auto held = st.loadDevices();
  ASSERT_FALSE(held.err);
  EXPECT_EQ(held.value.size(), 1u) << "removed while the lock was held";

  l.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &l), 0);
  EXPECT_EQ(remove->Wait(hangGuard), 0) << remove->dump();
  ::close(fd);
  auto after = st.loadDevices();
  ASSERT_FALSE(after.err);
  EXPECT_TRUE(after.value.empty());
}

// With --find the Windows relay answers a phone on the private LAN, on the listener's port. The
// relay's side is a network namespace of the test's own with the Wine server inside it, since Wine
// makes its programs' sockets there.
TEST(WindowsRelayFind, AnswersAPhoneOnThePrivateLAN) {
  if (std::string why = testing::wineMissing(); !why.empty()) GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  auto [rn, rerr] = testing::Netns::Make("wf-r");
  ASSERT_FALSE(rerr) << rerr.Text();
  auto [pn, perr] = testing::Netns::Make("wf-p");
  ASSERT_FALSE(perr) << perr.Text();
  ASSERT_FALSE(testing::linkPair(*rn, "vr", "10.77.2.1/24", *pn, "vp", "10.77.2.2/24"));

  testing::TempDir d;
  std::unique_ptr<testing::WinePrefix> wine;
  std::unique_ptr<RelayProcess> relay;
  base::Error err = rn->run([&] {
    wine = std::make_unique<testing::WinePrefix>();
    RelayProcess::Options o;
    o.bin = testing::windowsExe();
    o.launcher = {testing::wineLoader};
    o.env = wine->env();
    o.startLimit = hangGuard;
    o.words = {"relay",  "--state",  winPath(d.file("state")), "--listen", "10.77.2.1:0",
               "--no-backend", "--mqtt", "off"};
    auto [p, serr] = RelayProcess::Start(o);
    EXPECT_FALSE(serr) << serr.Text();
    relay = std::move(p);
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(wine->error(), "");
  ASSERT_TRUE(relay);
  ASSERT_GE(relay->waitFor(base::Sprintf("answering finds on udp 10.77.2.1:%d", relay->port()), 0,
                           hangGuard),
            0)
      << relay->dump();

  int phone = testing::udpSocket(*pn, "10.77.2.2");
  ASSERT_GE(phone, 0);
  testing::sendTo(phone, testing::findBytes(), "10.77.2.1", relay->port());
  OJson got = parse(testing::recvText(phone));
  ::close(phone);
  relayStore st(d.file("state"), int(geteuid()));
  EXPECT_EQ(got.value("t", ""), "relay");
  EXPECT_EQ(got.value("id", ""), st.identity().value.ID());
  EXPECT_EQ(got.value("port", 0), relay->port());
  EXPECT_FALSE(got.value("host", "").empty()) << got.dump();
  EXPECT_EQ(got.value("pairing", true), false);
  relay->Stop();
}

}  // namespace
}  // namespace vantoric
