// power_actions_test.cpp: tests of the power actions: the routing and its refusals, reboot and
// shutdown over a real loopback sshd whose PATH holds systemctl, sudo and shutdown stand-ins, PiKVM
// presses against the KVM stand-in, and JetKVM commands through the relay's broker to mosquitto
// clients.
#include "relay/power_actions.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/net.h"
#include "mqtt/broker.h"
#include "relay/kvm/reader.h"
#include "relay/machines/watch.h"
#include "relay/store/store.h"
#include "support/changes.h"
#include "support/child_process.h"
#include "support/kvm_standin.h"
#include "support/log_book.h"
#include "support/phone.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/watcher.h"

namespace vantoric {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

// The comparable part of a powerAnswer. A default answer{} stands for success: empty code, empty
// message, gone false. hasGone and status are not carried over, so tests that care about those
// check them on the powerAnswer itself.
struct answer {
  std::string code, message;
  bool gone = false;
};
answer of(const powerAnswer& a) { return {std::string(codeText(a.code)), a.message, a.gone}; }
bool operator==(const answer& a, const answer& b) {
  return a.code == b.code && a.message == b.message && a.gone == b.gone;
}
// gtest finds this by the type's namespace and prints both sides readably when an EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& o, const answer& a) {
  return o << a.code << " / " << a.message << " / gone " << a.gone;
}

// Lines are trimmed and blank ones skipped before three are counted, so "one", "two" and "three"
// survive although they span four lines of input. The cut at 300 counts characters, not bytes: 301
// two-byte letters come back as 300 whole ones, 600 bytes, with none split.
TEST(powerText, firstThreeLinesJoinedAndCut) {
  EXPECT_EQ(powerText("\n  one \n\n two\nthree\nfour\nfive\n"), "one two three");
  EXPECT_EQ(powerText(" \n\t\n"), "");
  std::string longLine(400, 'x');
  EXPECT_EQ(powerText(longLine), std::string(300, 'x'));
  std::string wide;
  for (int i = 0; i < 301; i++) wide += "é";
  std::string want;
  for (int i = 0; i < 300; i++) want += "é";
  EXPECT_EQ(powerText(wide), want);
}

// In the Linux form sudo runs just when the plain systemctl fails, and -n makes it fail instead of
// waiting for a password nobody can type. 2>&1 puts error text on the output. An unknown system
// such as "other" gets the Linux form.
TEST(sshPowerCommand, perSystem) {
  EXPECT_EQ(sshPowerCommand("windows", "reboot"), "shutdown /r /t 0");
  EXPECT_EQ(sshPowerCommand("windows", "shutdown"), "shutdown /s /t 0");
  EXPECT_EQ(sshPowerCommand("linux", "reboot"),
            "sh -c 'systemctl reboot 2>&1 || sudo -n systemctl reboot 2>&1'");
  EXPECT_EQ(sshPowerCommand("other", "shutdown"),
            "sh -c 'systemctl poweroff 2>&1 || sudo -n systemctl poweroff 2>&1'");
}

// A watched machine on loopback. The keys are its pinned host keys; an empty list makes an SSH
// action end in no-pin.
machine mach(const std::string& id, int port, const std::string& user,
             std::vector<std::string> keys, const std::string& os = "linux") {
  machine m = testing::watchedMachine(id, "127.0.0.1", port, user, std::move(keys));
  m.os = os;
  return m;
}


