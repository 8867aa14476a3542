// service_test.cpp: installing into a temporary root with a systemctl stand-in first on PATH, the
// unit checked by systemd-analyze, and the relay running under a stand-in for systemd's notify
// socket.
#include "relay/install/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include "base/format.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using base::Error;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A systemctl first on PATH that records its calls and fails the command named in FAIL.
struct systemctlStandIn {
  // Holds the script, the CALLS log it appends to and, when a test wants a failure, the FAIL file.
  TempDir dir;
  // Checks for null first, since a std::string must not be built from a null pointer.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  systemctlStandIn() {
    // The script finds its folder from $0 and logs its arguments as one line per call. FAIL is
    // compared with the first argument only: with "enable" in it, "enable --now
    // vantoric-relay.service" is logged and exits 1, while "daemon-reload" still succeeds.
    writeFile(dir.file("systemctl"),
              "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$*\" >> \"$d/CALLS\"\n"
              "if [ -e \"$d/FAIL\" ] && [ \"$1\" = \"$(cat \"$d/FAIL\")\" ]; then\n"
              "  echo \"Failed to $1 unit\" >&2; exit 1\nfi\n");
    chmod(dir.file("systemctl").c_str(), 0755);
    // Goes in front of the old path, so that a lookup finds the script before the system's own
    // systemctl, while sh, cat and dirname are still found.
    setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  }
  ~systemctlStandIn() { setenv("PATH", oldPath.c_str(), 1); }
  std::string calls() const { return readFile(dir.file("CALLS")); }
};

// A temporary file system root together with the places where the unit and the program must land
// in it. Messages and the unit name the same paths without the root.
struct installRoot {
  TempDir root;
  std::string out;
  std::string unit = root.file("etc/systemd/system/vantoric-relay.service");
  std::string exe = root.file("usr/local/lib/vantoric/vantoric");
  // The user number is a parameter, so the refusal for a user who is not root can be tested under
  // any account. The returned environment writes to out through this, so it must not outlive the
  // installRoot.
  installEnv env(int euid = 0) {
    return installEnv{root.path(), euid, VANTORIC_BIN, systemctlRunner(),
                      [this](std::string_view s) { out.append(s); }};
  }
};

