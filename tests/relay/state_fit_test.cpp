// state_fit_test.cpp: the state message stays within one channel frame however much the machines'
// Claude Code sessions weigh: the real relay watching machines over a real sshd that print large,
// heavily escaped sessions, and the cut itself over whole homes.
#include "relay/state_fit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/json.h"
#include "base/net.h"
#include "channel/crypto.h"
#include "channel/identity.h"
#include "channel/session.h"
#include "relay/state.h"
#include "relay/store/home.h"
#include "relay/store/store.h"
#include "support/phone.h"
#include "support/relay_process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using base::OJson;

// The longest plaintext one frame can carry, since sealing adds the tag to it.
constexpr size_t frameText = channel::MaxFrame - channel::AEAD::TagSize;

// Sessions as `claude --json` prints them, each message text bytes of c: '<' is written as six.
OJson sessions(int n, size_t text, char c) {
  OJson list = OJson::array();
  for (int i = 0; i < n; i++)
    list.push_back(OJson{{"session_id", "s" + std::to_string(i)},
                         {"state", "waiting"},
                         {"message", std::string(text, c)},
                         {"tool_input", {{"command", std::string(text / 2, c)}}}});
  return list;
}

// The whole message as text. fitSessions is given its size and the result is measured with it
// again, so escapes, member names and the envelope all count against the limit.
std::string encode(const std::vector<machineState>& ms) {
  OJson list = OJson::array();
  for (const auto& m : ms) list.push_back(toJSON(m));
  return base::JSONCompact(OJson{{"machines", list}, {"t", "state"}});
}

TEST(fitSessions, everyHomeFitsAndSmallSessionsStayWhole) {
  struct {
    const char* name;
    int machines, perMachine;
    size_t text;
    char c;
    // Whether the home is too large as it stands. If so, every machine is expected among those
    // fitSessions returns, otherwise none.
    bool cut;
  } cases[] = {
      {"small home", 3, 4, 200, 'a', false},
      {"three machines, escaped", 3, 1, 60000, '<', true},
      {"a full home of full outputs", 64, 2, 30000, 'a', true},
      {"a full home, escaped", 64, 40, 1500, '&', true},
  };
  // Each command is half as long as its message, so the last two homes both hold 64 * 2 * 45,000 =
  // 64 * 40 * 2,250 = 5,760,000 bytes of session text before escaping: one in a few long sessions,
  // the other in many short ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<machineState> ms(c.machines);
    for (int i = 0; i < c.machines; i++) {
      ms[i].id = "m" + std::to_string(i);
      // Takes up room outside the sessions: 12,800 bytes over 64 machines.
      ms[i].error = std::string(200, 'e');
      ms[i].claude = sessions(c.perMachine, c.text, c.c);
    }
    // fitSessions changes ms in place, so the untouched sessions are kept for comparison.
    std::vector<machineState> before = ms;
    std::vector<std::string> cut = fitSessions(ms, encode(ms).size(), frameText);
    EXPECT_LE(encode(ms).size(), frameText);
    EXPECT_EQ(cut.size(), c.cut ? size_t(c.machines) : 0u);
    for (int i = 0; i < c.machines; i++) {
      ASSERT_TRUE(ms[i].claude);
      if (!c.cut) {
        EXPECT_EQ(*ms[i].claude, *before[i].claude);
        continue;
      }
      // The newest sessions first, each text cut at a character boundary.
      ASSERT_FALSE(ms[i].claude->empty());
      EXPECT_EQ((*ms[i].claude)[0]["session_id"], "s0");
      EXPECT_EQ((*ms[i].claude)[0]["message"].get<std::string>().size(),
                std::min(c.text, sessionTextCut));
    }
  }
  // A multi-byte character is never split.
  std::vector<machineState> ms(1);
  ms[0].id = "m";
  // One byte and then two-byte characters, 1,401 bytes in all, so every character ends at an odd
  // length: 1 + 511 * 2 = 1,023 is a boundary, and one byte more would keep half a character.
  std::string text = "a";
  for (int i = 0; i < 700; i++) text += "é";
  ms[0].claude = OJson::array({OJson{{"message", text}}});
  // The size passed is not the real one, which is far smaller: claiming one byte over the limit is
  // enough to force the cut.
  ASSERT_EQ(fitSessions(ms, frameText + 1, frameText).size(), 1u);
  EXPECT_EQ((*ms[0].claude)[0]["message"].get<std::string>(), text.substr(0, 1023));
}

