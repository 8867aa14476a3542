// windows_machine_test.cpp: A Linux relay watching a Windows computer: an OpenSSH server whose user
// has no `cat` (so no /proc to read) and whose `vantoric` is the Windows build run under Wine. The
// numbers reach the phones through `vantoric status --json`, and a reboot runs Windows' shutdown
// command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/json.h"
#include "base/net.h"
#include "relay/store/home.h"
#include "relay/store/store.h"
#include "support/phone.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace vantoric {
namespace {

namespace fs = std::filesystem;
using base::OJson;
using testing::runProgram;
using testing::windowsExe;

constexpr const char* wine = testing::wineLoader;

class WindowsMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::wineMissing(); !why.empty()) GTEST_SKIP() << why;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run sshd and add a user";
    chmod(root_.path().c_str(), 0755);
    user_ = std::make_unique<testing::TestUser>("vtwin" + std::to_string(getpid() % 100000),
                                                root_.file("home"));
    ASSERT_EQ(user_->error(), "");
    store_ = std::make_unique<relayStore>(root_.file("state"), int(geteuid()));
    auto [keys, err] = store_->prepare();
    ASSERT_FALSE(err) << err.Text();
    user_->authorize({keys.sshLine});

    // The user's whole PATH: vantoric (the Windows program under Wine) and a shutdown that
    // records its arguments. No cat, no sh tools: the machine looks like Windows to the relay.
    std::string bin = root_.file("bin");
    fs::create_directories(bin);
    fs::create_directories(root_.file("calls"));
    chmod(root_.file("calls").c_str(), 0777);
    fs::copy_file(windowsExe(), bin + "/vantoric.exe");
    chmod((bin + "/vantoric.exe").c_str(), 0755);
    prefix_ = user_->home() + "/wine";
    script(bin + "/vantoric", "echo \"$*\" >> " + root_.file("calls") + "/vantoric\n" +
                                  "export PATH=/usr/bin:/bin WINEDEBUG=-all WINEPREFIX=" + prefix_ +
                                  "\nexec " + wine + " " + bin + "/vantoric.exe \"$@\"\n");
    script(bin + "/shutdown", "echo \"shutdown $*\" >> " + root_.file("calls") + "/shutdown\n");
    // The user's Wine prefix is made now, so that no command of a round waits for it.
    auto boot = asUser({wine, "wineboot", "-i"});
    ASSERT_EQ(boot.code, 0) << boot.err;

    ASSERT_EQ(testing::makeHostKeys(root_.file("hostkeys"), {"ed25519"}), "");
    ASSERT_EQ(sshd_.start(root_.file("sshd"), root_.file("hostkeys"), *user_,
                          {"SetEnv PATH=" + bin}),
              "");
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    if (relay_) relay_->Stop();
    sshd_.stop();
    if (user_ && user_->error().empty()) {
      asUser({"/usr/lib/wine/wineserver", "-k"});
      user_->killProcesses();
    }
  }

  static void script(const std::string& path, const std::string& text) {
    std::ofstream(path) << "#!/bin/sh\n" << text;
    chmod(path.c_str(), 0755);
  }
  testing::ProgramResult asUser(std::vector<std::string> argv) {
    std::vector<std::string> all = {"runuser", "-u", user_->name(), "--", "env",
                                    "HOME=" + user_->home(), "WINEPREFIX=" + prefix_,
                                    "WINEDEBUG=-all"};
    all.insert(all.end(), argv.begin(), argv.end());
    return runProgram(all);
  }
  std::string calls(const std::string& name) {
    return testing::readFile(root_.file("calls") + "/" + name);
  }

  void connect() {
    key_ = phone::Key::New();
    deviceRec rec;
    rec.Name = "phone";
    auto [added, aerr] = store_->addDeviceWith(key_.pub, std::chrono::system_clock::now(), rec);
    ASSERT_FALSE(aerr) << aerr.Text();
    testing::RelayProcess::Options opts;
    opts.state = root_.file("state");
    auto [p, err] = testing::RelayProcess::Start(opts);
    ASSERT_FALSE(err) << err.Text();
    relay_ = std::move(p);
    auto [s, derr] = base::DialTCP(relay_->addr(), 10 * base::Second);
    ASSERT_FALSE(derr) << derr.Text();
    auto [c, cerr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key_);
    ASSERT_FALSE(cerr) << cerr.Text();
    conn_ = std::move(c);
  }
  // The next message for which want holds, or {"recv": error}.
  OJson next(const std::function<bool(const OJson&)>& want) {
    for (;;) {
      // A hang guard only: the first rounds start Wine several times.
      conn_->Stream().SetReadDeadline(base::MonoNow() + 120 * base::Second);
      auto [text, err] = conn_->Recv();
      if (err) return OJson{{"recv", err.Text()}};
      auto [v, perr] = base::ParseJSON(text);
      if (perr) return OJson{{"parse", text}};
      if (want(v)) return v;
    }
  }
  OJson ask(OJson req) {
    int64_t id = next_++;
    req["id"] = id;
    EXPECT_FALSE(conn_->Send(base::JSONCompact(req)));
    return next([&](const OJson& v) { return v.value("t", "") != "state"; });
  }

  testing::TempDir root_;
  std::unique_ptr<testing::TestUser> user_;
  std::unique_ptr<relayStore> store_;
  std::string prefix_;
  testing::Sshd sshd_;
  std::unique_ptr<testing::RelayProcess> relay_;
  phone::Key key_;
  std::unique_ptr<phone::Conn> conn_;
  int64_t next_ = 1;
};