// The cases also fix the order of the checks. "nope" with "halt" gives bad-request, so the action
// is judged before the machine is looked up, and "none" with "reboot" gives no-user although it
// has no pinned key either. No server is started: an answer of "unreachable" here would mean that
// a refusal came too late.
TEST(powerRequest, refusalsBeforeAnythingIsReached) {
  testing::LogBook logs;
  auto w = testing::newWatcher(nullptr, logs, 2 * base::Second);
  kvmReader kv;
  kv.logf = logs.func();
  kv.now = [] { return std::chrono::system_clock::now(); };
  machine pi = mach("pi", 22, "u", {});
  pi.kvm = kvmConfig{"pikvm", "https://127.0.0.1:1", "admin", "", false, "", false, "atx"};
  machine none = mach("none", 22, "", {});
  machine nopin = mach("nopin", 22, "u", {});
  // The pinned key lets this machine past the no-pin check, so that the verdict set below is what
  // refuses it.
  machine held = mach("held", 22, "u",
                      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"});
  machine absent = mach("absent", 22, "u", {});
  std::vector<machine> home = {pi, none, nopin, held};
  w->setHome(home);
  // The verdict has to follow setHome, since find can return the machine just once the watcher has
  // it.
  w->find("held")->setVerdict(sshVerdict::hostKeyChanged);
  kv.setHome(home);
  home.push_back(absent);  // in the home, not yet with the watcher
  // Drops what the setup logged, because the ElementsAre at the end demands the exact list of
  // lines.
  logs.take();
  powerDeps d{home, w.get(), &kv, nullptr, logs.func()};
  const std::string actions =
      "action is \"reboot\", \"shutdown\", \"atx-on\", \"atx-off\", \"atx-off-hard\", "
      "\"atx-reset-hard\", \"dc-on\" or \"dc-off\"";
  struct {
    std::string machine, action;
    answer want;
  } cases[] = {
      {"nope", "halt", {"bad-request", actions}},
      {"pi", "", {"bad-request", actions}},
      {"nope", "reboot", {"unknown-machine", "no such machine in the home"}},
      {"pi", "dc-on", {"no-kvm", "this machine has no JetKVM"}},
      {"none", "atx-on", {"no-kvm", "this machine has no PiKVM with an ATX board"}},
      {"pi", "atx-on", {"kvm-held", "the KVM is not in a state to press: reading"}},
      {"none", "reboot", {"no-user", "the relay has no user to sign in as on this machine"}},
      {"nopin", "shutdown", {"no-pin", "the relay has no host key for this machine"}},
      {"held", "reboot",
       {"host-key-changed", "the machine's host key is not one of the pinned keys"}},
      {"absent", "reboot", {"unknown-machine", "no such machine in the home"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine + " " + c.action);
    EXPECT_EQ(of(powerRequest(d, c.machine, c.action, "device X")), c.want);
  }
  // The code is kvm-held while status names the reader's state: no round has run, so it is still
  // "reading". This is a second press request for pi, which is why its two log lines appear again
  // at the end of the expected list.
  EXPECT_EQ(codeText(powerRequest(d, "pi", "atx-on", "device X").status), "reading");
  // Refusals before the route is chosen log nothing; the SSH ones log the request first.
  EXPECT_THAT(logs.take(), ElementsAre("atx-on of pi asked by device X",
                                       "kvm of pi: atx-on not pressed, kvm-held",
                                       "reboot of none asked by device X",
                                       "shutdown of nopin asked by device X",
                                       "reboot of held asked by device X",
                                       "reboot of absent asked by device X",
                                       "atx-on of pi asked by device X",
                                       "kvm of pi: atx-on not pressed, kvm-held"));
}

// ---- over SSH ----

class powerSSHTest : public ::testing::Test {
 protected:
  // Builds what the SSH tests share: a system user, the relay's signer, host keys and one
  // directory of scripts per kind of machine. Without root it returns before creating anything,
  // the pointers stay null and SetUp skips each test.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    root_ = new testing::TempDir();
    // Commands run as the test user, who must be able to pass through this directory to reach the
    // scripts and the calls directory.
    chmod(root_->path().c_str(), 0755);
    user_ = new testing::TestUser("vtpower" + std::to_string(getpid() % 100000),
                                  root_->file("home"));
    relayStore st(root_->file("relay"), 0);
    auto [keys, err] = st.prepare();
    ASSERT_FALSE(err) << err.Text();
    // The signer is copied to the heap because the store it came from ends with this function. The
    // next line authorizes the same key for the user, so logins with signer_ succeed.
    signer_ = new sshSigner(keys.signer);
    user_->authorize({keys.sshLine});
    ASSERT_EQ(testing::makeHostKeys(root_->file("keys"), {"ed25519"}), "");
    fs::create_directories(root_->file("calls"));
    // The scripts append their records here as the test user, not as root.
    chmod(root_->file("calls").c_str(), 0777);
    // Each script first writes its own name and arguments to the file named by $KIND, which sshd
    // sets for the session. In kind "sudo", a reboot leaves "systemctl reboot" and then "sudo -n
    // systemctl reboot" in calls/sudo.
    std::string rec = "echo \"$(basename $0) $*\" >> " + root_->file("calls") + "/$KIND\n";
    // Kills the session's own sshd process: the command never reports an exit status.
    std::string drop =
        "p=$$\nwhile :; do\n  p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)\n"
        "  [ \"$p\" -le 1 ] && exit 1\n"
        "  [ \"$(cat /proc/$p/comm)\" = sshd ] && { kill -9 $p; exit 1; }\ndone\n";
    // systemctl fails and sudo succeeds. The whole command then exits 0, so the "access denied"
    // text must not show up in the answer.
    bin("sudo", {{"systemctl", rec + "echo 'Failed: access denied'\nexit 1\n"},
                 {"sudo", rec + "exit 0\n"}});
    // The sudo script climbs from its own pid through each parent's PPid until it meets a process
    // called sshd, and kills that one. If it reaches pid 1 first it exits 1, which would show as
    // an ordinary failure instead of a lost connection.
    bin("drop", {{"systemctl", rec + "exit 1\n"}, {"sudo", rec + drop}});
    // Five lines of output with a blank and padding, from a command that fails on both tries: the
    // answer's message should be the powerText form, "one two three".
    bin("five", {{"systemctl", rec + "printf 'one\\n\\ntwo\\n  three  \\nfour\\nfive\\n'\nexit 1\n"},
                 {"sudo", rec + "exit 1\n"}});
    // Fails without printing anything, so the message has to fall back to the exit status.
    bin("quiet", {{"systemctl", rec + "exit 1\n"}, {"sudo", rec + "exit 1\n"}});
    // exec makes sleep take the shell's place, and 30 seconds outlasts the time a command is
    // given.
    bin("slow", {{"systemctl", rec + "exec sleep 30\n"}});
    bin("windows", {{"shutdown", rec + "exit 0\n"}});
  }
  // The user goes before the root directory because its home lies inside it. When the suite was
  // skipped these are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete user_;
    delete signer_;
    delete root_;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run sshd and add a user";
    ASSERT_TRUE(user_ && user_->error().empty());
  }
  // Writes one directory of executable scripts. Each stream is a temporary that closes at the end
  // of its statement, so the file is complete before it is made executable and run.
  static void bin(const std::string& kind,
                  std::vector<std::pair<std::string, std::string>> scripts) {
    std::string dir = root_->file("bin-" + kind);
    fs::create_directories(dir);
    for (auto& [file, text] : scripts) {
      std::ofstream(dir + "/" + file) << "#!/bin/sh\n" << text;
      chmod((dir + "/" + file).c_str(), 0755);
    }
  }
  // The kind's own directory comes first in PATH, so its systemctl, sudo or shutdown is found
  // before a real one. The system directories stay behind it for basename, sed, cat and sleep,
  // which the scripts use.
  void serve(testing::Sshd& s, const std::string& kind) {
    std::string env = "SetEnv PATH=" + root_->file("bin-" + kind) + ":/usr/bin:/bin KIND=" + kind;
    ASSERT_EQ(s.start(root_->file("sshd-" + kind), root_->file("keys"), *user_, {env}), "");
  }
  std::string calls(const std::string& kind) {
    return testing::readFile(root_->file("calls") + "/" + kind);
  }

  static testing::TempDir* root_;
  static testing::TestUser* user_;
  static sshSigner* signer_;
};
testing::TempDir* powerSSHTest::root_ = nullptr;
testing::TestUser* powerSSHTest::user_ = nullptr;
sshSigner* powerSSHTest::signer_ = nullptr;

