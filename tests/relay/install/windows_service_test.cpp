// windows_service_test.cpp: the Windows build installed as a service under Wine's service
// manager, in a Wine prefix and a network namespace of the test's own: registered with its
// names, start type and arguments, started, serving a phone, stopped by `sc stop` with its
// "stopped" line through the event log, and removed again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/json.h"
#include "base/net.h"
#include "base/time.h"
#include "relay/store/store.h"
#include "support/netns.h"
#include "support/phone.h"
#include "support/process.h"
#include "support/release_site.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;

constexpr const char* wine = "/usr/lib/wine/wine64";

std::string windowsExe() {
  if (const char* e = std::getenv("VANTORIC_WINDOWS_EXE"); e && *e) return e;
  return std::string(VANTORIC_SOURCE_DIR) + "/build-windows/vantoric.exe";
}

class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(windowsExe()))
      GTEST_SKIP() << "no Windows build at " << windowsExe() << " (scripts/windows.sh build)";
    if (access(wine, X_OK) != 0) GTEST_SKIP() << "no Wine at " << wine;
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    auto [ns, err] = testing::Netns::Make("vtsvc");
    ASSERT_FALSE(err) << err.Text();
    ns_ = std::move(ns);
    prefix_ = dir_.file("prefix");
    events_ = dir_.file("events.log");
    // The prefix is made outside the namespace. Its mount manager, which waits there for what
    // it cannot reach from the namespace, is not started again: while it waits, the service
    // manager finds no service just made.
    auto made =
        runProgram({"env", "WINEPREFIX=" + prefix_, "WINEDEBUG=-all", wine, "wineboot", "-i"});
    ASSERT_EQ(made.code, 0) << made.err;
    auto mm = runProgram({"env", "WINEPREFIX=" + prefix_, "WINEDEBUG=-all", wine, "reg.exe", "add",
                          "HKLM\\System\\CurrentControlSet\\Services\\MountMgr", "/v", "Start",
                          "/t", "REG_DWORD", "/d", "3", "/f"});
    ASSERT_EQ(mm.code, 0) << mm.err;
    runProgram({"env", "WINEPREFIX=" + prefix_, "/usr/lib/wine/wineserver", "-k"});
    runProgram({"env", "WINEPREFIX=" + prefix_, "/usr/lib/wine/wineserver", "-w"});
    // Started again in the namespace, its wineserver and services.exe keep this standard
    // error: Wine traces each event the service reports into it, as the event log itself keeps
    // nothing.
    auto boot =
        runProgram({"sh", "-c", "exec " + winePrefix() + " wineboot >/dev/null 2>>" + events_});
    ASSERT_EQ(boot.code, 0) << boot.err;
  }
  void TearDown() override {
    // Its server is gone before the prefix is: Wine finds a prefix's server by the folder's
    // inode, which the next prefix made may reuse.
    if (!prefix_.empty()) {
      runProgram({"env", "WINEPREFIX=" + prefix_, "/usr/lib/wine/wineserver", "-k"});
      runProgram({"env", "WINEPREFIX=" + prefix_, "/usr/lib/wine/wineserver", "-w"});
    }
  }

  std::string winePrefix() {
    return "nsenter --net=/run/netns/" + ns_->name() + " env WINEPREFIX=" + prefix_ +
           " WINEDEBUG=-all,trace+eventlog " + wine;
  }
  testing::ProgramResult win(std::vector<std::string> argv) {
    std::vector<std::string> all = {"nsenter",
                                    "--net=/run/netns/" + ns_->name(),
                                    "env",
                                    "WINEPREFIX=" + prefix_,
                                    "WINEDEBUG=-all",
                                    wine};
    all.insert(all.end(), argv.begin(), argv.end());
    auto r = runProgram(all);
    std::erase(r.out, '\r');  // Windows programs end their lines with CR LF
    std::erase(r.err, '\r');
    return r;
  }
  testing::ProgramResult vantoric(std::vector<std::string> args) {
    args.insert(args.begin(), windowsExe());
    return win(args);
  }
  // The service's state as `sc query` shows it ("RUNNING", "STOPPED"), and its exit codes.
  std::string state() {
    auto q = win({"sc.exe", "query", "vantoric-relay"});
    std::smatch m;
    if (!std::regex_search(q.out, m, std::regex("STATE +: +[0-9]+ +([A-Z_]+)"))) return q.out;
    std::string s = m[1];
    for (const char* code : {"WIN32_EXIT_CODE", "SERVICE_EXIT_CODE"})
      if (std::regex_search(q.out, m, std::regex(std::string(code) + " +: +([0-9]+)")))
        s += " " + m[1].str();
    return s;
  }
  // The service's state once it is no longer on its way (start or stop pending), with a hang
  // guard of 2 minutes.
  std::string settled() {
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string s = state();
    while (s.find("PENDING") != std::string::npos && std::chrono::steady_clock::now() < until)
      s = state();
    return s;
  }
  std::string reg(const std::string& key) { return win({"reg.exe", "query", key}).out; }
  // The prefix's processes with their network namespaces, for a failure's message.
  std::string processes() {
    std::string out;
    struct stat ns {};
    if (stat(("/run/netns/" + ns_->name()).c_str(), &ns) == 0)
      out = "namespace inode " + std::to_string(ns.st_ino);
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string env = testing::readFile(e.path().string() + "/environ");
      if (env.find("WINEPREFIX=" + prefix_ + '\0') == std::string::npos) continue;
      std::string cmd = testing::readFile(e.path().string() + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      std::error_code ec;
      out += "\n" + e.path().filename().string() + " " +
             fs::read_symlink(e.path() / "ns/net", ec).string() + " " + cmd;
    }
    return out;
  }
  std::string drive(const std::string& path) { return prefix_ + "/drive_c/" + path; }
  // The Linux path of a C: path.
  std::string onDisk(std::string path) {
    if (path.rfind("C:\\", 0) != 0) return "";
    std::replace(path.begin(), path.end(), '\\', '/');
    return drive(path.substr(3));
  }
  // The state directory the service's relay names in its start line, traced by Wine as the
  // event it reports: the service's own %ProgramData% (under Wine, the local system account's
  // is C:\users\Public, not C:\ProgramData).
  std::string serviceState() {
    std::smatch m;
    std::string events = testing::readFile(events_);
    if (!std::regex_search(
            events, m, std::regex("ReportEventW L\"relay: version [^\"]*, state in ([^\"]*)\"")))
      return "";
    std::string dir = m[1];
    for (size_t at = 0; (at = dir.find("\\\\", at)) != std::string::npos; at++) dir.erase(at, 1);
    return dir;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::Netns> ns_;
  std::string prefix_, events_;
};