// Uses lstat, so a dangling link counts as existing.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Follows one root through its life: install, a refused second install, uninstall, and an install
// started from the installed copy. Later steps depend on what earlier ones left behind.
TEST(relayInstall, copiesTheProgramWritesTheUnitAndStartsIt) {
  systemctlStandIn sc;
  installRoot r;
  ASSERT_FALSE(relayInstall(true, r.env()));
  EXPECT_EQ(r.out,
            "Installed and started the service vantoric-relay.service "
            "(/usr/local/lib/vantoric/vantoric); its state is in /var/lib/vantoric-relay.\n"
            "It does not update itself.\n");
  // The order matters: systemd has to reload before it can enable a unit file that was just
  // written.
  EXPECT_EQ(sc.calls(), "daemon-reload\nenable --now vantoric-relay.service\n");
  EXPECT_EQ(readFile(r.exe), readFile(VANTORIC_BIN));
  struct stat st {};
  stat(r.exe.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The link is relative, so it also holds below a temporary root: from usr/local/bin it leads to
  // usr/local/lib/vantoric/vantoric.
  EXPECT_EQ(std::filesystem::read_symlink(r.root.file("usr/local/bin/vantoric")),
            "../lib/vantoric/vantoric");
  std::string unit = readFile(r.unit);
  // The newlines on both sides make this match a whole line, so a missing or an extra flag would
  // fail it.
  EXPECT_NE(unit.find("\nExecStart=/usr/local/lib/vantoric/vantoric relay --no-update\n"),
            std::string::npos);
  EXPECT_NE(unit.find("\nReadWritePaths=/usr/local/lib/vantoric\n"), std::string::npos);
  EXPECT_NE(unit.find("\nStateDirectory=vantoric-relay\n"), std::string::npos);
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);

  // Installed already: nothing is touched, systemctl is not asked.
  r.out.clear();
  EXPECT_EQ(relayInstall(false, r.env()).Text(),
            "the service vantoric-relay.service is already installed; run `vantoric relay "
            "uninstall` first");
  EXPECT_EQ(readFile(r.unit), unit);
  EXPECT_EQ(sc.calls(), "daemon-reload\nenable --now vantoric-relay.service\n");

  ASSERT_FALSE(relayUninstall(r.env()));
  // The output was cleared before the refused install, so this also shows that the refusal printed
  // nothing; its text is in the returned error.
  EXPECT_EQ(r.out,
            "Stopped and removed the service vantoric-relay.service. Its state is kept in "
            "/var/lib/vantoric-relay.\n");
  // Uninstalling takes away the unit but leaves the program, which the last part of this test uses
  // as its source.
  EXPECT_FALSE(exists(r.unit));
  EXPECT_TRUE(exists(r.exe));
  EXPECT_EQ(sc.calls(),
            "daemon-reload\nenable --now vantoric-relay.service\n"
            "disable --now vantoric-relay.service\ndaemon-reload\n");
  EXPECT_EQ(relayUninstall(r.env()).Text(), "the service vantoric-relay.service is not installed");

  // Installing again from the installed copy leaves the copy alone.
  auto env = r.env();
  // Source and destination are now the same file.
  env.executable = r.exe;
  struct stat before {
  }, after{};
  stat(r.exe.c_str(), &before);
  ASSERT_FALSE(relayInstall(false, env));
  stat(r.exe.c_str(), &after);
  // A copy put in place by a rename would have a new inode, so equal numbers mean the file was not
  // replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Without the flag the line ends right after "relay".
  EXPECT_NE(readFile(r.unit).find("\nExecStart=/usr/local/lib/vantoric/vantoric relay\n"),
            std::string::npos);
}

TEST(relayInstall, refusesWithoutRootAndUndoesTheUnitWhenSystemdFails) {
  systemctlStandIn sc;
  installRoot r;
  EXPECT_EQ(relayInstall(false, r.env(1000)).Text(),
            "installing a service needs root: run this with sudo");
  EXPECT_EQ(relayUninstall(r.env(1000)).Text(),
            "removing a service needs root: run this with sudo");
  // The refusal comes before any folder is made.
  EXPECT_TRUE(std::filesystem::is_empty(r.root.path()));
  EXPECT_EQ(sc.calls(), "");

  // Lets daemon-reload pass and the step after it fail, when the unit file is already written.
  writeFile(sc.dir.file("FAIL"), "enable");
  // The error joins the command, its exit status and what it wrote to standard error.
  EXPECT_EQ(relayInstall(false, r.env()).Text(),
            "systemctl enable --now vantoric-relay.service: exit status 1 (Failed to enable "
            "unit)");
  EXPECT_FALSE(exists(r.unit));
  EXPECT_TRUE(exists(r.exe));  // the copied program stays
  // The second reload follows the removal of the unit, so that systemd forgets it again.
  EXPECT_EQ(sc.calls(), "daemon-reload\nenable --now vantoric-relay.service\ndaemon-reload\n");

  // A unit that cannot be stopped is kept, so that it can still be managed.
  std::filesystem::remove(sc.dir.file("FAIL"));
  // Succeeds because the failed attempt took its unit back; otherwise it would be refused as
  // already installed. The program left behind is no hindrance.
  ASSERT_FALSE(relayInstall(false, r.env()));
  writeFile(sc.dir.file("FAIL"), "disable");
  EXPECT_EQ(relayUninstall(r.env()).Text(),
            "systemctl disable --now vantoric-relay.service: exit status 1 (Failed to disable "
            "unit)");
  EXPECT_TRUE(exists(r.unit));
}

// Everything under dir, links not followed: path, type, mode and owner.
std::set<std::string> tree(const std::string& dir) {
  // A set, because directory order is not fixed. st_mode holds the type as well as the
  // permissions, so a root-owned folder with mode 0755 ends in "40755 0". File contents are not
  // compared.
  std::set<std::string> t;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    t.insert(base::Sprintf("%s %o %d", e.path().string(), int(st.st_mode), int(st.st_uid)));
  }
  return t;
}

