// phonekeys_process_test.cpp: the whole path of a phone's SSH key through the real program: the
// phone hands its key over with "ssh-key", the relay's next round writes it to the machine, the
// phone signs in with it, and removing the device or switching phone_keys off takes it away again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>

#include "base/json.h"
#include "base/net.h"
#include "channel/identity.h"
#include "relay/store/home.h"
#include "relay/store/store.h"
#include "support/phone.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using base::OJson;
using testing::runProgram;
using testing::TempDir;

class PhoneKeysProcessTest : public ::testing::Test {
 protected:
  struct phoneDevice {
    phone::Key key;
    std::string keyPath;  // the phone's SSH private key
    std::string sshLine;  // "<type> <base64>"
    std::unique_ptr<phone::Conn> conn;
    int64_t next = 1;
  };

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run sshd and add a user";
    chmod(root_.path().c_str(), 0755);
    user_ = std::make_unique<testing::TestUser>("vtpkp" + std::to_string(getpid() % 100000),
                                                root_.file("home"));
    ASSERT_EQ(user_->error(), "");
    store_ = std::make_unique<relayStore>(root_.file("state"), int(geteuid()));
    auto [keys, err] = store_->prepare();
    ASSERT_FALSE(err) << err.Text();
    // The relay signs in through a key list of its own, so only phones use authorized_keys.
    testing::writeFile(root_.file("relay_keys"), keys.sshLine + "\n");
    chmod(root_.file("relay_keys").c_str(), 0644);
    ASSERT_EQ(testing::makeHostKeys(root_.file("hostkeys"), {"ed25519"}), "");
    ASSERT_EQ(sshd_.start(root_.file("sshd"), root_.file("hostkeys"), *user_,
                          {"AuthorizedKeysCommand /bin/cat " + root_.file("relay_keys"),
                           "AuthorizedKeysCommandUser nobody"}),
              "");
  }
  void TearDown() override {
    for (auto& [_, p] : phones_)
      if (p.conn) p.conn->Close();
    if (relay_) relay_->Stop();
    sshd_.stop();
    if (user_) user_->killProcesses();
  }

  void startRelay() {
    testing::RelayProcess::Options opts;
    opts.state = root_.file("state");
    auto [p, err] = testing::RelayProcess::Start(opts);
    ASSERT_FALSE(err) << err.Text();
    relay_ = std::move(p);
  }

  // A paired device with an SSH key pair of its own; role "use" with asked "manage" is one
  // that joined asking to manage but was given use only.
  phoneDevice& addPhone(const std::string& name, const std::string& role = "",
                        const std::string& asked = "") {
    phoneDevice& p = phones_[name];
    p.key = phone::Key::New();
    deviceRec rec;
    rec.Name = name;
    rec.Role = role;
    rec.Asked = asked;
    auto [added, err] = store_->addDeviceWith(p.key.pub, std::chrono::system_clock::now(), rec);
    EXPECT_FALSE(err) << err.Text();
    p.keyPath = root_.file("ssh-" + name);
    auto gen = runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "x", "-f",
                           p.keyPath});
    EXPECT_EQ(gen.code, 0) << gen.err;
    std::string pub = testing::readFile(p.keyPath + ".pub");
    p.sshLine = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
    return p;
  }

  void connect(phoneDevice& p) {
    auto [s, err] = base::DialTCP(relay_->addr(), 10 * base::Second);
    ASSERT_FALSE(err) << err.Text();
    auto [c, cerr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), p.key);
    ASSERT_FALSE(cerr) << cerr.Text();
    p.conn = std::move(c);
  }

  // The next message for which want holds, or {"recv": error}.
  static OJson next(phoneDevice& p, const std::function<bool(const OJson&)>& want) {
    for (;;) {
      // A hang guard only.
      p.conn->Stream().SetReadDeadline(base::MonoNow() + 30 * base::Second);
      auto [text, err] = p.conn->Recv();
      if (err) return OJson{{"recv", err.Text()}};
      auto [v, perr] = base::ParseJSON(text);
      if (perr) return OJson{{"parse", text}};
      if (want(v)) return v;
    }
  }
  // Sends req with the phone's next id and returns the answer to it.
  static OJson ask(phoneDevice& p, OJson req) {
    int64_t id = p.next++;
    req["id"] = id;
    EXPECT_FALSE(p.conn->Send(base::JSONCompact(req)));
    return next(p, [&](const OJson& v) { return v.value("t", "") != "state"; });
  }
  static OJson okAnswer(int64_t id) { return OJson{{"id", id}, {"t", "ok"}}; }

  OJson machineJSON(bool phoneKeys) { return machineJSON(phoneKeys, *user_, sshd_); }
  OJson machineJSON(bool phoneKeys, const testing::TestUser& u, const testing::Sshd& s) {
    machine m;
    m.id = "m";
    m.name = "Desk";
    m.host = "127.0.0.1";
    m.port = s.port();
    m.user = u.name();
    m.os = "linux";
    m.hostKeys = s.hostKeys();
    m.phoneKeys = phoneKeys;
    return toJSON(m);
  }
  OJson setHome(phoneDevice& p, OJson machines) {
    return ask(p, OJson{{"t", "set-home"}, {"place", "Flat"}, {"machines", std::move(machines)}});
  }

  bool signsIn(const phoneDevice& p) {
    return testing::signsIn(p.keyPath, user_->name(), sshd_.port());
  }
  std::string keysOf(const testing::TestUser& u) {
    return testing::readFile(u.home() + "/.ssh/authorized_keys");
  }
  std::string lineOf(const phoneDevice& p) {
    return p.sshLine + " vantoric-phone:" + channel::ID(p.key.pub) + "\n";
  }

  // Waits for the next round that wrote the machine's authorized_keys.
  bool written(size_t& from) {
    int at = relay_->waitFor("machine m: phone keys: written", from);
    if (at < 0) return false;
    from = size_t(at) + 1;
    return true;
  }

  TempDir root_;
  std::unique_ptr<testing::TestUser> user_;
  std::unique_ptr<relayStore> store_;
  testing::Sshd sshd_;
  std::map<std::string, phoneDevice> phones_;
  std::unique_ptr<testing::RelayProcess> relay_;
};