TEST_F(WindowsServiceTest, installServesAPhoneStopsAndUninstalls) {
  const std::string exe = "C:\\Program Files\\vantoric\\vantoric.exe";
  const std::string stateDir = "C:\\ProgramData\\vantoric\\relay";
  auto in = vantoric({"relay", "install", "--no-update"});
  ASSERT_EQ(in.code, 0) << in.err;
  // Wine's service manager has no failure-actions flag: install says so and goes on.
  EXPECT_EQ(in.out, "Installed and started the service vantoric-relay (" + exe +
                        "); its state is in " + stateDir +
                        ".\nIt does not update itself.\nThis service manager has no "
                        "failure-actions flag: the service is restarted after a crash, not after "
                        "stopping with an error.\n");
  EXPECT_EQ(testing::readFile(drive("Program Files/vantoric/vantoric.exe")),
            testing::readFile(windowsExe()));

  // What the service manager keeps of the service, and the event source.
  std::string svc = reg("HKLM\\System\\CurrentControlSet\\Services\\vantoric-relay");
  for (const char* want : {
           "DisplayName    REG_SZ    vantoric relay\n",
           "Description    REG_SZ    Watches the machines of a home for the devices paired "
           "with it (vantoric).\n",
           "ErrorControl    REG_DWORD    0x0\n",
           "ImagePath    REG_SZ    \"C:\\Program Files\\vantoric\\vantoric.exe\" relay "
           "--no-update\n",
           "ObjectName    REG_SZ    LocalSystem\n",
           "Start    REG_DWORD    0x2\n",  // automatic
           "Type    REG_DWORD    0x10\n",  // its own process
       })
    EXPECT_NE(svc.find(want), std::string::npos) << want << "\n" << svc;
  std::string source =
      reg("HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\vantoric-relay");
  EXPECT_NE(source.find("EventMessageFile    REG_EXPAND_SZ    "
                        "%SystemRoot%\\System32\\EventCreate.exe\n"),
            std::string::npos)
      << source;
  EXPECT_NE(source.find("TypesSupported    REG_DWORD    0x7\n"), std::string::npos) << source;

  ASSERT_EQ(settled(), "RUNNING 0 0");

  // A second install changes nothing and leaves the service running.
  auto again = vantoric({"relay", "install"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "vantoric: the service vantoric-relay is already installed; run `vantoric relay "
            "uninstall` first\n");
  EXPECT_EQ(reg("HKLM\\System\\CurrentControlSet\\Services\\vantoric-relay"), svc);
  EXPECT_EQ(state(), "RUNNING 0 0");

  // The service's relay serves a phone paired in its state directory.
  std::string served = onDisk(serviceState());
  ASSERT_NE(served, "") << testing::readFile(events_);
  relayStore st(served, int(geteuid()));
  phone::Key key = phone::Key::New();
  deviceRec rec;
  rec.Name = "phone";
  auto [added, aerr] = st.addDeviceWith(key.pub, std::chrono::system_clock::now(), rec);
  ASSERT_FALSE(aerr) << aerr.Text();
  std::unique_ptr<phone::Conn> conn;
  ASSERT_FALSE(ns_->run([&] {
    auto [s, derr] = base::DialTCP("127.0.0.1:7420", 10 * base::Second);
    ASSERT_FALSE(derr) << derr.Text() << "\n" << state() << "\n" << processes() << "\n"
                        << testing::readFile(events_);
    auto [c, cerr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key);
    ASSERT_FALSE(cerr) << cerr.Text();
    conn = std::move(c);
  }));
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Send(R"({"t":"info","id":1})"));
  conn->Stream().SetReadDeadline(base::MonoNow() + 60 * base::Second);  // a hang guard
  auto [reply, rerr] = conn->Recv();
  ASSERT_FALSE(rerr) << rerr.Text();
  auto [v, perr] = base::ParseJSON(reply);
  ASSERT_FALSE(perr) << reply;
  EXPECT_EQ(v.value("t", ""), "ok") << reply;
  EXPECT_EQ(v.value("id", 0), 1) << reply;
  conn->Close();

  // A stop request ends it normally, the relay's last line reported as an event.
  auto stop = win({"sc.exe", "stop", "vantoric-relay"});
  EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
  EXPECT_EQ(settled(), "STOPPED 0 0") << testing::readFile(events_);
  std::string events = testing::readFile(events_);
  EXPECT_NE(events.find("ReportEventW L\"relay: stopped\""), std::string::npos) << events;

  // A relay that ends by itself (here: its state directory is a file) ends the service with
  // its own exit code 2, which the recovery actions answer with a restart.
  fs::rename(served, served + ".kept");
  testing::writeFile(served, "");
  auto start = win({"sc.exe", "start", "vantoric-relay"});
  EXPECT_EQ(start.code, 0) << start.out << start.err;
  EXPECT_EQ(settled(), "STOPPED 1066 2");  // ERROR_SERVICE_SPECIFIC_ERROR
  events = testing::readFile(events_);
  EXPECT_NE(events.find("ReportEventW L\"relay: stopped: "), std::string::npos) << events;
  fs::remove(served);
  fs::rename(served + ".kept", served);

  auto out = vantoric({"relay", "uninstall"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "Stopped and removed the service vantoric-relay. Its state is kept in " +
                         stateDir + ".\n");
  EXPECT_NE(win({"sc.exe", "query", "vantoric-relay"}).code, 0);
  EXPECT_EQ(
      win({"reg.exe", "query",
           "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\vantoric-relay"})
          .code,
      1);
  // The program and the state stay.
  EXPECT_TRUE(fs::exists(drive("Program Files/vantoric/vantoric.exe")));
  EXPECT_TRUE(fs::exists(served + "/identity.pem"));
  auto gone = vantoric({"relay", "uninstall"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "vantoric: the service vantoric-relay is not installed\n");
}

// `relay update` replaces the program the running service was started from; the service goes
// on with the old one until it starts again, and then runs the release.
TEST_F(WindowsServiceTest, anUpdateReplacesTheRunningServicesProgram) {
  std::string build = fs::path(windowsExe()).parent_path().string();
  std::string testkeys = build + "/vantoric-testkeys.exe", next = build + "/vantoric-next.exe";
  for (const auto& f : {testkeys, next})
    if (!fs::exists(f)) GTEST_SKIP() << "no " << f << " (scripts/windows.sh build)";
  // The program that trusts the test key is the one installed.
  auto in = win({testkeys, "relay", "install", "--no-update"});
  ASSERT_EQ(in.code, 0) << in.err;
  ASSERT_EQ(settled(), "RUNNING 0 0") << testing::readFile(events_);
  const std::string installed = drive("Program Files/vantoric/vantoric.exe");
  // Compared as booleans: a failure should not print megabytes.
  ASSERT_TRUE(testing::readFile(installed) == testing::readFile(testkeys));

  // The release site, where the relay's update can reach it: in the namespace.
  testing::ReleaseSite site(nullptr, {"/usr/bin/nsenter", "--net=/run/netns/" + ns_->name()});
  site.platform = "windows-amd64";
  const std::string path = "2026.12.1/vantoric-windows-amd64.exe";
  site.put(path, testing::readFile(next));
  site.release("2026.12.1", testing::readFile(next), testing::SigningKey::testKey(), path);
  auto up = runProgram({"nsenter", "--net=/run/netns/" + ns_->name(), "env",
                        "WINEPREFIX=" + prefix_, "WINEDEBUG=-all", "no_proxy=*",
                        "VANTORIC_UPDATE_ADDRESSES=" + site.base(), wine,
                        "C:\\Program Files\\vantoric\\vantoric.exe", "relay", "update"});
  std::erase(up.out, '\r');
  EXPECT_EQ(up.code, 0) << up.out << up.err;
  EXPECT_EQ(up.out, "installed 2026.12.1 over 2026.11.5; the old binary is vantoric.old\n");
  EXPECT_TRUE(testing::readFile(installed) == testing::readFile(next));
  EXPECT_EQ(state(), "RUNNING 0 0");

  // Started again, the service runs the release.
  auto stop = win({"sc.exe", "stop", "vantoric-relay"});
  EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
  ASSERT_EQ(settled(), "STOPPED 0 0") << testing::readFile(events_);
  auto start = win({"sc.exe", "start", "vantoric-relay"});
  EXPECT_EQ(start.code, 0) << start.out << start.err;
  ASSERT_EQ(settled(), "RUNNING 0 0") << testing::readFile(events_);
  EXPECT_NE(testing::readFile(events_).find("ReportEventW L\"relay: version 2026.12.1,"),
            std::string::npos)
      << testing::readFile(events_);

  auto out = win({installed, "relay", "uninstall"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_NE(win({"sc.exe", "query", "vantoric-relay"}).code, 0);
}

}  // namespace
}  // namespace vantoric