// Each kind gets its own sshd and watcher, so no verdict carries over from the case before. An
// empty calls field means the record is not compared. For "drop", losing the connection before an
// exit status counts as success with gone set, since a machine going down can cut the session
// first.
TEST_F(powerSSHTest, commandsAndTheirAnswers) {
  struct {
    std::string kind, action, os;
    answer want;
    std::string calls;
  } cases[] = {
      {"sudo", "shutdown", "linux", {"", "", false},
       "systemctl poweroff\nsudo -n systemctl poweroff\n"},
      {"drop", "reboot", "linux", {"", "", true}, "systemctl reboot\nsudo -n systemctl reboot\n"},
      {"five", "reboot", "linux", {"failed", "one two three"}, ""},
      {"quiet", "reboot", "linux", {"failed", "the command exited with status 1"}, ""},
      {"slow", "reboot", "linux", {"failed", "the command did not finish in time"}, ""},
      {"windows", "reboot", "windows", {"", "", false}, "shutdown /r /t 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    testing::Sshd s;
    serve(s, c.kind);
    testing::LogBook logs;
    auto w = testing::newWatcher(*signer_, logs, 2 * base::Second);
    machine m = mach("m1", s.port(), user_->name(), s.hostKeys(), c.os);
    w->setHome({m});
    kvmReader kv;
    powerDeps d{{m}, w.get(), &kv, nullptr, logs.func()};
    powerAnswer a = powerRequest(d, "m1", c.action, "device D");
    EXPECT_EQ(of(a), c.want);
    // gone has a meaning just for a successful command, so a failed one must leave hasGone unset.
    EXPECT_EQ(a.hasGone, c.want.code.empty());
    if (!c.calls.empty()) {
      EXPECT_EQ(calls(c.kind), c.calls);
    }
    EXPECT_THAT(logs.take(), Contains(c.action + " of m1 asked by device D"));
    // A command that fails or times out says nothing against the login, so the verdict stays none
    // and later requests are still tried.
    EXPECT_EQ(w->find("m1")->getVerdict(), sshVerdict::none);
  }
}

// The relay signs in with a key from a second store that the user never authorized. The first
// request is turned down by sshd and leaves the verdict refused on the watched machine.
TEST_F(powerSSHTest, refusedKeyIsHeldLikeTheWatcherDoes) {
  testing::Sshd s;
  serve(s, "sudo");
  relayStore other(root_->file("other"), 0);
  auto [keys, err] = other.prepare();
  ASSERT_FALSE(err);
  testing::LogBook logs;
  auto w = testing::newWatcher(keys.signer, logs, 2 * base::Second);
  machine m = mach("m1", s.port(), user_->name(), s.hostKeys());
  w->setHome({m});
  kvmReader kv;
  powerDeps d{{m}, w.get(), &kv, nullptr, logs.func()};
  answer want{"refused", "the machine does not accept the relay's key"};
  EXPECT_EQ(of(powerRequest(d, "m1", "reboot", "device D")), want);
  EXPECT_THAT(logs.take(), Contains("machine m1: ssh refused"));
  EXPECT_EQ(w->find("m1")->getVerdict(), sshVerdict::refused);
  // With the server gone a new attempt would end in unreachable; getting the same "refused" shows
  // that the answer comes from the held verdict.
  s.stop();  // held: no new attempt
  EXPECT_EQ(of(powerRequest(d, "m1", "reboot", "device D")), want);
  // Nothing listening: unreachable with the connection error.
  w->setHome({m});
  // Setting the home again cleared the verdict, so this request does dial.
  powerAnswer a = powerRequest(d, "m1", "reboot", "device D");
  EXPECT_EQ(codeText(a.code), "unreachable");
  EXPECT_FALSE(a.message.empty());
}

// ---- PiKVM and JetKVM ----

TEST(powerKVM, pikvmPressIsLoggedAndAnswered) {
  testing::TempDir dir;
  testing::KvmStandIn s(dir.file("pi"));
  ASSERT_TRUE(s.ok());
  testing::LogBook logs;
  kvmReader kv;
  auto [seal, serr] = channel::GenerateP256();
  ASSERT_FALSE(serr);
  kv.seal = seal;
  kv.logf = logs.func();
  kv.now = [] { return std::chrono::system_clock::now(); };
  // Returns at once, so the reader's waits take no time.
  kv.sleep = [](std::stop_token, base::Duration) { return false; };
  machine m = mach("pi", 22, "", {});
  m.kvm = kvmConfig{"pikvm", s.origin(), "admin",
                    phone::SealLogin(seal.PublicPoint(), "pi", s.origin(), "admin", "pw"),
                    false, "", true, "atx"};
  s.control({{"user", "admin"}, {"passwd", "pw"}});
  kv.setHome({m});
  // A press needs a finished reading. Without this round the reader would still be in "reading"
  // and answer kvm-held, as in the refusals test.
  kv.round();
  powerDeps d{{m}, nullptr, &kv, nullptr, logs.func()};
  logs.take();
  EXPECT_EQ(of(powerRequest(d, "pi", "atx-off-hard", "device D")), (answer{}));
  EXPECT_EQ(s.count("/api/atx/power?action=off_hard"), 1);
  // The login is given again along with the 409, so the press fails for being busy and not for its
  // password.
  s.control({{"user", "admin"}, {"passwd", "pw"}, {"press_status", 409}});
  EXPECT_EQ(of(powerRequest(d, "pi", "atx-reset-hard", "device D")),
            (answer{"kvm-busy", "the KVM is doing another ATX operation"}));
  kv.stop();
  EXPECT_THAT(logs.take(), ::testing::IsSupersetOf({
                               "atx-off-hard of pi asked by device D",
                               "kvm of pi: atx-off-hard pressed",
                               "atx-reset-hard of pi asked by device D",
                               "kvm of pi: atx-reset-hard not pressed, kvm-busy",
                           }));
}

// A program with its output on a pipe, stopped by pid.
using proc = testing::ChildProcess;

// One clock, moved by hand, drives both broker and reader, so the age of a power LED report is
// exact and nothing waits for real seconds.
TEST(powerKVM, jetkvmCommandsThroughTheBroker) {
  std::mutex mu;
  base::Time t = std::chrono::system_clock::now();
  // The lock is needed because the broker reads the clock on its server thread while the test
  // advances it.
  auto now = [&] {
    std::lock_guard lk(mu);
    return t;
  };
  auto advance = [&](base::Duration d) {
    std::lock_guard lk(mu);
    t += d;
  };
  testing::LogBook logs;
  testing::Changes statusChanges;
  mqttBroker b;
  b.logf = logs.func();
  b.changed = statusChanges.func<const std::string&>();
  b.mono = [&] { return base::MonoTime(now().time_since_epoch()); };
  auto [l, lerr] = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr);
  b.attach(std::shared_ptr<base::Listener>(std::move(l)));
  mqttLogin atxLogin{"vantoric-0000aaaa", "abcdefghijklmnopqrst"};
  mqttLogin dcLogin{"vantoric-0000bbbb", "234567abcdefghijklmn"};
  // jx has a login but no client is ever started for it, which gives the not-connected case at the
  // end.
  b.setLogins({{"ja", atxLogin}, {"jd", dcLogin}, {"jx", {"vantoric-0000cccc", "x"}}});
  // Declared after the broker, so on an early return the thread is stopped and joined before the
  // broker is destroyed.
  std::jthread server([&](std::stop_token st) { b.serve(st); });

  kvmReader kv;
  kv.logf = logs.func();
  kv.now = now;
  kv.mono = [&] { return base::MonoTime(now().time_since_epoch()); };
  kv.sleep = [](std::stop_token, base::Duration) { return false; };
  kv.callTimeout = base::Second;
  auto jet = [](const std::string& id, const std::string& board) {
    machine m = mach(id, 22, "", {});
    m.kvm = kvmConfig{"jetkvm", "http://127.0.0.1:1", "", "", false, "", true, board};
    return m;
  };
  std::vector<machine> home = {jet("ja", "atx"), jet("jd", "dc"), jet("jx", "atx")};
  kv.setHome(home);
  powerDeps d{home, nullptr, &kv, &b, logs.func()};
  // The listener was opened on port 0, so the system picked the port and the clients have to be
  // told it.
  std::string port = std::to_string(b.listening());
  auto client = [&](const std::string& tool, const mqttLogin& lg, const std::string& prefix,
                    std::vector<std::string> more) {
    std::vector<std::string> a = {tool, "-h", "127.0.0.1", "-p", port, "-u", lg.user, "-P",
                                  lg.password, "-V", "mqttv311", "-q", "1",
                                  "--will-topic", prefix + "/status"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  std::vector<std::string> subs = {"-v"};
  for (const char* topic : mqttCommandTopics) subs.insert(subs.end(), {"-t", "ja/" + std::string(topic)});
  // With -v mosquitto_sub prints the topic before the payload, which is the form the line() checks
  // below compare.
  proc ja(client("mosquitto_sub", atxLogin, "ja", subs));
  subs = {"-v"};
  for (const char* topic : mqttCommandTopics) subs.insert(subs.end(), {"-t", "jd/" + std::string(topic)});
  proc jd(client("mosquitto_sub", dcLogin, "jd", subs));
  ASSERT_TRUE(statusChanges.until(
      [&] { return b.status("ja") == "connected" && b.status("jd") == "connected"; }))
      << b.status("ja") << " " << b.status("jd");

  // The power LED reported lit.
  ASSERT_EQ(testing::runProgram(client("mosquitto_pub", atxLogin, "ja",
                                       {"-t", "ja/atx/state", "-m", R"({"power":true,"hdd":false})"}))
                .code,
            0);
  // The report came over the same login, so the subscriber was replaced; it comes back.
  ASSERT_TRUE(statusChanges.until([&] { return b.status("ja") == "connected"; }))
      << b.status("ja");
  advance(10 * base::Second);
  logs.take();
  // The report is 10 seconds old, within the 45 second limit, and says the power is on. Turning on
  // is therefore refused as already done, while turning off goes out as a short press.
  EXPECT_EQ(of(powerRequest(d, "ja", "atx-on", "device D")),
            (answer{"kvm-already", "the power LED already says so"}));
  EXPECT_EQ(of(powerRequest(d, "ja", "atx-off", "device D")), (answer{}));
  EXPECT_EQ(ja.line(), "ja/atx_power_short/set press");
  advance(40 * base::Second);  // 50 s old: no longer counts
  EXPECT_EQ(of(powerRequest(d, "ja", "atx-on", "device D")),
            (answer{"kvm-not-connected",
                    "the JetKVM has not reported its power LED in the last 45 seconds"}));
  // A hard off goes out although the LED report is too old, so it does not depend on that report.
  EXPECT_EQ(of(powerRequest(d, "ja", "atx-off-hard", "device D")), (answer{}));
  EXPECT_EQ(ja.line(), "ja/atx_power_long/set press");
  EXPECT_EQ(of(powerRequest(d, "ja", "dc-on", "device D")),
            (answer{"kvm-not-wired", "this JetKVM's power board is not the one this action is for"}));
  EXPECT_EQ(of(powerRequest(d, "jd", "atx-reset-hard", "device D")),
            (answer{"kvm-not-wired", "this JetKVM's power board is not the one this action is for"}));
  EXPECT_EQ(of(powerRequest(d, "jd", "dc-off", "device D")), (answer{}));
  EXPECT_EQ(jd.line(), "jd/dc_power/set OFF");  // the reset before it was never published
  // jx has the right board for this action, so the refusal comes from the missing connection and
  // not from the wiring.
  EXPECT_EQ(of(powerRequest(d, "jx", "atx-reset-hard", "device D")),
            (answer{"kvm-not-connected",
                    "the JetKVM is not connected to the relay's MQTT, or has not subscribed to "
                    "this command"}));
  EXPECT_THAT(logs.take(), ::testing::IsSupersetOf({
                               "atx-on of ja asked by device D",
                               "kvm of ja: atx-on not sent, kvm-already",
                               "kvm of ja: atx-off sent",
                               "kvm of ja: atx-on not sent, kvm-not-connected",
                               "kvm of ja: atx-off-hard sent",
                               "kvm of ja: dc-on not sent, kvm-not-wired",
                               "kvm of jd: dc-off sent",
                               "kvm of jx: atx-reset-hard not sent, kvm-not-connected",
                           }));
  kv.stop();
  server.request_stop();
}

}  // namespace
}  // namespace vantoric