TEST_F(PhoneKeysProcessTest, KeyGivenByAPhoneReachesTheMachineAndLeavesWithIt) {
  phoneDevice& a = addPhone("a");
  phoneDevice& b = addPhone("b");
  testing::RelayProcess::Options opts;
  opts.state = root_.file("state");
  auto [p, err] = testing::RelayProcess::Start(opts);
  ASSERT_FALSE(err) << err.Text();
  relay_ = std::move(p);
  connect(a);
  connect(b);
  ASSERT_TRUE(a.conn && b.conn);

  EXPECT_EQ(ask(a, OJson{{"t", "ssh-key"}, {"line", a.sshLine}}), okAnswer(1));
  EXPECT_EQ(ask(b, OJson{{"t", "ssh-key"}, {"line", b.sshLine}}), okAnswer(1));
  size_t mark = relay_->mark();
  EXPECT_EQ(ask(a, OJson{{"t", "set-home"},
                         {"place", "Flat"},
                         {"machines", OJson::array({machineJSON(true)})}}),
            (OJson{{"id", 2}, {"rev", 1}, {"t", "ok"}}));
  ASSERT_TRUE(written(mark)) << relay_->dump();
  EXPECT_TRUE(signsIn(a));
  EXPECT_TRUE(signsIn(b));
  std::string file = testing::readFile(user_->home() + "/.ssh/authorized_keys");
  EXPECT_EQ(file, a.sshLine + " vantoric-phone:" + channel::ID(a.key.pub) + "\n" + b.sshLine +
                      " vantoric-phone:" + channel::ID(b.key.pub) + "\n");

  // The watching phone sees the machine's keys in place.
  EXPECT_EQ(ask(a, OJson{{"t", "watch"}}), okAnswer(3));
  OJson st = next(a, [](const OJson& v) {
    return v.value("t", "") == "state" && v["machines"].size() == 1 &&
           v["machines"][0].value("phone_keys", "") == "ok";
  });
  EXPECT_GT(st["machines"][0].value("phone_keys_at", int64_t(0)), 0) << st.dump();
  EXPECT_FALSE(st["machines"][0].contains("phone_keys_error"));

  // A removed device's key leaves at the next round; the other stays.
  EXPECT_EQ(ask(a, OJson{{"t", "remove-device"}, {"device", channel::ID(b.key.pub)}}),
            okAnswer(4));
  ASSERT_TRUE(written(mark)) << relay_->dump();
  EXPECT_FALSE(signsIn(b));
  EXPECT_TRUE(signsIn(a));

  // Switched off: the relay's lines leave once, and nothing stays pending.
  EXPECT_EQ(ask(a, OJson{{"t", "set-home"},
                         {"place", "Flat"},
                         {"machines", OJson::array({machineJSON(false)})}}),
            (OJson{{"id", 5}, {"rev", 2}, {"t", "ok"}}));
  ASSERT_TRUE(written(mark)) << relay_->dump();
  EXPECT_FALSE(signsIn(a));
  EXPECT_EQ(testing::readFile(user_->home() + "/.ssh/authorized_keys"), "");
  st = next(a, [](const OJson& v) { return v.value("t", "") == "state" && v["home_rev"] == 2; });
  EXPECT_FALSE(st["machines"][0].contains("phone_keys")) << st.dump();
  EXPECT_EQ(relay_->Stop(), 0);
  EXPECT_EQ(testing::readFile(root_.file("state/phone_keys.json")), "[]\n");
}