// The root service runs the installed program and its update replaces files beside it: install
// refuses a link on the way there or to the unit, and a folder that someone but root could
// change, before it touches anything.
TEST(relayInstall, refusesLinksAndFoldersNotRootsAlone) {
  // The cases use chown, and the folders they create must belong to root for the other checks to
  // be reached.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to another user";
  namespace fs = std::filesystem;
  // Ends the messages about owner and mode only; those about links and about a file in place of
  // the folder stop without it.
  const std::string fix = "; make it root's with mode 0755, or remove it, and install again";
  struct {
    std::string name;
    std::function<void(const TempDir&)> make;
    std::string err;  // %s: the root
  } cases[] = {
      {"the program folder is a link",
       [](const TempDir& r) {
         fs::create_directories(r.file("elsewhere"));
         fs::create_directories(r.file("usr/local/lib"));
         fs::create_directory_symlink(r.file("elsewhere"), r.file("usr/local/lib/vantoric"));
       },
       "refusing to install: %s/usr/local/lib/vantoric is a symbolic link"},
      {"a folder above it is a link",
       [](const TempDir& r) {
         fs::create_directories(r.file("elsewhere/lib/vantoric"));
         fs::create_directories(r.file("usr"));
         // The relative target leads from usr to elsewhere at the root, where lib/vantoric exists.
         // The whole path therefore resolves, and only a check of each folder on the way finds the
         // link.
         fs::create_directory_symlink("../elsewhere", r.file("usr/local"));
       },
       "refusing to install: %s/usr/local is a symbolic link"},
      {"the program is a link to the running one",
       [](const TempDir& r) {
         fs::create_directories(r.file("usr/local/lib/vantoric"));
         // Leads to the very program being installed, so its contents would be right; being a link
         // is reason enough to refuse.
         fs::create_symlink(VANTORIC_BIN, r.file("usr/local/lib/vantoric/vantoric"));
       },
       "refusing to install: %s/usr/local/lib/vantoric/vantoric is a symbolic link"},
      {"the unit folder is a link",
       [](const TempDir& r) {
         fs::create_directories(r.file("elsewhere"));
         fs::create_directories(r.file("etc/systemd"));
         fs::create_directory_symlink(r.file("elsewhere"), r.file("etc/systemd/system"));
       },
       "refusing to install: %s/etc/systemd/system is a symbolic link"},
      {"the program folder can be written by anyone",
       [](const TempDir& r) {
         fs::create_directories(r.file("usr/local/lib/vantoric"));
         // Set separately, because the mode of a newly made folder is cut down by the umask.
         chmod(r.file("usr/local/lib/vantoric").c_str(), 0777);
       },
       "refusing to install: %s/usr/local/lib/vantoric can be written by its group or others "
       "(mode 0777)" +
           fix},
      {"the program folder can be written by its group",
       [](const TempDir& r) {
         fs::create_directories(r.file("usr/local/lib/vantoric"));
         // Only the group may write here in addition to the owner, which must be enough for a
         // refusal.
         chmod(r.file("usr/local/lib/vantoric").c_str(), 0775);
       },
       "refusing to install: %s/usr/local/lib/vantoric can be written by its group or others "
       "(mode 0775)" +
           fix},
      {"the program folder is another user's",
       [](const TempDir& r) {
         fs::create_directories(r.file("usr/local/lib/vantoric"));
         // The number needs no account behind it. A failing ASSERT here leaves only the lambda,
         // not the test.
         ASSERT_EQ(chown(r.file("usr/local/lib/vantoric").c_str(), 4242, 4242), 0);
       },
       "refusing to install: %s/usr/local/lib/vantoric belongs to user 4242, not root" + fix},
      {"a folder above it is another user's",
       [](const TempDir& r) {
         fs::create_directories(r.file("usr/local/lib/vantoric"));
         // The program folder itself stays root's, but the owner of its parent could rename it and
         // put another in its place, so the parent is refused.
         ASSERT_EQ(chown(r.file("usr/local/lib").c_str(), 4242, 4242), 0);
       },
       "refusing to install: %s/usr/local/lib belongs to user 4242, not root" + fix},
      {"the unit folder is another user's",
       [](const TempDir& r) {
         fs::create_directories(r.file("etc/systemd/system"));
         ASSERT_EQ(chown(r.file("etc/systemd/system").c_str(), 4242, 4242), 0);
       },
       "refusing to install: %s/etc/systemd/system belongs to user 4242, not root" + fix},
      {"the program folder is a file",
       [](const TempDir& r) {
         fs::create_directories(r.file("usr/local/lib"));
         writeFile(r.file("usr/local/lib/vantoric"), "");
       },
       "refusing to install: %s/usr/local/lib/vantoric is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemctlStandIn sc;
    installRoot r;
    c.make(r.root);
    // Taken after the case has set up its folders, so that a difference can only come from the
    // install.
    auto before = tree(r.root.path());
    EXPECT_EQ(relayInstall(false, r.env()).Text(), base::Sprintf(c.err, r.root.path()));
    // Type, mode and owner must be unchanged too: a refused install neither adds anything nor
    // repairs the folder it complains about.
    EXPECT_EQ(tree(r.root.path()), before);
    EXPECT_EQ(sc.calls(), "");
    EXPECT_EQ(r.out, "");
  }

  // The root itself is the caller's to choose: a link, and writable by anyone.
  systemctlStandIn sc;
  installRoot r;
  TempDir links;
  ASSERT_EQ(chmod(r.root.path().c_str(), 0777), 0);
  fs::create_directory_symlink(r.root.path(), links.file("root"));
  auto env = r.env();
  // The root is now a link with a slash after it. The files must arrive in the directory behind
  // it, which is where r.exe looks.
  env.root = links.file("root") + "/";
  ASSERT_FALSE(relayInstall(false, env));
  EXPECT_EQ(readFile(r.exe), readFile(VANTORIC_BIN));
}

// systemd's own checks of the unit install writes, inside the temporary root.
TEST(relayInstall, theUnitVerifiesAndIsHardened) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "needs systemd-analyze";
  systemctlStandIn sc;
  installRoot r;
  ASSERT_FALSE(relayInstall(false, r.env()));
  // verify follows the unit's dependencies, which live with systemd's own units.
  std::filesystem::create_directories(r.root.file("usr/lib/systemd"));
  // Copied with -a, which keeps the links among systemd's units as links.
  ASSERT_EQ(
      testing::runProgram({"cp", "-a", "/usr/lib/systemd/system", r.root.file("usr/lib/systemd/")})
          .code,
      0);
  auto v = testing::runProgram({"systemd-analyze", "verify", "--root=" + r.root.path(),
                                "/etc/systemd/system/vantoric-relay.service"});
  EXPECT_EQ(v.code, 0) << v.out << v.err;
  // verify can print warnings and still exit with 0, so its error output must be empty as well.
  EXPECT_EQ(v.err, "");
  // Offline mode rates the unit file under the given root instead of asking a running systemd.
  auto s = testing::runProgram({"systemd-analyze", "security", "--offline=true",
                                "--root=" + r.root.path(),
                                "/etc/systemd/system/vantoric-relay.service"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s.out, m,
                                std::regex("Overall exposure level for "
                                           "vantoric-relay.service: ([0-9.]+)")))
      << s.out << s.err;
  // A lower number means less exposure: 2.9 would pass and 3.1 would fail. Loosening the unit's
  // restrictions can therefore break this test.
  EXPECT_LE(std::stod(m[1]), 3.0) << s.out;
}