// A user whose sessions run the machine stand-in: `vantoric claude --json` prints the file
// claude.json, every other command is the program itself.
class StateFitProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before anything is created, and TearDown still runs after them.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run sshd and add a user";
    if (testing::programPath().empty()) GTEST_SKIP() << "no program path in this build";
    // sshd runs the keys command as nobody and the logins as the test user, and both have to get
    // through this directory to their files.
    chmod(root_.path().c_str(), 0755);
    // The process id keeps runs side by side apart, and the remainder keeps the name to ten
    // characters at most: 4194303 gives vtfit94303.
    user_ = std::make_unique<testing::TestUser>("vtfit" + std::to_string(getpid() % 100000),
                                                root_.file("home"));
    ASSERT_EQ(user_->error(), "");
    store_ = std::make_unique<relayStore>(root_.file("state"), int(geteuid()));
    auto [keys, err] = store_->prepare();
    ASSERT_FALSE(err) << err.Text();
    // prepare() has to come first, as it returns the line that lets the relay's key log in. sshd
    // gets it through the cat command below.
    testing::writeFile(root_.file("relay_keys"), keys.sshLine + "\n");
    chmod(root_.file("relay_keys").c_str(), 0644);
    std::string bin = root_.file("bin");
    mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/vantoric")
        << "#!/bin/sh\n[ \"$1\" = claude ] && exec /bin/cat " << bin << "/claude.json\nexec "
        << testing::programPath() << " \"$@\"\n";
    chmod((bin + "/vantoric").c_str(), 0755);
    ASSERT_EQ(testing::makeHostKeys(root_.file("hostkeys"), {"ed25519"}), "");
    // SetEnv puts bin ahead of the system directories, so a login that runs vantoric by name finds
    // the script written above.
    ASSERT_EQ(
        sshd_.start(root_.file("sshd"), root_.file("hostkeys"), *user_,
                    {"AuthorizedKeysCommand /bin/cat " + root_.file("relay_keys"),
                     "AuthorizedKeysCommandUser nobody", "SetEnv PATH=" + bin + ":/usr/bin:/bin"}),
        "");
  }
  // The pointers are null when SetUp skipped or stopped early. The phone and the relay go before
  // the sshd they depend on, and the user's leftover processes last.
  void TearDown() override {
    if (conn_) conn_->Close();
    if (relay_) relay_->Stop();
    sshd_.stop();
    if (user_) user_->killProcesses();
  }

  // All machines made here are the same sshd and user under different ids. The port and host keys
  // come from the running sshd, so this is for use after SetUp.
  machine at(const std::string& id) {
    machine m;
    m.id = id;
    m.name = id;
    m.host = "127.0.0.1";
    m.port = sshd_.port();
    m.user = user_->name();
    m.os = "linux";
    m.hostKeys = sshd_.hostKeys();
    return m;
  }

  // Declared first and so destroyed last: the members below keep their files in it.
  testing::TempDir root_;
  std::unique_ptr<testing::TestUser> user_;
  std::unique_ptr<relayStore> store_;
  testing::Sshd sshd_;
  std::unique_ptr<testing::RelayProcess> relay_;
  std::unique_ptr<phone::Conn> conn_;
};

TEST_F(StateFitProcessTest, largeEscapedSessionsOnThreeMachinesStillReachThePhone) {
  // Under the 64 KiB the watcher takes, six times as long once escaped.
  OJson claude = OJson::array({OJson{{"session_id", "big"}, {"message", std::string(60000, '<')}},
                               OJson{{"session_id", "small"}, {"message", "done"}}});
  // dump() leaves '<' as one byte, so the file stays a little over 60,000 bytes; written escaped
  // it would be 360,000 and over the watcher's limit.
  testing::writeFile(root_.file("bin/claude.json"), claude.dump());
  homeFile h;
  h.rev = 1;
  h.machines = {at("m1"), at("m2"), at("m3")};
  // The home and the phone's key are both stored before the relay starts, so it finds them at
  // startup.
  ASSERT_FALSE(store_->writeJSON("home.json", toJSON(h)));
  phone::Key key = phone::Key::New();
  deviceRec rec;
  rec.Name = "p";
  auto [added, aerr] = store_->addDeviceWith(key.pub, std::chrono::system_clock::now(), rec);
  ASSERT_FALSE(aerr) << aerr.Text();

  testing::RelayProcess::Options o;
  o.state = root_.file("state");
  auto [r, rerr] = testing::RelayProcess::Start(o);
  ASSERT_FALSE(rerr) << rerr.Text();
  relay_ = std::move(r);
  auto [s, derr] = base::DialTCP(relay_->addr(), 10 * base::Second);
  ASSERT_FALSE(derr) << derr.Text();
  auto [c, cerr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key);
  ASSERT_FALSE(cerr) << cerr.Text();
  conn_ = std::move(c);
  ASSERT_FALSE(conn_->Send(R"({"id":1,"t":"watch"})"));

  // Pushes go on round after round, each within a frame, with every machine's sessions.
  int full = 0;
  // Only states in which all three machines carry sessions count. Replies and the states sent
  // before every machine has been read are passed over, though the size of each state is checked
  // first.
  while (full < 3) {
    // Set anew for every message, so it limits the wait for one, not the whole loop.
    conn_->Stream().SetReadDeadline(base::MonoNow() + 30 * base::Second);  // a hang guard
    auto [text, err] = conn_->Recv();
    ASSERT_FALSE(err) << err.Text() << "\n" << relay_->dump();
    auto [v, perr] = base::ParseJSON(text);
    ASSERT_FALSE(perr);
    if (v.value("t", "") != "state") continue;
    EXPECT_LE(text.size(), frameText);
    bool all = v["machines"].size() == 3;
    for (const auto& m : v["machines"]) all = all && m.contains("claude");
    if (!all) continue;
    full++;
    for (const auto& m : v["machines"]) {
      ASSERT_EQ(m["claude"].size(), 2u) << m["id"];
      EXPECT_EQ(m["claude"][0]["session_id"], "big");
      EXPECT_EQ(m["claude"][0]["message"], std::string(sessionTextCut, '<'));
      EXPECT_EQ(m["claude"][1]["message"], "done");
    }
  }
  // Said once per machine, however many pushes were cut.
  for (const char* id : {"m1", "m2", "m3"}) {
    std::string line =
        std::string("machine ") + id + ": Claude Code sessions cut to fit the state message";
    int n = 0;
    // Compares whole lines. At least three cut states have arrived by now, so a line per push
    // would give three or more.
    for (const auto& l : relay_->lines()) n += l == line;
    EXPECT_EQ(n, 1) << id << "\n" << relay_->dump();
  }
}

}  // namespace
}  // namespace vantoric