TEST_F(PhoneKeysProcessTest, KeyOfADeviceGivenUseOnlyIsKeptButNeverWritten) {
  phoneDevice& a = addPhone("a");
  phoneDevice& u = addPhone("u", "use", "manage");
  startRelay();
  connect(a);
  connect(u);
  ASSERT_TRUE(a.conn && u.conn);
  EXPECT_EQ(ask(u, OJson{{"t", "ssh-key"}, {"line", u.sshLine}}), okAnswer(1));
  EXPECT_EQ(ask(a, OJson{{"t", "ssh-key"}, {"line", a.sshLine}}), okAnswer(1));
  size_t mark = relay_->mark();
  EXPECT_EQ(setHome(a, OJson::array({machineJSON(true)})),
            (OJson{{"id", 2}, {"rev", 1}, {"t", "ok"}}));
  ASSERT_TRUE(written(mark)) << relay_->dump();
  EXPECT_EQ(keysOf(*user_), lineOf(a));
  EXPECT_TRUE(signsIn(a));
  EXPECT_FALSE(signsIn(u));
  auto [devs, err] = store_->loadDevices();
  ASSERT_FALSE(err) << err.Text();
  std::map<std::string, std::string> keys;
  for (const auto& d : devs) keys[d.Name] = d.SSHKey;
  EXPECT_EQ(keys["u"], u.sshLine);
}

