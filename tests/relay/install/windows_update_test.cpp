// windows_update_test.cpp: the Windows program updating itself under Wine, from a release site on
// 127.0.0.1 whose manifests the test key signs. The program is the Windows build made with the test
// key (vantoric-testkeys.exe), the release the same program at a newer version (vantoric-next.exe),
// and a relay runs from the file being replaced, as the service would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "channel/crypto.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/release_site.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::RelayProcess;
using testing::ReleaseSite;
using testing::SigningKey;
using testing::TempDir;

constexpr const char* wine = "/usr/lib/wine/wine64";
const std::string next = "2026.12.1";  // vantoric-next.exe's version
const std::string releasePath = next + "/vantoric-windows-amd64.exe";

// The Windows build's folder: that of VANTORIC_WINDOWS_EXE, else build-windows/ of the checkout
// (scripts/windows.sh build).
std::string windowsBuild() {
  if (const char* e = std::getenv("VANTORIC_WINDOWS_EXE"); e && *e)
    return fs::path(e).parent_path().string();
  return std::string(VANTORIC_SOURCE_DIR) + "/build-windows";
}

class WindowsUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& f : {testkeys_, next_})
      if (!fs::exists(f)) GTEST_SKIP() << "no " << f << " (scripts/windows.sh build)";
    if (access(wine, X_OK) != 0)
      GTEST_SKIP() << "no Wine at " << wine << " (apt-get install wine64)";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
    fs::create_directories(app_);
    fs::copy_file(testkeys_, exe_);
    program_ = readFile(testkeys_);
    // The prefix is made now, so that no run below waits for it, with a server that stays
    // until the end and Wine's own processes started from here: otherwise the first program
    // of a run would start them, and they would hold its output open as long as they live.
    fs::create_directories(prefix_);
    auto server = quiet(std::string("/usr/lib/wine/wineserver -p"));
    ASSERT_EQ(server.code, 0) << server.err;
    auto boot = quiet(std::string(wine) + " wineboot -i");
    ASSERT_EQ(boot.code, 0) << boot.err;
  }
  void TearDown() override {
    relays_.clear();
    // The server is gone before the prefix: another test's prefix may get the folder's inode,
    // by which Wine finds a prefix's server.
    if (fs::exists(prefix_)) quiet("{ /usr/lib/wine/wineserver -k; /usr/lib/wine/wineserver -w; }");
  }

  // A command of the shell in the prefix, with no output.
  testing::ProgramResult quiet(const std::string& cmd) {
    return testing::runProgram({"env", "WINEPREFIX=" + prefix_, "WINEDEBUG=-all", "sh", "-c",
                                cmd + " </dev/null >/dev/null 2>&1"});
  }
  std::vector<std::string> wineEnv() const {
    return {"WINEPREFIX=" + prefix_, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
            // Loopback is never proxied here.
            "no_proxy=*"};
  }
  // The installed program run with args, the update reading from site.
  testing::ProgramResult run(const std::vector<std::string>& args, const ReleaseSite& site) {
    return run(args, site.base());
  }
  testing::ProgramResult run(const std::vector<std::string>& args, const std::string& addresses) {
    std::vector<std::string> argv{"env"};
    for (const auto& e : wineEnv()) argv.push_back(e);
    argv.push_back("VANTORIC_UPDATE_ADDRESSES=" + addresses);
    argv.push_back(wine);
    argv.push_back(exe_);
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProgram(argv);
  }
  // What `version` of the installed program says.
  std::string versionOf() {
    auto r = run({"version"}, "");
    return r.code == 0 ? r.out : "exit " + std::to_string(r.code) + ": " + r.err;
  }
  // A relay running from the file at path, with a state of its own; the test fails when it does
  // not start.
  RelayProcess* startRelay(const std::string& path) {
    std::string n = std::to_string(relays_.size());
    std::string wrapper = root_.file("relay" + n);
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << wine << " '" << path << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    fs::create_directories(root_.file("state" + n));
    RelayProcess::Options o;
    o.bin = wrapper;
    o.state = "Z:" + root_.file("state" + n);
    o.env = wineEnv();
    o.every = "10s";
    o.startLimit = 120 * base::Second;  // a hang guard only: Wine starts slowly under load
    auto [p, err] = RelayProcess::Start(o);
    EXPECT_FALSE(err) << err.Text();
    if (err) return nullptr;
    relays_.push_back(std::move(p));
    return relays_.back().get();
  }
  static bool running(RelayProcess* r) {
    return r->Wait(base::Duration::zero()) == RelayProcess::stillRunning;
  }
  // Which program a file holds, named so that a failure does not print megabytes.
  std::string which(const std::string& path) const {
    std::string b = readFile(path);
    if (b == program_) return "the installed program";
    if (b == readFile(next_)) return "the release";
    return std::to_string(b.size()) + " other bytes";
  }
  std::set<std::string> names() const {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(app_)) n.insert(e.path().filename().string());
    return n;
  }
  // The newer release, as the maker would publish it.
  void publish(ReleaseSite& s) {
    s.platform = "windows-amd64";
    s.put(releasePath, readFile(next_));
    s.release(next, readFile(next_), SigningKey::testKey(), releasePath);
  }

  TempDir root_;
  std::string testkeys_ = windowsBuild() + "/vantoric-testkeys.exe";
  std::string next_ = windowsBuild() + "/vantoric-next.exe";
  std::string prefix_ = root_.file("wine");
  std::string app_ = root_.file("app");
  std::string exe_ = app_ + "/vantoric.exe";
  std::string program_;  // the installed program's bytes
  std::vector<std::unique_ptr<RelayProcess>> relays_;
};

