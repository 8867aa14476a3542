// watch_test.cpp: tests of relay/machines/watch.h.
#include "relay/machines/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "relay/store/history.h"
#include "relay/machines/phonekeys.h"
#include "relay/state.h"
#include "relay/store/store.h"
#include "base/capped.h"
#include "support/log_book.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/watcher.h"

namespace vantoric {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOfArray;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- text helpers ----

TEST(OneLineTest, Cases) {
  // Whitespace runs, line breaks included, become one space, the ends are trimmed and the result
  // stops at 200 bytes. In the last case the two-byte character fills bytes 200 and 201, so
  // cutting at 200 would split it and the result falls back to 199 bytes.
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a \t b\n\nc  ", "a b c"},
      {"ssh: Socket error:\r\n disconnected", "ssh: Socket error: disconnected"},
      {std::string(250, 'x'), std::string(200, 'x')},
      // A two-byte character straddling byte 200 is left out whole.
      {std::string(199, 'x') + "\xc3\xa9" + "y", std::string(199, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.want) << c.in;
}

TEST(CapBufTest, KeepsTheFirstBytesAndTakesEveryWrite) {
  // write reports the full length it was given even when it drops bytes, so a caller sees no short
  // write. With max 5, "abc" fills three bytes, "defg" adds "de" yet returns 4, and "h" adds
  // nothing yet returns 1.
  capBuf b;
  b.max = 5;
  EXPECT_EQ(b.write("abc", 3), 3u);
  // over marks dropped bytes, not a partly filled buffer, so it is still false at three of five.
  EXPECT_FALSE(b.over);
  EXPECT_EQ(b.write("defg", 4), 4u);
  EXPECT_EQ(b.write("h", 1), 1u);
  EXPECT_EQ(b.data, "abcde");
  EXPECT_TRUE(b.over);
}

// ---- keys and algorithms ----

const char* const ed25519Line =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

TEST(HostKeyAlgorithmsTest, PinsFirstNeverSHA1) {
  // Builds one pin per type name. The type text also fills the second field, since this test looks
  // at nothing but the order of the names that come back.
  auto names = [](std::vector<std::string> types) {
    std::vector<pinKey> pins;
    for (auto& t : types) pins.push_back({t, t});
    return hostKeyAlgorithms(pins);
  };
  using v = std::vector<std::string>;
  // One ssh-rsa pin stands for two signature names, both SHA-2. They move to the front, and the
  // unpinned names follow in their default order.
  EXPECT_EQ(names({"ssh-rsa"}),
            (v{"rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519", "ecdsa-sha2-nistp256",
               "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}));
  // A type pinned twice is named once, and pinned types keep the order of the pins: nistp384, then
  // ed25519, then the remaining defaults.
  EXPECT_EQ(names({"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp384"}),
            (v{"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521",
               "rsa-sha2-512", "rsa-sha2-256"}));
  EXPECT_EQ(names({}), (v{"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                          "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256"}));
}

// ---- a watcher with real services and a log kept for the test ----

using testing::newWatcher;
using testing::stateOf;
using testing::watchedMachine;

TEST(WatcherHomeTest, PinsFromTheHomeAndFromThisComputer) {
  // Four ways a machine can get its pins: from the home with one unusable line, from the home and
  // this computer at once, from this computer alone, and not at all.
  testing::LogBook logs;
  auto w = newWatcher(nullptr, logs);
  int asked = 0;
  // Counts the lookups: setHome asks for the local addresses once for the whole home, not once per
  // machine.
  w->localAddrs = [&] {
    asked++;
    return base::Result<std::vector<std::string>>{{"192.0.2.7", "fe80::1"}, {}};
  };
  // The unreadable second line must be skipped without losing the good one, so "loop" ends with
  // exactly one pin.
  w->localHostKeys = [] { return std::vector<std::string>{ed25519Line, "garbage"}; };
  // At 80 characters the type is longer than the log shows. The line expected below carries the
  // first 64.
  std::string longType(80, 't');
  w->setHome({
      watchedMachine("bad", "example.net", 22, "u", {longType + " AAAA", ed25519Line}),
      watchedMachine("own", "192.0.2.7", 22, "u", {ed25519Line}),
      watchedMachine("loop", "127.0.0.1", 22, "u", {}),
      watchedMachine("named", "localhost", 22, "u", {}),
  });
  EXPECT_EQ(asked, 1);
  // The key of unknown type is left out and the ed25519 key beside it stays, so one bad line does
  // not cost a machine its other pins.
  EXPECT_EQ(w->find("bad")->pins.size(), 1u);
  EXPECT_EQ(w->find("own")->pins.size(), 1u);  // already pinned: not added twice
  EXPECT_EQ(w->find("loop")->pins.size(), 1u);
  EXPECT_TRUE(w->find("named")->pins.empty());
  auto lines = logs.take();
  EXPECT_THAT(lines, Contains("machine bad: host key of type " + std::string(64, 't') +
                              " is one the relay cannot check"));
  EXPECT_THAT(lines, Contains("machine own: is this computer, its own host keys are trusted"));
  EXPECT_THAT(lines, Contains("machine loop: is this computer, its own host keys are trusted"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("machine named: is this computer"))));
  // lift tells whether the id is in the home, not whether something was held: "loop" has had no
  // round yet and still gives true.
  EXPECT_FALSE(w->lift("nope"));
  EXPECT_TRUE(w->lift("loop"));
}

TEST(WatcherHomeTest, NewHomeCarriesReachabilityAndPendingPhoneKeys) {
  testing::LogBook logs;
  auto w = newWatcher(nullptr, logs);
  std::vector<std::vector<std::string>> saved;
  // Records the list at each save, so the test sees both what was saved and how often.
  w->savePending = [&](const std::vector<std::string>& ids, const std::vector<machine>&) {
    saved.push_back(ids);
    return base::Error{};
  };
  machine a = watchedMachine("a", "example.net", 22, "u", {ed25519Line});
  a.phoneKeys = true;
  machine b = watchedMachine("b", "example.org", 22, "u", {});
  b.phoneKeys = true;
  w->setHome({a, b});
  {
    // These fields belong under the machine's own mutex. The block ends the lock before the next
    // setHome.
    auto t = w->find("a");
    std::lock_guard lk(t->mu);
    t->res.reachable = true;
    t->res.since = 1234;
    t->res.ssh = errc::ok;
    t->verdict = sshVerdict::refused;
    t->phone.shown = errc::ok;
    t->phone.shownAt = 99;
  }
  auto old = w->find("a");
  a.name = "renamed";
  // Taking phoneKeys away from a machine that had it makes its id pending, which is what the next
  // setHome has to save.
  b.phoneKeys = false;
  w->setHome({a, b});
  auto t = w->find("a");
  // setHome builds a new object instead of changing the old one. Whoever still holds the old one
  // can tell by dropped that it is out of date.
  EXPECT_NE(t, old);
  EXPECT_TRUE(old->dropped);
  EXPECT_TRUE(t->res.reachable);
  EXPECT_EQ(t->res.since, 1234);
  EXPECT_EQ(codeText(t->res.ssh), "");  // verdicts start over
  EXPECT_EQ(t->verdict, sshVerdict::none);  // and holds are lifted
  EXPECT_EQ(codeText(t->phone.shown), "ok");
  EXPECT_EQ(t->phone.shownAt, 99);
  ASSERT_EQ(saved.size(), 1u);  // the first home had nothing pending, which was saved already
  EXPECT_EQ(saved[0], std::vector<std::string>{"b"});
  w->setHome({a});  // b left the home: no longer pending
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved[1].empty());
}

// ---- against a real OpenSSH server ----

// A test user whose authorized_keys holds the relay's key, and program directories that the
// servers put first on its PATH to make one machine differ from another.
class WatchSSHTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because adding a user and making keys is slow. Without root it
  // returns early and leaves the pointers null, and SetUp then skips each test.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    root_ = new testing::TempDir();
    // The test user has to pass through this directory to reach its home and the programs placed
    // on its PATH.
    chmod(root_->path().c_str(), 0755);
    user_ =
        new testing::TestUser("vtwatch" + std::to_string(getpid() % 100000), root_->file("home"));
    relayStore st(root_->file("relay"), 0);
    auto [keys, err] = st.prepare();
    ASSERT_FALSE(err) << err.Text();
    // A copy on the heap, because keys ends with this function while the tests go on using the
    // signer.
    signer_ = new sshSigner(keys.signer);
    user_->authorize({keys.sshLine});
    // Two separate sets of host keys let a test bring a server back on the same port with an
    // identity that was not pinned.
    ASSERT_EQ(testing::makeHostKeys(root_->file("keysA"), {"ed25519", "ecdsa"}), "");
    ASSERT_EQ(testing::makeHostKeys(root_->file("keysB"), {"ed25519"}), "");

    // What differs between the machines is the cat found first on PATH: the system's own for
    // "normal", one that fails for "win", one that never prints for "stall" and one that never
    // stops printing for "endless".
    bin("normal", {});
    bin("win", {{"cat", "#!/bin/sh\necho \"'cat' is not recognized\" >&2\nexit 1\n"}});
    bin("stall", {{"cat", "#!/bin/sh\nexec sleep 600\n"}});
    bin("endless", {{"cat", "#!/bin/sh\nexec yes counters\n"}});
    // Prints part of the counters, then kills its own SSH session process.
    bin("cut", {{"cat",
                 "#!/bin/sh\n/bin/cat /proc/stat\np=$$\nwhile :; do\n"
                 "  p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)\n"
                 "  [ \"$p\" -le 1 ] && exit 1\n"
                 "  [ \"$(/bin/cat /proc/$p/comm)\" = sshd ] && { kill -9 $p; exit 1; }\n"
                 "done\n"}});
  }
  // The user goes before root_, since its home lies inside that directory. After an early return
  // in the set-up the pointers are null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete user_;
    delete signer_;
    delete root_;
    user_ = nullptr;
    signer_ = nullptr;
    root_ = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run sshd and add a user";
    ASSERT_TRUE(user_ && user_->error().empty()) << (user_ ? user_->error() : "no user");
  }

  // A directory with vantoric and the given scripts.
  static void bin(const std::string& name,
                  std::vector<std::pair<std::string, std::string>> scripts) {
    std::string dir = root_->file("bin-" + name);
    fs::create_directories(dir);
    // create_symlink throws if the link exists, so a name can be set up only once in the suite's
    // shared root_.
    fs::create_symlink(VANTORIC_BIN, dir + "/vantoric");
    for (auto& [file, text] : scripts) {
      // The stream is a temporary that closes at the end of the statement, so the script is
      // complete before it is made executable.
      std::ofstream(dir + "/" + file) << text;
      chmod((dir + "/" + file).c_str(), 0755);
    }
  }

  // Starts a server whose sessions run with bin-<kind> first on PATH and the Claude Code
  // records of state-<kind>.
  void serve(testing::Sshd& s, const std::string& kind, const std::string& keys = "keysA",
             int port = 0) {
    // The system directories stay on PATH after the test's own, because the scripts still need
    // tools such as sed and sleep.
    std::string env = "SetEnv PATH=" + root_->file("bin-" + kind) +
                      ":/usr/bin:/bin XDG_STATE_HOME=" + root_->file("state-" + kind);
    // The port is part of the directory name so that one kind can be served twice in a test:
    // "normal" first uses sshd-normal0, and a restart on port 40022 would use sshd-normal40022.
    ASSERT_EQ(s.start(root_->file("sshd-" + kind + std::to_string(port)), root_->file(keys), *user_,
                      {env}, port),
              "");
  }

  // A Claude Code session record as the hook writes it, message padded to size bytes.
  static void session(const std::string& kind, const std::string& id, size_t size) {
    // Records stay until the suite ends, and every server of the same kind sees them. A test that
    // counts sessions or needs a certain size should use a kind of its own.
    std::string dir = root_->file("state-" + kind) + "/vantoric/claude";
    fs::create_directories(dir);
    std::ofstream(dir + "/" + id + ".json")
        << "{\"session_id\":\"" << id << "\",\"hook_event_name\":\"Stop\",\"state\":\"idle\","
        << "\"message\":\"" << std::string(size, 'm')
        << "\",\"updated_at\":\"2030-01-01T00:00:00Z\"}";
  }

  // Makes bin-<kind> a machine whose `vantoric status --json` and `vantoric claude --json` print
  // the files status.json and claude.json of that directory, and whose cat (the counters) is
  // catScript, or fails when that is empty.
  static void outputs(const std::string& kind, const std::string& status, const std::string& claude,
                      const std::string& catScript = "") {
    std::string dir = root_->file("bin-" + kind);
    fs::create_directories(dir);
    std::ofstream(dir + "/status.json") << status;
    std::ofstream(dir + "/claude.json") << claude;
    // For `vantoric status --json` the script's $1 is "status", so it prints status.json; the flag
    // is ignored. The full path /bin/cat is needed because a plain cat would find the counters
    // script beside it.
    std::ofstream(dir + "/vantoric") << "#!/bin/sh\nexec /bin/cat " << dir << "/$1.json\n";
    // With no catScript the counters fail, which sends the watcher to the output of the status
    // command instead.
    std::ofstream(dir + "/cat") << (catScript.empty() ? "#!/bin/sh\nexit 1\n" : catScript);
    for (const char* f : {"/vantoric", "/cat"}) chmod((dir + f).c_str(), 0755);
  }

  // Pins the server's real host keys, so a sign-in passes the key check unless the test later
  // swaps the server.
  machine at(const std::string& id, const testing::Sshd& s) {
    return watchedMachine(id, "127.0.0.1", s.port(), user_->name(), s.hostKeys());
  }

  static testing::TempDir* root_;
  static testing::TestUser* user_;
  static sshSigner* signer_;
};

testing::TempDir* WatchSSHTest::root_ = nullptr;
testing::TestUser* WatchSSHTest::user_ = nullptr;
sshSigner* WatchSSHTest::signer_ = nullptr;

TEST_F(WatchSSHTest, SignsInReportsNumbersAndKeepsTheConnection) {
  session("normal", "s1", 10);
  testing::Sshd s;
  serve(s, "normal");
  testing::LogBook logs;
  history hist;
  auto w = newWatcher(*signer_, logs);
  w->hist = &hist;
  // "local" has no pins of its own and signs in only through these keys, because its address is
  // this computer. "nopin" names the same server as localhost, is not matched, and ends as no-pin.
  w->localHostKeys = [&] { return s.hostKeys(); };
  machine local = watchedMachine("local", "127.0.0.1", s.port(), user_->name(), {});
  w->setHome({at("m1", s), local, watchedMachine("nouser", "127.0.0.1", s.port(), "", s.hostKeys()),
              watchedMachine("nopin", "localhost", s.port(), user_->name(), {})});
  w->round({});

  machineState m1 = stateOf(*w, "m1");
  EXPECT_TRUE(m1.reachable);
  EXPECT_EQ(codeText(m1.ssh), "ok");
  EXPECT_EQ(m1.error, "");
  EXPECT_NE(m1.since, 0);
  EXPECT_TRUE(m1.cpuPercent);
  EXPECT_TRUE(m1.memUsedBytes);
  EXPECT_TRUE(m1.memTotalBytes);
  ASSERT_TRUE(m1.claude);
  ASSERT_TRUE(m1.claude->is_array());
  ASSERT_EQ(m1.claude->size(), 1u);
  EXPECT_EQ((*m1.claude)[0]["session_id"], "s1");
  base::OJson j = toJSON(m1);
  // The order of the members is part of what is checked: id first, ssh fourth, claude last.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys[3], "ssh");
  EXPECT_EQ(keys.back(), "claude");
  EXPECT_EQ(codeText(stateOf(*w, "local").ssh), "ok");
  EXPECT_EQ(codeText(stateOf(*w, "nouser").ssh), "no-user");
  EXPECT_TRUE(stateOf(*w, "nouser").reachable);
  EXPECT_EQ(codeText(stateOf(*w, "nopin").ssh), "no-pin");

  auto lines = logs.take();
  EXPECT_THAT(lines, Contains("machine m1: ssh ok"));
  EXPECT_THAT(lines, Contains("machine nouser: ssh no-user"));
  // Answering on the very first round is not reported as a change.
  EXPECT_THAT(lines, Not(Contains(HasSubstr("answers"))));
  auto saved = hist.snapshot(std::chrono::system_clock::now());
  ASSERT_TRUE(saved.count("m1"));
  EXPECT_TRUE(saved["m1"].back().up);

  // Counts sign-ins in the server's own log, so a reconnection that the watcher does not report
  // would still show.
  auto signIns = [&] {
    int n = 0;
    for (auto& l : s.logLines()) n += l.find("Accepted publickey") != std::string::npos;
    return n;
  };
  int before = signIns();
  // Two of the four machines, m1 and local. The one without a user and the one without a pin never
  // get as far as signing in.
  EXPECT_EQ(before, 2);
  w->round({});
  EXPECT_EQ(signIns(), before);  // the second round reuses both connections
  EXPECT_EQ(codeText(stateOf(*w, "m1").ssh), "ok");
  EXPECT_TRUE(stateOf(*w, "m1").cpuPercent);
  EXPECT_EQ(w->snapshot().rounds, 2);
  // The second round changed nothing for m1, so it adds no line about it.
  EXPECT_THAT(logs.take(), Not(Contains(HasSubstr("machine m1"))));
}

TEST_F(WatchSSHTest, ChangedHostKeyIsHeldWithoutNewAttemptsUntilLifted) {
  testing::Sshd s;
  serve(s, "normal");
  testing::LogBook logs;
  auto w = newWatcher(*signer_, logs);
  std::atomic<int> connects{0};
  w->dial = [&](const std::string& n, const std::string& a, base::Duration d) {
    // Only dials with the connection's time limit count as sign-in attempts. Dials with another
    // limit pass through uncounted, so the counter can stand still while the machine is still
    // found reachable.
    if (d == w->connectTimeout) connects++;
    return dialSocket(n, a, d);
  };
  w->setHome({at("m", s)});
  w->round({});
  EXPECT_EQ(codeText(stateOf(*w, "m").ssh), "ok");

  // The machine comes back with other keys on the same port.
  int port = s.port();
  s.stop();
  testing::Sshd other;
  serve(other, "normal", "keysB", port);
  // The first round after the swap may do no more than find the old connection dead, so up to
  // three are allowed. The loop stops at the verdict.
  for (int i = 0; i < 3 && codeText(stateOf(*w, "m").ssh) != "host-key-changed"; i++) w->round({});
  EXPECT_EQ(codeText(stateOf(*w, "m").ssh), "host-key-changed");
  EXPECT_TRUE(stateOf(*w, "m").reachable);
  int held = connects;
  // A held machine is still checked for reachability, but two more rounds must not open another
  // SSH connection.
  w->round({});
  w->round({});
  EXPECT_EQ(connects, held);
  EXPECT_EQ(codeText(stateOf(*w, "m").ssh), "host-key-changed");
  auto lines = logs.take();
  EXPECT_THAT(lines, Contains("machine m: ssh host-key-changed"));
  // The key offered, in a line of its own, for the owner to compare with the machine's.
  std::vector<std::string> offered;
  for (const auto& k : other.hostKeys())
    offered.push_back("machine m: it offered the host key " + k.substr(0, k.find(' ')) + " " +
                      sshFingerprint(k) + ", which is not pinned");
  // Times(1) checks that the offered key is logged once, not again in every round while the
  // machine is held.
  EXPECT_THAT(lines, Contains(AnyOfArray(offered)).Times(1));
  for (auto& l : other.logLines()) EXPECT_THAT(l, Not(HasSubstr("Accepted publickey")));

  // Lifting the hold allows one new attempt. The key is still not the pinned one, so that attempt
  // ends in the same verdict.
  ASSERT_TRUE(w->lift("m"));
  w->round({});
  EXPECT_EQ(connects, held + 1);
  EXPECT_EQ(codeText(stateOf(*w, "m").ssh), "host-key-changed");
}

TEST_F(WatchSSHTest, ForeignClientKeyIsRefusedAndHeld) {
  testing::Sshd s;
  serve(s, "normal");
  // A second store makes a key of its own that is not in the test user's authorized_keys, so the
  // server turns it down although its host key matches the pin.
  relayStore st(root_->file("stranger"), 0);
  auto [keys, err] = st.prepare();
  ASSERT_FALSE(err) << err.Text();
  testing::LogBook logs;
  auto w = newWatcher(keys.signer, logs);
  std::atomic<int> connects{0};
  w->dial = [&](const std::string& n, const std::string& a, base::Duration d) {
    if (d == w->connectTimeout) connects++;
    return dialSocket(n, a, d);
  };
  w->setHome({at("m", s)});
  w->round({});
  w->round({});
  EXPECT_EQ(codeText(stateOf(*w, "m").ssh), "refused");
  // One attempt for two rounds: a refusal is held just like a changed host key.
  EXPECT_EQ(connects, 1);
  EXPECT_THAT(logs.take(), Contains("machine m: ssh refused"));
}

TEST_F(WatchSSHTest, MachineWithoutCatIsReadThroughItsOwnStatusCommand) {
  testing::Sshd s;
  serve(s, "win");
  testing::LogBook logs;
  auto w = newWatcher(*signer_, logs);
  w->setHome({at("win", s)});
  // The second round checks that the fallback stays in force and still gives numbers.
  for (int i = 0; i < 2; i++) {
    w->round({});
    machineState m = stateOf(*w, "win");
    EXPECT_EQ(codeText(m.ssh), "ok");
    EXPECT_TRUE(m.cpuPercent);
    EXPECT_TRUE(m.memUsedBytes);
    EXPECT_TRUE(w->find("win")->cs.fallback);
  }
}

TEST_F(WatchSSHTest, MachineGoneMidConnectionIsUnreachableWithoutVerdict) {
  testing::Sshd s;
  serve(s, "normal");
  testing::LogBook logs;
  auto w = newWatcher(*signer_, logs);
  w->setHome({at("m", s)});
  w->round({});
  ASSERT_EQ(codeText(stateOf(*w, "m").ssh), "ok");
  // Drops the lines of the good first round, so that those checked below come from the loss alone.
  logs.take();
  s.stop();
  w->round({});
  machineState m = stateOf(*w, "m");
  EXPECT_FALSE(m.reachable);
  // Losing the machine clears the SSH verdict instead of setting "failed", and the old numbers go
  // with it, so nothing stale is shown beside an unreachable machine.
  EXPECT_EQ(codeText(m.ssh), "");
  EXPECT_EQ(m.error, "");
  EXPECT_FALSE(m.cpuPercent);
  EXPECT_FALSE(m.memUsedBytes);
  auto lines = logs.take();
  EXPECT_THAT(lines, Contains("machine m: does not answer"));
  EXPECT_THAT(lines, Contains("machine m: ssh none"));
}

TEST_F(WatchSSHTest, OversizedClaudeOutputIsDropped) {
  // Each record alone is below 64 KiB (65536 bytes), but the two messages together hold 80000, so
  // it is the size of the whole output that breaks the limit.
  session("bigclaude", "a", 40000);
  session("bigclaude", "b", 40000);
  fs::create_directories(root_->file("bin-bigclaude"));
  if (!fs::exists(root_->file("bin-bigclaude/vantoric")))
    fs::create_symlink(VANTORIC_BIN, root_->file("bin-bigclaude/vantoric"));
  testing::Sshd s;
  serve(s, "bigclaude");
  testing::LogBook logs;
  auto w = newWatcher(*signer_, logs);
  w->setHome({at("m", s)});
  w->round({});
  machineState m = stateOf(*w, "m");
  EXPECT_EQ(codeText(m.ssh), "ok");
  EXPECT_EQ(m.error, "claude: more than 64 KiB, dropped");
  EXPECT_FALSE(m.claude);
  // Only the Claude part is dropped; the verdict and the numbers of the same round stay.
  EXPECT_TRUE(m.memUsedBytes);
}

// Sessions nest as deep as the machine likes; past 32 levels the output is refused like any
// output that does not read, before a tree is made of it.
TEST_F(WatchSSHTest, DeeplyNestedClaudeOutputIsRefused) {
  // The outer array and the object are two of the levels, so depth 32 adds 30 brackets around the
  // 1. The text has no spaces, which lets it be compared directly with the compact JSON further
  // down.
  auto nested = [](int depth) {
    return R"([{"session_id":"s","tool_input":)" + std::string(depth - 2, '[') + "1" +
           std::string(depth - 2, ']') + "}]";
  };
  struct {
    int depth;
    bool kept;
  } cases[] = {{32, true}, {33, false}, {30000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    std::string kind = "deep" + std::to_string(c.depth);
    outputs(kind, "{}", nested(c.depth));
    testing::Sshd s;
    serve(s, kind);
    testing::LogBook logs;
    auto w = newWatcher(*signer_, logs);
    w->setHome({at("m", s)});
    w->round({});
    machineState m = stateOf(*w, "m");
    EXPECT_EQ(codeText(m.ssh), "ok");
    EXPECT_EQ(m.claude.has_value(), c.kept);
    // Output that is refused for its depth also sets noHook, while the SSH verdict stays ok.
    EXPECT_EQ(w->find("m")->cs.noHook, !c.kept);
    if (c.kept) {
      EXPECT_EQ(base::JSONCompact(*m.claude), nested(c.depth));
    }
  }
}

// Numbers that no machine has: refused, never converted into something else.
TEST_F(WatchSSHTest, NumbersOutOfRangeAreRefused) {
  // The MemTotal here is 2^54-1 kB. Times 1024 that is 2^64-1024 bytes, which fits an unsigned
  // 64-bit number but not a signed one.
  const std::string counters =
      "#!/bin/sh\n/bin/cat /proc/stat\n"
      "printf 'MemTotal: 18014398509481983 kB\\nMemAvailable: 1 kB\\n'\n"
      "/bin/cat /proc/net/dev\n";
  // An empty cat makes the counters fail, so the numbers come from status. The last case does the
  // reverse: its status is empty and the counters carry the bad value.
  struct {
    std::string name, status, cat;
  } cases[] = {
      {"huge cpu", R"({"cpu_percent":1e300,"mem_used_bytes":1,"mem_total_bytes":2})", ""},
      {"negative cpu", R"({"cpu_percent":-0.5})", ""},
      {"memory of 2^64-1",
       R"({"mem_used_bytes":18446744073709551615,"mem_total_bytes":18446744073709551615})", ""},
      {"rate past 2^63-1",
       R"({"net_rx_bytes_per_sec":9223372036854775808,"net_tx_bytes_per_sec":0})", ""},
      {"counters with memory past 2^63-1", "{}", counters},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string kind = "range" + std::to_string(n++);
    outputs(kind, c.status, "[]", c.cat);
    testing::Sshd s;
    serve(s, kind);
    testing::LogBook logs;
    auto w = newWatcher(*signer_, logs);
    w->setHome({at("m", s)});
    w->round({});
    machineState m = stateOf(*w, "m");
    EXPECT_EQ(codeText(m.ssh), "ok");
    // One bad number costs the whole answer: in the first case the memory values 1 and 2 are fine,
    // yet they are missing as well.
    EXPECT_FALSE(m.cpuPercent);
    EXPECT_FALSE(m.memUsedBytes);
    EXPECT_FALSE(m.memTotalBytes);
    EXPECT_FALSE(m.netRxBytesPerSec);
  }
  // The largest numbers that fit.
  outputs("fits",
          R"({"cpu_percent":100,"mem_used_bytes":9223372036854775807,)"
          R"("mem_total_bytes":9223372036854775807})",
          "[]");
  testing::Sshd s;
  serve(s, "fits");
  testing::LogBook logs;
  auto w = newWatcher(*signer_, logs);
  w->setHome({at("m", s)});
  w->round({});
  machineState m = stateOf(*w, "m");
  EXPECT_EQ(m.cpuPercent, 100);
  // 9223372036854775807 is 2^63-1, so the limit itself is accepted and one more, as in the rate
  // case above, is not.
  EXPECT_EQ(m.memUsedBytes, INT64_MAX);
}

TEST_F(WatchSSHTest, BadMachinesCostTheirLimitsAndNeverStallTheOthers) {
  testing::Sshd good, stall, endless, cut;
  serve(good, "normal");
  serve(stall, "stall");
  serve(endless, "endless");
  serve(cut, "cut");
  testing::LogBook logs;
  auto w = newWatcher(*signer_, logs);
  // Shortened so that the two machines that never finish cost the test about a second instead of
  // the usual limit.
  w->cmdTimeout = 1 * base::Second;
  // The good machine comes last, behind the three bad ones, and must still have its numbers when
  // this one round ends.
  w->setHome({at("stall", stall), at("endless", endless), at("cut", cut), at("good", good)});
  w->round({});
  EXPECT_EQ(codeText(stateOf(*w, "good").ssh), "ok");
  EXPECT_TRUE(stateOf(*w, "good").memUsedBytes);
  // Silence and endless output end the same way, by the time limit. The machine stays reachable,
  // because it did answer the connection.
  for (const char* id : {"stall", "endless"}) {
    machineState m = stateOf(*w, id);
    EXPECT_TRUE(m.reachable) << id;
    EXPECT_EQ(codeText(m.ssh), "failed") << id;
    EXPECT_EQ(m.error, "no answer to a command in time") << id;
    EXPECT_EQ(w->find(id)->client, nullptr) << id;  // the time-out closed the connection
  }
  machineState c = stateOf(*w, "cut");
  EXPECT_TRUE(c.reachable);
  EXPECT_EQ(codeText(c.ssh), "failed");
  // Here the connection broke before any time limit, so the error comes from the SSH side. Only
  // its prefix is checked.
  EXPECT_THAT(c.error, HasSubstr("ssh: "));
  EXPECT_EQ(w->find("cut")->client, nullptr);
  // Commands such as the 600-second sleep can outlive the session that started them, so they are
  // ended here.
  user_->killProcesses();
}

}  // namespace
}  // namespace vantoric

namespace vantoric {
namespace {

// Two removals finishing together: the one that decided first must not write last and leave
// phone_keys.json older than what the watcher believes it saved. The first write is held until
// the second save is under way (or, once saves wait their turn, a moment has passed).
TEST(savePendingIDs, concurrentSavesEndWithTheNewestList) {
  testing::TempDir dir;
  relayStore st(dir.path(), 0);
  watcher w;
  w.logf = base::LogFunc([](const std::string&) {});
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool secondWritten = false;
  w.savePending = [&](const std::vector<std::string>& ids, const std::vector<machine>& gone) {
    int me;
    {
      std::unique_lock lk(mu);
      // The call number is taken under the lock and decides the roles: call 1 is held back, call 2
      // reports when its write is done.
      me = ++calls;
      cv.notify_all();
      // The wait must have a limit. If the watcher lets one save finish before the next begins,
      // call 2 cannot start until call 1 returns, and an endless wait would hang.
      if (me == 1)
        cv.wait_for(lk, 500 * std::chrono::milliseconds(1), [&] { return secondWritten; });
    }
    // Written without holding mu, so the order of the two writes is left to the watcher and not
    // forced by the test's own lock.
    base::Error err = savePendingPhoneKeys(st, ids, gone);
    if (me == 2) {
      std::lock_guard lk(mu);
      secondWritten = true;
      cv.notify_all();
    }
    return err;
  };
  watcherPeek::setPendingIDs(w, {"a", "b"});
  std::jthread first([&] { watcherPeek::savePendingIDs(w); });
  {
    // The first save must already have taken its list with "a" in it. If the ids changed earlier,
    // both saves would carry ["b"] and the order would not matter.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return calls >= 1; });
  }
  watcherPeek::setPendingIDs(w, {"b"});  // "a" done
  std::jthread second([&] { watcherPeek::savePendingIDs(w); });
  // Both threads are joined by hand because the file is read next; the jthread destructors would
  // join only at the end of the test.
  first.join();
  second.join();

  base::OJson saved;
  auto [found, err] = st.readJSON("phone_keys.json", saved);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(found);
  EXPECT_EQ(base::JSONCompact(saved), R"(["b"])");
  // The watcher's own record must match the file. If it held ["b"] while the file still listed
  // "a", the watcher would see nothing left to save.
  EXPECT_EQ(watcherPeek::savedPending(w), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace vantoric