// A machine that leaves the home takes the relay's lines with it; while the removal cannot be
// done it waits in phone_keys.json, also across a restart.
TEST_F(PhoneKeysProcessTest, MachineLeavingTheHomeIsClearedEvenAfterARestart) {
  phoneDevice& a = addPhone("a");
  startRelay();
  connect(a);
  ASSERT_TRUE(a.conn);
  EXPECT_EQ(ask(a, OJson{{"t", "ssh-key"}, {"line", a.sshLine}}), okAnswer(1));
  size_t mark = relay_->mark();
  EXPECT_EQ(setHome(a, OJson::array({machineJSON(true)})),
            (OJson{{"id", 2}, {"rev", 1}, {"t", "ok"}}));
  ASSERT_TRUE(written(mark)) << relay_->dump();
  ASSERT_TRUE(signsIn(a));

  std::string ssh = user_->home() + "/.ssh";
  ASSERT_EQ(chmod(ssh.c_str(), 0500), 0);
  EXPECT_EQ(setHome(a, OJson::array()), (OJson{{"id", 3}, {"rev", 2}, {"t", "ok"}}));
  ASSERT_GE(relay_->waitFor("machine m: phone keys: not-writable", mark), 0) << relay_->dump();
  a.conn->Close();
  a.conn.reset();
  EXPECT_EQ(relay_->Stop(), 0);
  auto [saved, perr] = base::ParseJSON(testing::readFile(root_.file("state/phone_keys.json")));
  ASSERT_FALSE(perr);
  ASSERT_TRUE(saved.is_array() && saved.size() == 1) << saved.dump();
  EXPECT_EQ(saved[0].value("id", ""), "m");
  EXPECT_EQ(saved[0].value("user", ""), user_->name());
  EXPECT_EQ(saved[0].value("port", 0), sshd_.port());
  EXPECT_TRUE(signsIn(a));

  ASSERT_EQ(chmod(ssh.c_str(), 0700), 0);
  startRelay();
  mark = 0;
  ASSERT_TRUE(written(mark)) << relay_->dump();
  EXPECT_FALSE(signsIn(a));
  EXPECT_EQ(keysOf(*user_), "");
  EXPECT_EQ(relay_->Stop(), 0);
  EXPECT_EQ(testing::readFile(root_.file("state/phone_keys.json")), "[]\n");
}

// The same machine id signed in as another user: the old user's file loses the relay's lines,
// the new one gets them.
TEST_F(PhoneKeysProcessTest, MachineMovedToAnotherUserIsClearedForTheOldOne) {
  testing::TestUser other("vtpkq" + std::to_string(getpid() % 100000), root_.file("home2"));
  ASSERT_EQ(other.error(), "");
  testing::Sshd sshd2;
  ASSERT_EQ(sshd2.start(root_.file("sshd2"), root_.file("hostkeys"), other,
                        {"AuthorizedKeysCommand /bin/cat " + root_.file("relay_keys"),
                         "AuthorizedKeysCommandUser nobody"}),
            "");
  phoneDevice& a = addPhone("a");
  startRelay();
  connect(a);
  ASSERT_TRUE(a.conn);
  EXPECT_EQ(ask(a, OJson{{"t", "ssh-key"}, {"line", a.sshLine}}), okAnswer(1));
  size_t mark = relay_->mark();
  EXPECT_EQ(setHome(a, OJson::array({machineJSON(true)})),
            (OJson{{"id", 2}, {"rev", 1}, {"t", "ok"}}));
  ASSERT_TRUE(written(mark)) << relay_->dump();
  ASSERT_EQ(keysOf(*user_), lineOf(a));

  EXPECT_EQ(setHome(a, OJson::array({machineJSON(true, other, sshd2)})),
            (OJson{{"id", 3}, {"rev", 2}, {"t", "ok"}}));
  // One write for each user, in either order.
  ASSERT_TRUE(written(mark)) << relay_->dump();
  ASSERT_TRUE(written(mark)) << relay_->dump();
  EXPECT_EQ(keysOf(*user_), "");
  EXPECT_EQ(keysOf(other), lineOf(a));
  EXPECT_FALSE(signsIn(a));
  EXPECT_TRUE(testing::signsIn(a.keyPath, other.name(), sshd2.port()));
  a.conn->Close();
  a.conn.reset();
  EXPECT_EQ(relay_->Stop(), 0);
  EXPECT_EQ(testing::readFile(root_.file("state/phone_keys.json")), "[]\n");
  sshd2.stop();
  other.killProcesses();
}

}  // namespace
}  // namespace vantoric