TEST(copyExecutable, replacesInOneStepAndLeavesNothingOnFailure) {
  TempDir d;
  writeFile(d.file("src"), "new program");
  writeFile(d.file("dst"), "old program");
  ASSERT_FALSE(copyExecutable(d.file("src"), d.file("dst")));
  EXPECT_EQ(readFile(d.file("dst")), "new program");
  // The parent folders sub/dir do not exist yet; the copy has to make them.
  ASSERT_FALSE(copyExecutable(d.file("src"), d.file("sub/dir/dst")));
  EXPECT_EQ(readFile(d.file("sub/dir/dst")), "new program");

  // The rename cannot replace a directory: the destination stays, no temporary file stays.
  std::filesystem::create_directories(d.file("busy/dst/inside"));
  EXPECT_TRUE(copyExecutable(d.file("src"), d.file("busy/dst")));
  EXPECT_TRUE(std::filesystem::is_directory(d.file("busy/dst/inside")));
  // Counts the entries of busy: dst alone gives 1, and a temporary file left beside it would give
  // 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.file("busy")),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_TRUE(copyExecutable(d.file("missing"), d.file("x")));
}

// systemd's side of the notify socket: a datagram socket the test reads.
struct notifySocket {
  // Members are initialised in the order they are declared, and path needs d.
  TempDir d;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string path = d.file("notify");
  notifySocket() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; with the address zeroed above, the path
    // always ends in a null byte.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // The socket must be bound before the program starts, or its first message would have nowhere
    // to go.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{30, 0};  // a hang guard only
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Set in this process so that a program started later inherits it; the destructor takes it out
    // again for the tests that follow.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~notifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd);
  }
  // One datagram is one message, so each call returns exactly one notification, in the order sent.
  // A timeout or an error gives an empty string.
  std::string next() {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
};