TEST_F(WindowsUpdateTest, checkReportsAndRestartServiceIsRefused) {
  ReleaseSite s;
  publish(s);
  // What a killed update left: a check leaves it too.
  const std::string left = ".vantoric-update-0123456789abcdef.exe";
  testing::writeFile(app_ + "/" + left, "half a download");

  auto refused = run({"relay", "update", "--restart-service"}, s);
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "vantoric: --restart-service is for systemd, on Linux\n");
  EXPECT_EQ(s.requests(), "");

  auto check = run({"relay", "update", "--check"}, s);
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, "would install 2026.12.1 over 2026.11.5\n");
  std::string ua = "vantoric/2026.11.5 (windows/amd64)";
  EXPECT_EQ(s.requests(), "/relay/latest.json " + ua + "\n/relay/latest.json.sig " + ua + "\n");
  EXPECT_EQ(which(exe_), "the installed program");
  EXPECT_EQ(names(), (std::set<std::string>{"vantoric.exe", left}));
}

// The running program's file is renamed to vantoric.old, the release takes its name, and the
// relay goes on from the old file. Files still running are left for a later run to remove.
TEST_F(WindowsUpdateTest, replacesTheRunningProgram) {
  ReleaseSite s;
  publish(s);
  RelayProcess* fromExe = startRelay(exe_);
  ASSERT_TRUE(fromExe);
  // A temporary file left by a killed update, one of them still running.
  const std::string stale = ".vantoric-update-fedcba9876543210.exe";
  const std::string busy = ".vantoric-update-0123456789abcdef.exe";
  testing::writeFile(app_ + "/" + stale, "half a download");
  fs::copy_file(testkeys_, app_ + "/" + busy);
  RelayProcess* fromTemp = startRelay(app_ + "/" + busy);
  ASSERT_TRUE(fromTemp);

  auto up = run({"relay", "update"}, s);
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out, "installed 2026.12.1 over 2026.11.5; the old binary is vantoric.old\n");
  EXPECT_EQ(which(exe_), "the release");
  EXPECT_EQ(which(app_ + "/vantoric.old"), "the installed program");
  EXPECT_EQ(names(), (std::set<std::string>{"vantoric.exe", "vantoric.old", busy}));
  EXPECT_EQ(versionOf(), "vantoric 2026.12.1\n");
  EXPECT_TRUE(running(fromExe)) << fromExe->dump();

  // The older program again, while the relay runs from vantoric.old: that file can be neither
  // replaced nor removed, so it moves aside.
  fs::copy_file(testkeys_, exe_, fs::copy_options::overwrite_existing);
  auto again = run({"relay", "update"}, s);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "installed 2026.12.1 over 2026.11.5; the old binary is vantoric.old\n");
  EXPECT_EQ(which(exe_), "the release");
  EXPECT_EQ(which(app_ + "/vantoric.old"), "the installed program");
  std::string aside;
  for (const auto& n : names())
    if (std::regex_match(n, std::regex(R"(\.vantoric-old-[0-9a-f]{16}\.old)"))) aside = n;
  ASSERT_FALSE(aside.empty()) << ::testing::PrintToString(names());
  EXPECT_EQ(which(app_ + "/" + aside), "the installed program");
  EXPECT_EQ(names(), (std::set<std::string>{"vantoric.exe", "vantoric.old", busy, aside}));
  EXPECT_TRUE(running(fromExe)) << fromExe->dump();

  // Once nothing runs from them, the next run removes them.
  relays_.clear();
  auto newest = run({"relay", "update"}, s);
  EXPECT_EQ(newest.code, 0) << newest.err;
  EXPECT_EQ(newest.out, "already the newest: vantoric 2026.12.1\n");
  EXPECT_EQ(names(), (std::set<std::string>{"vantoric.exe", "vantoric.old"}));
}