TEST_F(WindowsMachineTest, numbersComeThroughTheProgramAndRebootRunsShutdown) {
  ASSERT_NO_FATAL_FAILURE(connect());
  machine m;
  m.id = "win";
  m.name = "Gaming PC";
  m.host = "127.0.0.1";
  m.port = sshd_.port();
  m.user = user_->name();
  m.os = "windows";
  m.hostKeys = sshd_.hostKeys();
  EXPECT_EQ(ask(OJson{{"t", "set-home"},
                      {"place", "Flat"},
                      {"machines", OJson::array({toJSON(m)})}}),
            (OJson{{"id", 1}, {"rev", 1}, {"t", "ok"}}));
  EXPECT_EQ(ask(OJson{{"t", "watch"}}), (OJson{{"id", 2}, {"t", "ok"}}));
  OJson st = next([](const OJson& v) {
    return v.value("t", "") == "state" && v["machines"].size() == 1 &&
           v["machines"][0].contains("mem_total_bytes") &&
           !v["machines"][0]["mem_total_bytes"].is_null();
  });
  ASSERT_TRUE(st.contains("machines")) << st.dump() << relay_->dump();
  const OJson& w = st["machines"][0];
  EXPECT_EQ(w.value("id", ""), "win");
  EXPECT_EQ(w.value("ssh", ""), "ok") << w.dump();
  EXPECT_TRUE(w.value("reachable", false));
  // The five numbers as the Windows readers give them: memory from GlobalMemoryStatusEx, a CPU
  // share from GetSystemTimes and rates from GetIfTable over the program's own second.
  ASSERT_TRUE(w["cpu_percent"].is_number()) << w.dump();
  EXPECT_GE(w["cpu_percent"].get<double>(), 0);
  EXPECT_LE(w["cpu_percent"].get<double>(), 100);
  EXPECT_GT(w["mem_total_bytes"].get<uint64_t>(), 0u);
  EXPECT_LE(w["mem_used_bytes"].get<uint64_t>(), w["mem_total_bytes"].get<uint64_t>());
  EXPECT_TRUE(w["net_rx_bytes_per_sec"].is_number()) << w.dump();
  EXPECT_TRUE(w["net_tx_bytes_per_sec"].is_number()) << w.dump();
  EXPECT_EQ(w["claude"], OJson::array()) << w.dump();
  // Read through the program, after the missing cat.
  EXPECT_NE(calls("vantoric").find("status --json\n"), std::string::npos) << calls("vantoric");
  // The home keeps the machine as a Windows one.
  OJson home = ask(OJson{{"t", "get-home"}});
  ASSERT_TRUE(home.contains("machines")) << home.dump();
  EXPECT_EQ(home["machines"][0].value("os", ""), "windows") << home.dump();

  EXPECT_EQ(ask(OJson{{"t", "power"}, {"machine", "win"}, {"action", "reboot"}}),
            (OJson{{"gone", false}, {"id", 4}, {"t", "ok"}}));
  EXPECT_EQ(calls("shutdown"), "shutdown /r /t 0\n");
}

}  // namespace
}  // namespace vantoric