// Runs the service with a fake relay, a fake daily update and a recording notify. Each case checks
// the returned error, the log lines, the notifications and whether the update job was started.
TEST(runRelayService, readyStoppingAndTheDailyUpdate) {
  struct {
    std::string name;
    std::vector<std::string> words;
    bool haveKeys, replaces, relayFails;
    std::string err;
    std::vector<std::string> lines, notes;
  } cases[] = {
      {"stopped by systemd",
       {"--no-update", "--every", "5s"},
       true,
       false,
       false,
       "",
       {},
       {"READY=1", "STOPPING=1"}},
      {"replaced by the update",
       {},
       true,
       true,
       false,
       "the binary was replaced",
       {"the binary was replaced: stopping with an error, so that the service manager starts "
        "the new one"},
       {"READY=1", "STOPPING=1"}},
      {"no update key",
       {},
       false,
       false,
       false,
       "",
       {"this build has no update key: it does not check for updates"},
       {"READY=1", "STOPPING=1"}},
      {"the relay fails",
       {},
       false,
       false,
       true,
       "cannot listen",
       {"this build has no update key: it does not check for updates", "stopped: cannot listen"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    std::mutex mu;
    std::vector<std::string> lines, notes, seenWords;
    int dailies = 0;
    serviceRun run;
    run.relay = [&](std::stop_token ctx, const std::vector<std::string>& words,
                    const std::function<void()>& ready) -> Error {
      {
        std::lock_guard<std::mutex> l(mu);
        seenWords = words;
      }
      // Fails before ready() is called, so neither READY=1 nor STOPPING=1 may be sent.
      if (c.relayFails) return Error::New("cannot listen");
      ready();
      // Systemd's stop comes once the relay serves, unless the update ends the service.
      if (!c.replaces) stop.request_stop();
      // Stands for serving: it ends as soon as ctx is stopped, and the 30 seconds only limit a
      // hang. In the update case nothing here asks for the stop, so the service must stop the
      // relay itself.
      base::SleepCtx(ctx, 30 * base::Second);
      return {};
    };
    run.haveKeys = c.haveKeys;
    // The "any" kind is needed because the wait below takes a stop token.
    std::condition_variable_any readyCv;
    run.daily = [&](std::stop_token ctx) {
      {
        std::unique_lock<std::mutex> l(mu);
        dailies++;
        // The update finds a new release only once the relay serves, as it would after hours.
        if (c.replaces) {
          // Waits for the first notification, READY=1. The condition is checked before sleeping,
          // so a notification sent earlier is not missed, and a stop of ctx ends the wait too.
          readyCv.wait(l, ctx, [&] { return !notes.empty(); });
          return true;
        }
      }
      base::SleepCtx(ctx, 30 * base::Second);
      return false;
    };
    // Records the message under the same lock the waiting update job uses, then wakes that job.
    run.notify = [&](const std::string& s) {
      std::lock_guard<std::mutex> l(mu);
      notes.push_back(s);
      readyCv.notify_all();
      return Error();
    };
    run.logf = base::LogFunc([&](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(l);
    });
    run.stop = stop.get_token();
    Error err = runRelayService(c.words, run);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(notes, c.notes);
    bool noUpdate = !c.words.empty() && c.words[0] == "--no-update";
    // The update job runs once when there is a key and no --no-update, and otherwise not at all.
    EXPECT_EQ(dailies, (!noUpdate && c.haveKeys) ? 1 : 0);
    if (noUpdate) {
      // The service takes its own flag out and hands the remaining words to the relay in their
      // order.
      EXPECT_EQ(seenWords, (std::vector<std::string>{"--every", "5s"}));
    }
  }
}

// The program under a stand-in for systemd: it says when it serves and when it stops, and a
// stop ends it with 0, so that Restart=on-failure leaves it stopped.
TEST(runRelayService, theProgramTalksToSystemd) {
  // Comes before the program is started, since the program gets the socket's path from its
  // environment.
  notifySocket ns;
  TempDir state;
  testing::RelayProcess::Options o;
  o.state = state.path();
  o.extra = {"--no-update"};
  auto [p, err] = testing::RelayProcess::Start(o);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ns.next(), "READY=1");
  EXPECT_EQ(p->Stop(), 0) << p->dump();
  EXPECT_EQ(ns.next(), "STOPPING=1");
  // With --no-update the note about a missing key is left out, whether or not this build has one.
  EXPECT_FALSE(p->has("no update key"));

  // The command line outside the service still refuses the service's flag.
  unsetenv("NOTIFY_SOCKET");
  // With no notify socket in its environment the program runs as an ordinary command.
  auto r = testing::runProgram({VANTORIC_BIN, "relay", "--no-update", "--state", state.path()});
  EXPECT_EQ(r.code, 2);
  // rfind from position 0 tests for a beginning, so further text after this line is allowed.
  EXPECT_EQ(r.err.rfind("vantoric: flag provided but not defined: -no-update\n", 0), 0u) << r.err;
}

TEST(relayInstall, theCommandLine) {
  systemctlStandIn sc;
  installRoot r;
  setenv(installRootEnv, r.root.path().c_str(), 1);
  struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"relay", "install", "--check"},
       2,
       "",
       "vantoric: usage: vantoric relay install [--no-update]\n"},
      {{"relay", "uninstall", "now"}, 2, "", "vantoric: usage: vantoric relay uninstall\n"},
      {{"relay", "install", "--no-update", "--no-update"},
       0,
       "Installed and started the service vantoric-relay.service "
       "(/usr/local/lib/vantoric/vantoric); its state is in /var/lib/vantoric-relay.\n"
       "It does not update itself.\n",
       ""},
      {{"relay", "uninstall"},
       0,
       "Stopped and removed the service vantoric-relay.service. Its state is kept in "
       "/var/lib/vantoric-relay.\n",
       ""},
  };
  // The cases share one root and run in order: the uninstall finds a service only because the case
  // before it installed one. The two with wrong arguments end with 2 and print nothing on standard
  // output.
  for (const auto& c : cases) {
    std::vector<std::string> argv{VANTORIC_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto res = testing::runProgram(argv);
    EXPECT_EQ(res.code, c.code);
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err, c.err);
  }
  unsetenv(installRootEnv);
  // Checked after the uninstall: the program was copied into the temporary root and stays there.
  EXPECT_EQ(readFile(r.exe), readFile(VANTORIC_BIN));
}

}  // namespace
}  // namespace vantoric