// Whatever is wrong with a release, the program stays in place, runs and says its version, and
// the relay running from it goes on.
TEST_F(WindowsUpdateTest, aBadReleaseLeavesTheProgramInPlace) {
  RelayProcess* relay = startRelay(exe_);
  ASSERT_TRUE(relay);
  const std::string good = readFile(next_);
  struct fault {
    std::string name;
    std::function<void(ReleaseSite&)> make;
    std::string err;  // a regular expression
  } faults[] = {
      {"signed by an unknown key",
       [&](ReleaseSite& s) {
         s.put(releasePath, good);
         s.release(next, good, SigningKey::fresh(), releasePath);
       },
       "latest.json is not signed by a key this build trusts; nothing was changed"},
      {"one byte longer than stated",
       [&](ReleaseSite& s) {
         s.put(releasePath, good);
         s.release(next, good, SigningKey::testKey(), releasePath, -1);
       },
       base::Sprintf("the file is not the %d bytes latest.json says", int64_t(good.size()) - 1)},
      {"another SHA-256",
       [&](ReleaseSite& s) {
         s.put(releasePath, good);
         s.release(next, good, SigningKey::testKey(), releasePath, 0,
                   base::Hex(channel::SHA256("other")));
       },
       "the file's SHA-256 is not the one latest.json says"},
      {"saying another version",
       [&](ReleaseSite& s) {
         s.put(releasePath, program_);
         s.release(next, program_, SigningKey::testKey(), releasePath);
       },
       R"(the downloaded file says "vantoric 2026\.11\.5", not "vantoric 2026\.12\.1")"},
      {"not a program",
       [&](ReleaseSite& s) {
         std::string junk(4096, 'x');
         s.put(releasePath, junk);
         s.release(next, junk, SigningKey::testKey(), releasePath);
       },
       R"(the downloaded file does not run: start Z:\\.*\\app\\\.vantoric-update-[0-9a-f]{16}\.exe: .+)"},
      {"no file for Windows",
       [&](ReleaseSite& s) {
         s.put("2026.12.1/vantoric-linux-amd64", good);
         s.platform = "linux-amd64";
         s.release(next, good, SigningKey::testKey(), "2026.12.1/vantoric-linux-amd64");
       },
       "release 2026\\.12\\.1 has no file for windows-amd64"},
  };
  for (auto& f : faults) {
    SCOPED_TRACE(f.name);
    ReleaseSite s;
    s.platform = "windows-amd64";
    f.make(s);
    auto up = run({"relay", "update"}, s);
    EXPECT_EQ(up.code, 1);
    EXPECT_TRUE(std::regex_match(up.err, std::regex("vantoric: " + f.err + "\n"))) << up.err;
    EXPECT_EQ(up.out, "");
    EXPECT_EQ(which(exe_), "the installed program");
    EXPECT_EQ(names(), std::set<std::string>{"vantoric.exe"});
  }
  EXPECT_EQ(versionOf(), "vantoric 2026.11.5\n");
  EXPECT_TRUE(running(relay)) << relay->dump();
}

}  // namespace
}  // namespace vantoric
