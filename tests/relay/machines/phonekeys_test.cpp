// phonekeys_test.cpp: tests of relay/machines/phonekeys.h.
#include "relay/machines/phonekeys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "channel/crypto.h"
#include "relay/state.h"
#include "relay/store/store.h"
#include "relay/machines/watch.h"
#include "support/log_book.h"
#include "support/process.h"
#include "support/ssh_keys.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/watcher.h"

namespace vantoric {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;
using testing::TempDir;

using testing::makeKey;

// ---- which lines machines should hold ----

const std::string idA(26, 'a'), idB(26, 'b'), idC(26, 'c'), idD(26, 'd'), idE(26, 'e'),
    idF(26, 'f');

deviceRec device(const std::string& id, const std::string& key, const std::string& role = "",
                 const std::string& asked = "") {
  deviceRec d;
  d.ID = id;
  d.Name = "phone " + id.substr(0, 1);
  d.SSHKey = key;
  d.Role = role;
  d.Asked = asked;
  return d;
}

TEST(PhoneLinesTest, OnlyDevicesThatMayHaveTheirKeyWritten) {
  TempDir d;
  std::string k1 = makeKey(d, "ed25519", "").line, k2 = makeKey(d, "ecdsa", "256").line;
  std::vector<deviceRec> devs = {
      device(idA, k1),
      device(idB, ""),                         // no key
      device(idC, k1, "", "use"),              // asked to use only
      device(idD, k1, "use"),                  // a use-only device that never said what it asked
      device(idE, k2, "use", "manage"),        // asked to manage, was given use only
      device(idF, k2, "", "manage"),           // asked to manage and may
      device(std::string(25, 'f'), k1),        // id too short for the marker
      device("G" + std::string(25, 'g'), k1),  // capital in the id
      device(std::string(25, 'h') + "1", k1),  // 1 is not a base32 digit
      device(std::string(26, 'i'), k1 + " me@phone"),  // comment: not an accepted line
  };
  EXPECT_EQ(phoneLinesOf(devs), (std::vector<std::string>{k1 + " vantoric-phone:" + idA,
                                                          k2 + " vantoric-phone:" + idF}));
}

TEST(PhoneKeysTextTest, SumAndLastLine) {
  EXPECT_EQ(phoneSum(true, {}), channel::SHA256("off\n"));
  EXPECT_EQ(phoneSum(false, {}), channel::SHA256("on\n"));
  EXPECT_EQ(phoneSum(false, {"x", "y"}), channel::SHA256("on\nx\ny"));
  EXPECT_NE(phoneSum(false, {"x", "y"}), phoneSum(false, {"y", "x"}));

  struct {
    std::string out, want;
  } cases[] = {
      {"", ""},
      {"vantoric:same\n", "vantoric:same"},
      {"noise\r\nvantoric:written\r\n\r\n  \t\n", "vantoric:written"},
      {"vantoric:same\nsomething after\n", "something after"},
      {"  vantoric:not-writable  ", "vantoric:not-writable"},
      {"\n\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastLine(c.out), c.want) << c.out;
  // Nothing a phone controls reaches the shell: the command is fixed and quoted once.
  const std::string& cmd = phoneKeysCommand();
  EXPECT_EQ(cmd.rfind("sh -c '", 0), 0u);
  EXPECT_EQ(cmd.find('\'', 7), cmd.size() - 1);
  EXPECT_EQ(cmd.find('\n'), std::string::npos);
}

// ---- the step, without a machine to run on ----

const char* const hostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

machine phoneMachine(const std::string& id, const std::string& host, int port,
                     const std::string& user, std::vector<std::string> keys, bool on = true) {
  machine m = testing::watchedMachine(id, host, port, user, std::move(keys));
  m.phoneKeys = on;
  return m;
}

using testing::stateOf;

machineResult reached(errc ssh) {
  machineResult r;
  r.reachable = true;
  r.ssh = ssh;
  return r;
}

TEST(PhoneStepTest, DecidesWhatToShowBeforeRunningAnything) {
  const base::Time t0 = base::FromUnix(1'800'000'000);
  const base::MonoTime m0 = base::MonoTime(1000 * base::Hour);  // the hold's clock
  const std::vector<std::string> lines = {"l1"};
  const std::string sum = phoneSum(false, lines);
  machine base = phoneMachine("m", "example.net", 22, "u", {hostKey});
  machine win = base, noUser = base, noPin = base;
  win.os = "windows";
  noUser.user = "";
  noPin.hostKeys = {};

  struct {
    std::string name;
    machine m;
    sshVerdict held;
    std::function<void(phoneState&)> before;
    machineResult round;
    std::string shown, err;
    int64_t at;
  } cases[] = {
      {"windows", win, sshVerdict::none, nullptr, {}, "not-supported", "", 0},
      {"no user", noUser, sshVerdict::none, nullptr, {}, "failed", "no user", 0},
      {"no pin", noPin, sshVerdict::none, nullptr, {}, "failed", "no pinned host key", 0},
      {"changed host key", base, sshVerdict::hostKeyChanged, nullptr, {}, "failed", "host key changed", 0},
      {"refused", base, sshVerdict::refused, nullptr, {}, "refused", "", 0},
      {"not signed in", base, sshVerdict::none, nullptr, reached(errc::failed), "waiting", "", 0},
      {"signed in but no connection", base, sshVerdict::none, nullptr, reached(errc::ok), "waiting",
       "", 0},
      {"done already",
       base,
       sshVerdict::none,
       [&](phoneState& p) {
         p.took = true;
         p.tookSum = sum;
         p.at = 1234;
       },
       {},
       "ok",
       "",
       1234},
      {"done for other lines",
       base,
       sshVerdict::none,
       [&](phoneState& p) {
         p.took = true;
         p.tookSum = phoneSum(false, {});
         p.at = 1234;
       },
       {},
       "waiting",
       "",
       0},
      {"failed within the hour",
       base,
       sshVerdict::none,
       [&](phoneState& p) {
         p.failed = true;
         p.failAt = m0 - 59 * base::Minute;
         p.failSum = sum;
         p.failEntry = base::JSONCompact(toJSON(base));
         p.last = errc::failed;
         p.lastErr = "the command gave no answer";
       },
       {},
       "failed",
       "the command gave no answer",
       0},
      {"failed an hour ago",
       base,
       sshVerdict::none,
       [&](phoneState& p) {
         p.failed = true;
         p.failAt = m0 - base::Hour;
         p.failSum = sum;
         p.failEntry = base::JSONCompact(toJSON(base));
         p.last = errc::notWritable;
       },
       {},
       "waiting",
       "",
       0},
      {"failed with other settings",
       base,
       sshVerdict::none,
       [&](phoneState& p) {
         p.failed = true;
         p.failAt = m0;
         p.failSum = sum;
         p.failEntry = base::JSONCompact(toJSON(noUser));
         p.last = errc::notWritable;
       },
       {},
       "waiting",
       "",
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogBook logs;
    watcher w;
    w.logf = logs.func();
    w.mono = [&] { return m0; };
    w.wanted = [&] { return base::Result<std::vector<std::string>>{lines, {}}; };
    w.setHome({c.m});
    auto t = w.find("m");
    t->verdict = c.held;
    if (c.before) c.before(t->phone);
    watcherPeek::phoneStep(w, *t, t0, c.round);
    machineState st = stateOf(w, "m");
    EXPECT_EQ(codeText(st.phoneKeys), c.shown);
    EXPECT_EQ(st.phoneKeysError, c.err);
    EXPECT_EQ(st.phoneKeysAt, c.at);
    EXPECT_EQ(logs.take(), std::vector<std::string>{"machine m: phone keys " + c.shown});
  }
}

TEST(PhoneStepTest, OffMachinesAndUnreadableDevices) {
  testing::LogBook logs;
  watcher w;
  w.logf = logs.func();
  std::vector<std::vector<std::string>> saved;
  w.savePending = [&](const std::vector<std::string>& ids, const std::vector<machine>&) {
    saved.push_back(ids);
    return base::Error{};
  };
  w.wanted = [] {
    return base::Result<std::vector<std::string>>{{}, base::Error::New("bad devices")};
  };
  machine on = phoneMachine("m", "example.net", 22, "u", {hostKey});
  machine win = phoneMachine("w", "example.org", 22, "u", {hostKey});
  win.os = "windows";
  w.setHome({on, win});

  // The device list cannot be read: said once per round, nothing else changes.
  watcherPeek::phoneStep(w, *w.find("m"), base::FromUnix(1000), {});
  EXPECT_EQ(logs.take(), std::vector<std::string>{"machine m: phone keys: bad devices"});
  EXPECT_EQ(codeText(stateOf(w, "m").phoneKeys), "");

  // Switched off: a Windows machine holds none of our lines, so its removal is done at once.
  on.phoneKeys = false;
  win.phoneKeys = false;
  w.setHome({on, win});
  EXPECT_EQ(saved.back(), (std::vector<std::string>{"m", "w"}));
  watcherPeek::phoneStep(w, *w.find("w"), base::FromUnix(1000), {});
  EXPECT_EQ(saved.back(), std::vector<std::string>{"m"});
  // A machine still to be cleared shows nothing while it waits.
  watcherPeek::phoneStep(w, *w.find("m"), base::FromUnix(1000), {});
  EXPECT_EQ(codeText(w.find("m")->phone.shown), "");
  EXPECT_EQ(saved.back(), std::vector<std::string>{"m"});
  EXPECT_THAT(logs.take(), ::testing::IsEmpty());
  EXPECT_FALSE(toJSON(stateOf(w, "m")).contains("phone_keys"));

  // Off and not pending: any old record goes.
  w.find("w")->phone.shown = errc::ok;
  watcherPeek::phoneStep(w, *w.find("w"), base::FromUnix(1000), {});
  EXPECT_EQ(codeText(w.find("w")->phone.shown), "");
}

TEST(PendingPhoneKeysTest, LoadedAtStartPrunedByTheHomeAndSaved) {
  struct {
    std::string file;  // "" for none
    std::vector<std::string> pending;
    bool logged;
  } cases[] = {
      {"", {}, false},        {"null", {}, false},     {"[\"b\",\"a\",\"a\"]", {"a", "b"}, false},
      {"not json", {}, true}, {"{\"a\":1}", {}, true}, {"[\"a\",1]", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir d;
    relayStore st(d.path(), 0);
    if (!c.file.empty()) testing::writeFile(st.path("phone_keys.json"), c.file);
    testing::LogBook logs;
    watcher w;
    w.logf = logs.func();
    loadPendingPhoneKeys(st, w);
    EXPECT_EQ(watcherPeek::pendingIDs(w), c.pending);
    EXPECT_EQ(watcherPeek::savedPending(w), c.pending);
    auto lines = logs.take();
    if (!c.logged) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
      continue;
    }
    // An unreadable list is moved aside whole, so the next save cannot destroy it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "phone_keys.json is not readable, starting empty");
    EXPECT_THAT(lines[1], ::testing::StartsWith("the unreadable phone_keys.json is kept as " +
                                                st.path("phone_keys.json.bad") + " ("));
    EXPECT_EQ(testing::readFile(st.path("phone_keys.json.bad")), c.file);
    EXPECT_FALSE(std::filesystem::exists(st.path("phone_keys.json")));
  }

  TempDir d;
  relayStore st(d.path(), 0);
  testing::writeFile(st.path("phone_keys.json"), "[\"gone\",\"off\",\"on\"]");
  testing::LogBook logs;
  watcher w;
  w.logf = logs.func();
  w.savePending = [&](const std::vector<std::string>& ids, const std::vector<machine>& gone) {
    return savePendingPhoneKeys(st, ids, gone);
  };
  loadPendingPhoneKeys(st, w);
  w.setHome({phoneMachine("off", "example.net", 22, "u", {}, false),
             phoneMachine("on", "example.net", 22, "u", {}, true)});
  EXPECT_EQ(testing::readFile(st.path("phone_keys.json")), "[\n  \"off\"\n]\n");
  EXPECT_THAT(logs.take(), ::testing::IsEmpty());
}

// Which old settings stay behind for a removal when the home changes, and that they are saved
// and read back at start.
TEST(PendingPhoneKeysTest, MachinesThatLeaveOrMoveKeepTheirOldSettingsUntilCleared) {
  machine on = phoneMachine("m", "example.net", 22, "u", {hostKey});
  machine off = on, other = on, moved = on, elsewhere = on, port = on, noPins = on, win = on;
  off.phoneKeys = false;
  other.user = "v";
  moved.host = "example.org";
  elsewhere.id = "n";
  port.port = 2222;
  noPins.hostKeys = {};
  win.os = "windows";
  machine otherOff = other, movedOff = moved;
  otherOff.phoneKeys = movedOff.phoneKeys = false;
  struct {
    std::string name;
    std::vector<std::vector<machine>> homes;
    std::vector<std::string> pending;
    std::vector<machine> leaving;  // their id, host, port, user, os and host keys
  } cases[] = {
      {"dropped", {{on}, {}}, {}, {on}},
      {"dropped while its removal was pending", {{on}, {off}, {}}, {}, {on}},
      {"switched off", {{on}, {off}}, {"m"}, {}},
      {"user changed", {{on}, {other}}, {}, {on}},
      {"host changed and switched off", {{on}, {movedOff}}, {}, {on}},
      {"user changed twice", {{on}, {other}, {moved}}, {}, {on, other}},
      {"only the port changed", {{on}, {port}}, {}, {}},
      {"back with the same user", {{on}, {}, {on}}, {}, {}},
      {"back switched off", {{on}, {}, {off}}, {}, {on}},
      {"another machine takes over the file", {{on}, {elsewhere}}, {}, {}},
      {"never switched on", {{off}, {otherOff}, {}}, {}, {}},
      {"no pinned host key", {{noPins}, {}}, {}, {}},
      {"windows", {{win}, {}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    relayStore st(d.path(), 0);
    testing::LogBook logs;
    watcher w;
    w.logf = logs.func();
    w.savePending = [&](const std::vector<std::string>& ids, const std::vector<machine>& gone) {
      return savePendingPhoneKeys(st, ids, gone);
    };
    for (const auto& h : c.homes) w.setHome(h);
    std::vector<std::string> want;
    for (const auto& m : c.leaving) {
      machine k;
      k.id = m.id;
      k.host = m.host;
      k.port = m.port;
      k.user = m.user;
      k.os = m.os;
      k.hostKeys = m.hostKeys;
      want.push_back(base::JSONCompact(toJSON(k)));
    }
    auto texts = [](const std::vector<machine>& ms) {
      std::vector<std::string> out;
      for (const auto& m : ms) out.push_back(base::JSONCompact(toJSON(m)));
      return out;
    };
    EXPECT_EQ(watcherPeek::pendingIDs(w), c.pending);
    EXPECT_EQ(texts(watcherPeek::leaving(w)), want);
    EXPECT_EQ(w.snapshot().machines.size(), c.homes.back().size());

    // A later start reads the same back, before its home prunes anything.
    watcher again;
    again.logf = logs.func();
    loadPendingPhoneKeys(st, again);
    EXPECT_EQ(watcherPeek::pendingIDs(again), c.pending);
    EXPECT_EQ(texts(watcherPeek::leaving(again)), want);
    EXPECT_EQ(watcherPeek::savedLeaving(again), want);
    EXPECT_THAT(logs.take(), ::testing::IsEmpty());
  }

  // Old settings that cannot be read make the file unreadable, as any other damage does.
  for (const char* file : {"[{\"id\":\"m\"}]", "[{\"id\":\"m\",\"host\":1,\"user\":\"u\"}]"}) {
    SCOPED_TRACE(file);
    TempDir d;
    relayStore st(d.path(), 0);
    testing::writeFile(st.path("phone_keys.json"), file);
    testing::LogBook logs;
    watcher w;
    w.logf = logs.func();
    loadPendingPhoneKeys(st, w);
    EXPECT_TRUE(watcherPeek::leaving(w).empty());
    EXPECT_EQ(logs.take(),
              (std::vector<std::string>{"phone_keys.json is not readable, starting empty",
                                        "the unreadable phone_keys.json is kept as " +
                                            st.path("phone_keys.json.bad") +
                                            " (phone_keys.json: wrong type)"}));
  }
}

// ---- against a real OpenSSH server ----

// The test user signs the relay in through a key list of its own (AuthorizedKeysCommand), so
// the tests may do anything to ~/.ssh; a phone gets in only through ~/.ssh/authorized_keys.
class PhoneKeysSSHTest : public ::testing::Test {
 protected:
  struct phoneKey {
    std::string line;  // "<type> <base64>"
    std::string path;  // the private key
  };

  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    root_ = new TempDir();
    chmod(root_->path().c_str(), 0755);
    user_ =
        new testing::TestUser("vtphone" + std::to_string(getpid() % 100000), root_->file("home"));
    relayStore st(root_->file("relay"), 0);
    auto [keys, err] = st.prepare();
    ASSERT_FALSE(err) << err.Text();
    signer_ = new sshSigner(keys.signer);
    testing::writeFile(root_->file("relay_keys"), keys.sshLine + "\n");
    chmod(root_->file("relay_keys").c_str(), 0644);
    ASSERT_EQ(testing::makeHostKeys(root_->file("hostkeys"), {"ed25519"}), "");
    sshd_ = new testing::Sshd();
    ASSERT_EQ(sshd_->start(root_->file("sshd"), root_->file("hostkeys"), *user_, relayLogin()), "");
    for (const char* n : {"A", "B", "C", "D", "U"}) {
      std::string path = root_->file(std::string("phone") + n);
      auto gen = runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "x", "-f", path});
      ASSERT_EQ(gen.code, 0) << gen.err;
      std::string pub = testing::readFile(path + ".pub");
      keys_[n] = {pub.substr(0, pub.find(' ', pub.find(' ') + 1)), path};
    }
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete user_;
    delete signer_;
    delete root_;
    sshd_ = nullptr;
    user_ = nullptr;
    signer_ = nullptr;
    root_ = nullptr;
  }

  static std::vector<std::string> relayLogin() {
    return {"AuthorizedKeysCommand /bin/cat " + root_->file("relay_keys"),
            "AuthorizedKeysCommandUser nobody"};
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run sshd and add a user";
    ASSERT_TRUE(user_ && user_->error().empty()) << (user_ ? user_->error() : "no user");
    fs::remove_all(home(".ssh"));
    store_ = std::make_unique<relayStore>(dir_.path(), 0);
    w_ = testing::newWatcher(*signer_, logs_);
    // The test's clocks: a sleep makes time pass at once.
    w_->now = [this] { return base::FromUnix(clock_.load()); };
    w_->mono = [this] { return base::MonoTime(std::chrono::seconds(mono_.load())); };
    w_->sleep = [this](std::stop_token, base::Duration d) {
      advance(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return true;
    };
    w_->wanted = [this] { return readPhoneLines(*store_); };
    w_->savePending = [this](const std::vector<std::string>& ids,
                             const std::vector<machine>& gone) {
      saved_.push_back(ids);
      savedGone_.push_back(gone);
      return base::Error{};
    };
  }
  void TearDown() override {
    w_.reset();
    if (user_) user_->killProcesses();
  }

  // Time passing: both clocks move. A step of the wall clock alone moves clock_ only.
  void advance(int64_t secs) {
    clock_ += secs;
    mono_ += secs;
  }

  static fs::path home(const std::string& rel) { return fs::path(user_->home()) / rel; }
  static std::string line(const std::string& k, const std::string& id) {
    return keys_[k].line + " vantoric-phone:" + id;
  }
  static void writeKeys(const std::vector<std::string>& lines) { user_->authorize(lines); }
  static std::string readKeys() { return testing::readFile(home(".ssh/authorized_keys")); }
  static std::string text(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  // Files the script left in ~/.ssh besides authorized_keys.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home(".ssh"), ec))
      if (e.path().filename().string().rfind(".vantoric-", 0) == 0) out.push_back(e.path());
    return out;
  }

  void devices(const std::vector<deviceRec>& ds) {
    base::OJson list = base::OJson::array();
    for (const auto& d : ds) list.push_back(toJSON(d));
    ASSERT_FALSE(store_->writeJSON("devices.json", list));
  }
  machine mach(testing::Sshd& s, bool on = true) {
    return phoneMachine("m", "127.0.0.1", s.port(), user_->name(), s.hostKeys(), on);
  }

  // Whether the phone's own key opens a session as the test user.
  static bool signsIn(const std::string& k, testing::Sshd& s) {
    return testing::signsIn(keys_[k].path, user_->name(), s.port());
  }

  static TempDir* root_;
  static testing::TestUser* user_;
  static sshSigner* signer_;
  static testing::Sshd* sshd_;
  static std::map<std::string, phoneKey> keys_;

  TempDir dir_;
  std::unique_ptr<relayStore> store_;
  testing::LogBook logs_;
  std::atomic<int64_t> clock_{1'800'000'000};  // the wall clock, Unix seconds
  std::atomic<int64_t> mono_{1'000'000};         // the monotonic clock, seconds
  std::vector<std::vector<std::string>> saved_;
  std::vector<std::vector<machine>> savedGone_;
  std::unique_ptr<watcher> w_;
};

TempDir* PhoneKeysSSHTest::root_ = nullptr;
testing::TestUser* PhoneKeysSSHTest::user_ = nullptr;
sshSigner* PhoneKeysSSHTest::signer_ = nullptr;
testing::Sshd* PhoneKeysSSHTest::sshd_ = nullptr;
std::map<std::string, PhoneKeysSSHTest::phoneKey> PhoneKeysSSHTest::keys_;

TEST_F(PhoneKeysSSHTest, KeepsTheUsersLinesAndPutsOursAtTheEnd) {
  std::string own = keys_["U"].line + " me@laptop";
  std::vector<std::string> users = {
      "# my keys", own,
      "  " + keys_["U"].line + " vantoric-phone:" + std::string(25, 'x'),  // one short
      keys_["U"].line + " vantoric-phone:X" + std::string(25, 'x'),        // a capital
  };
  writeKeys({users[0], users[1], line("A", idA), line("D", idD), users[2], users[3]});
  devices({device(idA, keys_["A"].line), device(idC, keys_["C"].line, "", "use"),
           device(idB, keys_["B"].line)});
  w_->setHome({mach(*sshd_)});
  int64_t t0 = clock_;
  w_->round({});

  EXPECT_EQ(readKeys(),
            text({users[0], users[1], users[2], users[3], line("A", idA), line("B", idB)}));
  struct stat sb;
  ASSERT_EQ(stat(home(".ssh/authorized_keys").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(sb.st_uid, user_->uid());
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  EXPECT_EQ(logs_.take("phone keys"), (std::vector<std::string>{"machine m: phone keys: written",
                                                         "machine m: phone keys ok"}));
  machineState st = stateOf(*w_, "m");
  EXPECT_EQ(codeText(st.phoneKeys), "ok");
  EXPECT_EQ(st.phoneKeysAt, t0);
  EXPECT_EQ(st.phoneKeysError, "");
  EXPECT_TRUE(signsIn("A", *sshd_));
  EXPECT_TRUE(signsIn("B", *sshd_));
  EXPECT_FALSE(signsIn("C", *sshd_));  // asked to use only
  EXPECT_FALSE(signsIn("D", *sshd_));  // no longer paired

  // The same devices: nothing to run.
  advance(10);
  w_->round({});
  EXPECT_THAT(logs_.take("phone keys"), ::testing::IsEmpty());
  EXPECT_EQ(stateOf(*w_, "m").phoneKeysAt, st.phoneKeysAt);

  // A new home runs once more and finds everything in place.
  std::string before = readKeys();
  w_->setHome({mach(*sshd_)});
  advance(10);
  t0 = clock_;
  w_->round({});
  EXPECT_EQ(logs_.take("phone keys"), std::vector<std::string>{"machine m: phone keys: same"});
  EXPECT_EQ(readKeys(), before);
  EXPECT_EQ(stateOf(*w_, "m").phoneKeysAt, t0);
  EXPECT_TRUE(signsIn("A", *sshd_));
}

TEST_F(PhoneKeysSSHTest, KeyAuthorisedByHandIsNotAddedAgain) {
  std::string byHand = keys_["A"].line + " phone@by-hand";
  writeKeys({byHand});
  // B twice, under two ids: the line goes in once.
  devices(
      {device(idA, keys_["A"].line), device(idB, keys_["B"].line), device(idE, keys_["B"].line)});
  w_->setHome({mach(*sshd_)});
  w_->round({});
  EXPECT_EQ(readKeys(), text({byHand, line("B", idB)}));
  EXPECT_EQ(codeText(stateOf(*w_, "m").phoneKeys), "ok");
  EXPECT_TRUE(signsIn("A", *sshd_));
  EXPECT_TRUE(signsIn("B", *sshd_));
}

TEST_F(PhoneKeysSSHTest, MissingSSHDirectoryIsMadePrivate) {
  devices({device(idA, keys_["A"].line)});
  w_->setHome({mach(*sshd_)});
  w_->round({});
  struct stat sb;
  ASSERT_EQ(stat(home(".ssh").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  EXPECT_EQ(sb.st_uid, user_->uid());
  EXPECT_EQ(readKeys(), text({line("A", idA)}));
  EXPECT_EQ(codeText(stateOf(*w_, "m").phoneKeys), "ok");
  EXPECT_TRUE(signsIn("A", *sshd_));
}

TEST_F(PhoneKeysSSHTest, WhatItMayNotWriteIsLeftAloneAndNotTriedForAnHour) {
  devices({device(idA, keys_["A"].line)});
  std::string own = keys_["U"].line + " me@laptop\n";
  struct {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"ssh directory read-only",
       [&] {
         user_->writeFile(".ssh/authorized_keys", own);
         chmod(home(".ssh").c_str(), 0500);
       }},
      {"file read-only",
       [&] {
         user_->writeFile(".ssh/authorized_keys", own);
         chmod(home(".ssh/authorized_keys").c_str(), 0400);
       }},
      {"file is a directory", [&] { user_->writeFile(".ssh/authorized_keys/x", own); }},
      {"file is a symbolic link",
       [&] {
         user_->writeFile(".ssh/real_keys", own);
         fs::create_symlink("real_keys", home(".ssh/authorized_keys"));
         ASSERT_EQ(lchown(home(".ssh/authorized_keys").c_str(), user_->uid(), -1), 0);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home(".ssh"));
    c.make();
    w_->setHome({});  // nothing shown carries over from the case before
    w_->setHome({mach(*sshd_)});
    w_->round({});
    machineState st = stateOf(*w_, "m");
    EXPECT_EQ(codeText(st.phoneKeys), "not-writable");
    EXPECT_EQ(st.phoneKeysError, "");
    EXPECT_EQ(st.phoneKeysAt, 0);
    EXPECT_EQ(logs_.take("phone keys"), (std::vector<std::string>{"machine m: phone keys: not-writable ",
                                                           "machine m: phone keys not-writable"}));
    chmod(home(".ssh").c_str(), 0700);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    EXPECT_FALSE(signsIn("A", *sshd_));
  }
  EXPECT_TRUE(fs::is_symlink(home(".ssh/authorized_keys")));
  EXPECT_EQ(testing::readFile(home(".ssh/real_keys")), own);

  // Put right by hand: still shown as it was, without a new run, until the hour is over. The
  // wall clock stepping an hour ahead or back (NTP at boot, a manual change) does not end or
  // stretch the hour.
  fs::remove(home(".ssh/authorized_keys"));
  user_->writeFile(".ssh/authorized_keys", own);
  for (int64_t step : {int64_t(3600), int64_t(-7200)}) {
    SCOPED_TRACE(step);
    clock_ += step;
    w_->round({});
    EXPECT_EQ(codeText(stateOf(*w_, "m").phoneKeys), "not-writable");
    EXPECT_THAT(logs_.take("phone keys"), ::testing::IsEmpty());
  }
  advance(59 * 60);
  w_->round({});
  EXPECT_EQ(codeText(stateOf(*w_, "m").phoneKeys), "not-writable");
  EXPECT_THAT(logs_.take("phone keys"), ::testing::IsEmpty());
  EXPECT_EQ(readKeys(), own);
  advance(60);
  w_->round({});
  EXPECT_EQ(codeText(stateOf(*w_, "m").phoneKeys), "ok");
  EXPECT_EQ(readKeys(), own + line("A", idA) + "\n");
  EXPECT_TRUE(signsIn("A", *sshd_));
}

TEST_F(PhoneKeysSSHTest, FileItCannotReadIsNeverReplaced) {
  // Writable but not readable: copying it would give an empty file to move into place.
  std::string own = keys_["U"].line + " me@laptop\n";
  user_->writeFile(".ssh/authorized_keys", own);
  chmod(home(".ssh/authorized_keys").c_str(), 0200);
  devices({device(idA, keys_["A"].line)});
  w_->setHome({mach(*sshd_)});
  w_->round({});
  machineState st = stateOf(*w_, "m");
  EXPECT_EQ(codeText(st.phoneKeys), "failed");
  EXPECT_EQ(st.phoneKeysError, "the command exited with status 1");
  EXPECT_EQ(readKeys(), own);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(PhoneKeysSSHTest, FileWhoseReadBreaksPartWayIsNeverReplaced) {
  // Reads of authorized_keys on this machine fail with EIO past its first 100 bytes.
  std::vector<std::string> conf = relayLogin();
  conf.push_back(std::string("SetEnv LD_PRELOAD=") + VANTORIC_READ_ERROR_LIB);
  testing::Sshd s;
  ASSERT_EQ(s.start(root_->file("sshd-readerror"), root_->file("hostkeys"), *user_, conf), "");
  std::string before = text({keys_["U"].line + " me@laptop", keys_["C"].line + " me@desk",
                             line("B", idB), keys_["D"].line + " me@tablet"});
  ASSERT_GT(before.size(), 200u);
  user_->writeFile(".ssh/authorized_keys", before);
  devices({device(idA, keys_["A"].line)});
  w_->setHome({mach(s)});
  w_->round({});
  machineState st = stateOf(*w_, "m");
  EXPECT_EQ(codeText(st.ssh), "ok");
  EXPECT_EQ(codeText(st.phoneKeys), "failed");
  EXPECT_EQ(st.phoneKeysError, "the command exited with status 1");
  EXPECT_EQ(readKeys(), before);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(PhoneKeysSSHTest, SwitchedOffRemovesOursOnceAndForgetsTheMachine) {
  std::string own = keys_["U"].line + " me@laptop";
  writeKeys({own});
  devices({device(idA, keys_["A"].line), device(idB, keys_["B"].line)});
  w_->setHome({mach(*sshd_)});
  w_->round({});
  ASSERT_EQ(readKeys(), text({own, line("A", idA), line("B", idB)}));
  ASSERT_TRUE(signsIn("A", *sshd_));
  logs_.take();

  w_->setHome({mach(*sshd_, false)});
  ASSERT_FALSE(saved_.empty());
  EXPECT_EQ(saved_.back(), std::vector<std::string>{"m"});
  w_->round({});
  EXPECT_EQ(readKeys(), text({own}));
  EXPECT_FALSE(signsIn("A", *sshd_));
  EXPECT_EQ(logs_.take("phone keys"), std::vector<std::string>{"machine m: phone keys: written"});
  EXPECT_TRUE(saved_.back().empty());
  EXPECT_FALSE(toJSON(stateOf(*w_, "m")).contains("phone_keys"));

  // Done: later rounds leave the machine alone, even when a line of ours turns up again.
  writeKeys({own, line("A", idA)});
  size_t saves = saved_.size();
  w_->round({});
  EXPECT_THAT(logs_.take("phone keys"), ::testing::IsEmpty());
  EXPECT_EQ(readKeys(), text({own, line("A", idA)}));
  EXPECT_EQ(saved_.size(), saves);
}

TEST_F(PhoneKeysSSHTest, ScriptFailuresAreShownAsTheyCame) {
  // A machine whose sh misbehaves as the file "mode" says; its login shell is the real one.
  std::string bin = root_->file("bin-badsh");
  fs::create_directories(bin);
  testing::writeFile(bin + "/sh", "#!/bin/sh\ncase $(/bin/cat " + root_->file("mode") +
                                      ") in\n"
                                      "  status) exit 3;;\n"
                                      "  much) head -c 5000 /dev/zero | tr '\\0' x;;\n"
                                      "  junk) echo vantoric:same; echo done;;\n"
                                      "  stall) exec sleep 600;;\n"
                                      "esac\n");
  chmod((bin + "/sh").c_str(), 0755);
  std::vector<std::string> conf = relayLogin();
  conf.push_back("SetEnv PATH=" + bin + ":/usr/bin:/bin");
  testing::Sshd s;
  ASSERT_EQ(s.start(root_->file("sshd-badsh"), root_->file("hostkeys"), *user_, conf), "");
  devices({device(idA, keys_["A"].line)});
  w_->cmdTimeout = 1 * base::Second;

  struct {
    std::string mode, err;
    bool closed;
  } cases[] = {
      {"status", "the command exited with status 3", false},
      {"much", "the command printed too much", false},
      {"junk", "the command gave no answer", false},
      {"stall", "no answer to a command in time", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::writeFile(root_->file("mode"), c.mode);
    chmod(root_->file("mode").c_str(), 0644);
    w_->setHome({});
    w_->setHome({mach(s)});
    w_->round({});
    machineState st = stateOf(*w_, "m");
    EXPECT_EQ(codeText(st.ssh), "ok");
    EXPECT_EQ(codeText(st.phoneKeys), "failed");
    EXPECT_EQ(st.phoneKeysError, c.err);
    EXPECT_EQ(logs_.take("phone keys"), (std::vector<std::string>{"machine m: phone keys: failed " + c.err,
                                                           "machine m: phone keys failed"}));
    EXPECT_EQ(w_->find("m")->client == nullptr, c.closed);
  }
  user_->killProcesses();
}

}  // namespace
}  // namespace vantoric
