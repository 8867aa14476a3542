// store_test.cpp: tests of relay/store/store.h.
#include "relay/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cli/relay_records_command.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vantoric {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

getenvFunc envFrom(std::map<std::string, std::string> m) {
  return [m](const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(relayStateDir, firstMatchWins) {
  auto home = [] { return base::Result<std::string>{"/home/ann", {}}; };
  auto noHome = [] { return base::Result<std::string>{{}, base::Error::New("no home")}; };
  struct {
    std::string state;
    std::map<std::string, std::string> env;
    int euid;
    bool hasHome;
    std::string want, err;
  } cases[] = {
      {"/x", {{"STATE_DIRECTORY", "/s"}}, 1000, true, "/x", ""},
      {"", {{"STATE_DIRECTORY", "/s1:/s2"}}, 1000, true, "/s1", ""},
      {"", {{"STATE_DIRECTORY", "/s"}}, 0, true, "/s", ""},
      {"", {{"XDG_STATE_HOME", "/xdg"}}, 1000, true, "/xdg/vantoric/relay", ""},
      {"", {{"XDG_STATE_HOME", "rel/xdg"}}, 1000, true, "/home/ann/.local/state/vantoric/relay", ""},
      {"", {}, 1000, true, "/home/ann/.local/state/vantoric/relay", ""},
      {"", {}, 1000, false, "", "cannot work out a state directory; use --state"},
      {"", {{"XDG_STATE_HOME", "/xdg"}}, 0, true, "/var/lib/vantoric-relay", ""},
  };
  for (const auto& c : cases) {
    auto [dir, err] = relayStateDir(c.state, envFrom(c.env), c.euid,
                                    c.hasHome ? std::function(home) : std::function(noHome));
    EXPECT_EQ(dir, c.want);
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(windowsStateDir, isProgramDataJoinedWithVantoricRelay) {
  struct {
    std::map<std::string, std::string> env;
    std::string want, err;
  } cases[] = {
      {{{"ProgramData", "C:\\ProgramData"}}, "C:\\ProgramData\\vantoric\\relay", ""},
      {{{"ProgramData", "D:\\Data\\"}}, "D:\\Data\\vantoric\\relay", ""},
      {{{"ProgramData", ""}}, "",
       "cannot work out a state directory: %ProgramData% is not set; use --state"},
      {{}, "", "cannot work out a state directory: %ProgramData% is not set; use --state"},
  };
  for (const auto& c : cases) {
    auto [dir, err] = windowsStateDir(envFrom(c.env));
    EXPECT_EQ(dir, c.want);
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(serviceStateRefusal, refusesOnlyAnUnprivilegedUserBesideTheService) {
  auto exists = [](const std::string& p) { return p == "/var/lib/vantoric-relay"; };
  auto absent = [](const std::string&) { return false; };
  EXPECT_EQ(serviceStateRefusal("pair", "", envFrom({}), 1000, exists).Text(),
            "the relay service on this machine keeps its state in /var/lib/vantoric-relay, which "
            "this user cannot open, so this would work on another relay: run `sudo vantoric relay "
            "pair`, or give --state for a relay of your own");
  EXPECT_NE(serviceStateRefusal("", "", envFrom({}), 1000, exists).Text().find(
                "run `sudo vantoric relay`,"),
            std::string::npos);
  EXPECT_FALSE(serviceStateRefusal("pair", "/mine", envFrom({}), 1000, exists));
  EXPECT_FALSE(serviceStateRefusal("pair", "", envFrom({{"STATE_DIRECTORY", "/s"}}), 1000, exists));
  EXPECT_FALSE(serviceStateRefusal("pair", "", envFrom({}), 0, exists));
  EXPECT_FALSE(serviceStateRefusal("pair", "", envFrom({}), 1000, absent));
}

TEST(relayStore, keyFilesAreMadeOnceAndReadBackTheSame) {
  TempDir d;
  std::string dir = d.file("state/nested");
  relayStore st(dir, static_cast<int>(geteuid()));
  std::string out1, out2;
  ASSERT_FALSE(cmdRelayKey(st, [&](std::string_view s) { out1.append(s); }));
  ASSERT_FALSE(cmdRelayKey(st, [&](std::string_view s) { out2.append(s); }));
  EXPECT_EQ(out1, out2);

  struct stat sd {};
  ASSERT_EQ(stat(dir.c_str(), &sd), 0);
  EXPECT_EQ(sd.st_mode & 0777, 0700u);
  for (const char* f : {"identity.pem", "seal.pem", "ssh_ed25519", "ssh_ed25519.pub"}) {
    struct stat sf {};
    ASSERT_EQ(stat((dir + "/" + f).c_str(), &sf), 0) << f;
    EXPECT_EQ(sf.st_mode & 0777, 0600u) << f;
  }
  // Nothing else is left behind, no temporary files in particular.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    n++;
  }
  EXPECT_EQ(n, 4);

  std::string line = readFile(dir + "/ssh_ed25519.pub");
  std::string host = relayHostname();
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  EXPECT_EQ(line.rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(line.substr(line.rfind(' ') + 1), "vantoric-relay@" + host);
  auto [keys, err] = st.prepare();
  ASSERT_FALSE(err);
  EXPECT_EQ(out1, line + "\n\nRelay fingerprint: " + keys.id.Fingerprint() + "\n");
}

TEST(relayStore, opensshToolsAcceptTheSSHKey) {
  TempDir d;
  relayStore st(d.path(), static_cast<int>(geteuid()));
  auto [keys, err] = st.prepare();
  ASSERT_FALSE(err);
  auto priv = testing::runProgram({"ssh-keygen", "-l", "-f", d.file("ssh_ed25519")});
  auto pub = testing::runProgram({"ssh-keygen", "-l", "-f", d.file("ssh_ed25519.pub")});
  ASSERT_EQ(priv.code, 0) << priv.err;
  ASSERT_EQ(pub.code, 0) << pub.err;
  EXPECT_EQ(priv.out, pub.out);
  EXPECT_NE(priv.out.find("vantoric-relay@" + keys.host + " (ED25519)"), std::string::npos)
      << priv.out;
  // The public half derived by ssh-keygen matches the line we wrote.
  auto y = testing::runProgram({"ssh-keygen", "-y", "-f", d.file("ssh_ed25519")});
  ASSERT_EQ(y.code, 0) << y.err;
  EXPECT_EQ(y.out.substr(0, y.out.find(' ', 12)), keys.sshLine.substr(0, keys.sshLine.rfind(' ')));
}

TEST(relayStore, anEditedCommentIsHonouredAndABlankLineRewritten) {
  TempDir d;
  relayStore st(d.path(), static_cast<int>(geteuid()));
  auto [keys, err] = st.prepare();
  ASSERT_FALSE(err);
  std::string keyPart = keys.sshLine.substr(0, keys.sshLine.rfind(' '));
  writeFile(d.file("ssh_ed25519.pub"), "  " + keyPart + " my-laptop relay\n\n");
  auto [k2, err2] = st.prepare();
  ASSERT_FALSE(err2);
  EXPECT_EQ(k2.sshLine, keyPart + " my-laptop relay");
  writeFile(d.file("ssh_ed25519.pub"), " \n\t");
  auto [k3, err3] = st.prepare();
  ASSERT_FALSE(err3);
  EXPECT_EQ(k3.sshLine, keys.sshLine);
  EXPECT_EQ(readFile(d.file("ssh_ed25519.pub")), keys.sshLine + "\n");
}

TEST(relayStore, damagedKeyFilesStopTheStartAndAreKept) {
  struct {
    std::string file, content, err;
  } cases[] = {
      {"identity.pem", "garbage", "identity.pem: not a PEM file"},
      {"seal.pem", "garbage", "seal.pem: not a PEM file"},
      {"ssh_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
       "ssh_ed25519: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir d;
    relayStore st(d.path(), static_cast<int>(geteuid()));
    ASSERT_FALSE(st.prepare().err);
    writeFile(d.file(c.file), c.content);
    auto [keys, err] = st.prepare();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
    EXPECT_EQ(readFile(d.file(c.file)), c.content);
  }
}

TEST(relayStore, jsonFilesReadMissingAsEmptyAndNameTheBrokenOne) {
  TempDir d;
  relayStore st(d.path(), static_cast<int>(geteuid()));
  base::OJson v;
  auto [found, err] = st.readJSON("devices.json", v);
  EXPECT_FALSE(found);
  EXPECT_FALSE(err);
  base::OJson rec = {{"b", 1}, {"a", "x<y"}};
  ASSERT_FALSE(st.writeJSON("devices.json", rec));
  EXPECT_EQ(readFile(d.file("devices.json")), "{\n  \"b\": 1,\n  \"a\": \"x\\u003cy\"\n}\n");
  auto [found2, err2] = st.readJSON("devices.json", v);
  EXPECT_TRUE(found2);
  EXPECT_FALSE(err2);
  EXPECT_EQ(v, rec);
  writeFile(d.file("devices.json"), "{\"b\":");
  auto [found3, err3] = st.readJSON("devices.json", v);
  EXPECT_FALSE(found3);
  EXPECT_EQ(err3.Text().rfind("devices.json: ", 0), 0u) << err3.Text();
  EXPECT_EQ(readFile(d.file("devices.json")), "{\"b\":");
}

// A file of the bound is read (and then fails only as JSON); one byte more, a directory in a
// file's place, or a key file that is one, is refused before anything is read.
TEST(relayStore, onlyRegularFilesWithinTheBoundAreRead) {
  TempDir d;
  relayStore st(d.path(), static_cast<int>(geteuid()));
  ASSERT_FALSE(st.prepare().err);
  auto sparse = [](const std::string& path, int64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
  };
  base::OJson v;
  sparse(st.path("devices.json"), maxStateFile);
  EXPECT_EQ(st.loadDevices().err.Text().rfind("devices.json: ", 0), 0u);
  EXPECT_EQ(st.readJSON("devices.json", v).err.Text().rfind("devices.json: ", 0), 0u);
  sparse(st.path("devices.json"), maxStateFile + 1);
  EXPECT_EQ(st.loadDevices().err.Text(), st.path("devices.json") + " is larger than 64 MiB");
  EXPECT_EQ(st.readJSON("devices.json", v).err.Text(),
            st.path("devices.json") + " is larger than 64 MiB");
  sparse(st.path("identity.pem"), (1 << 20) + 1);
  EXPECT_EQ(st.prepare().err.Text(), st.path("identity.pem") + " is larger than 1 MiB");
  std::filesystem::remove(st.path("identity.pem"));
  ASSERT_FALSE(st.prepare().err);
  auto [unlock, lerr] = st.lock();
  ASSERT_FALSE(lerr);
  unlock();

  for (const char* file : {"devices.json", "state.lock", "seal.pem", "ssh_ed25519"}) {
    SCOPED_TRACE(file);
    std::string saved = d.file("saved");
    std::filesystem::rename(st.path(file), saved);
    std::filesystem::create_directory(st.path(file));
    std::string want = st.path(file) + " is not a regular file";
    if (std::string(file) == "devices.json") {
      EXPECT_EQ(st.loadDevices().err.Text(), want);
      EXPECT_EQ(st.readJSON(file, v).err.Text(), want);
    } else if (std::string(file) == "state.lock") {
      EXPECT_EQ(st.lock().err.Text(), want);
    } else {
      EXPECT_EQ(st.prepare().err.Text(), want);
    }
    std::filesystem::remove(st.path(file));
    std::filesystem::rename(saved, st.path(file));
  }
}

// Whoever owns the state directory may plant links in it; the program, perhaps run as the
// superuser, must neither create a file where a link points nor read through one.
TEST(relayStore, plantedLinksInTheStateDirectoryAreRefused) {
  std::string bin = testing::programPath();
  if (bin.empty()) GTEST_SKIP() << "this build does not know the program";
  struct {
    std::string file;
    std::vector<std::string> args;  // after "relay", before "--state DIR"
  } cases[] = {
      {"state.lock", {"remove", "aaaaaaaaaaaaaaaaaaaaaaaaaa"}},
      {"identity.pem", {"key"}},
      {"ssh_ed25519", {"key"}},
      {"devices.json", {"devices"}},
      {"admits.json", {"devices"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir d;
    std::string state = d.file("state"), elsewhere = d.file("elsewhere");
    // Real files of another relay as the link targets, so a followed link would work.
    relayStore other(elsewhere, static_cast<int>(geteuid()));
    ASSERT_FALSE(other.prepare().err);
    writeFile(other.path("devices.json"), "[]\n");
    writeFile(other.path("admits.json"), "[]\n");
    relayStore st(state, static_cast<int>(geteuid()));
    ASSERT_FALSE(st.prepare().err);
    std::string target = other.path(c.file);
    std::string before = std::filesystem::exists(target) ? readFile(target) : "";
    std::filesystem::remove(st.path(c.file));
    std::filesystem::create_symlink(target, st.path(c.file));

    std::vector<std::string> argv = {bin, "relay"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--state", state});
    auto r = testing::runProgram(argv);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(st.path(c.file) + " is a symbolic link, which is not followed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::filesystem::exists(target), !before.empty());
    if (!before.empty()) {
      EXPECT_EQ(readFile(target), before);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(st.path(c.file)));
  }
}

// The holder of the lock and a second process that waits for it write to one file in turn.
TEST(relayStore, aSecondProcessWaitsForTheLock) {
  TempDir d;
  relayStore st(d.path(), static_cast<int>(geteuid()));
  ASSERT_FALSE(st.prepare().err);
  auto [unlock, err] = st.lock();
  ASSERT_FALSE(err);
  std::string log = d.file("order");
  pid_t pid = fork();
  if (pid == 0) {
    relayStore other(d.path(), static_cast<int>(geteuid()));
    auto [u, e] = other.lock();
    if (e) _exit(1);
    std::ofstream(log, std::ios::app) << "child\n";
    u();
    _exit(0);
  }
  // Wait until the kernel lists the child as blocked on state.lock.
  struct stat sl {};
  ASSERT_EQ(stat(d.file("state.lock").c_str(), &sl), 0);
  std::string inode = ":" + std::to_string(sl.st_ino) + " ";
  bool ended = false;
  bool blocked = testing::waitFor([&] {
    std::string locks = readFile("/proc/locks");
    size_t pos = 0;
    while ((pos = locks.find("->", pos)) != std::string::npos) {
      size_t eol = locks.find('\n', pos);
      if (locks.substr(pos, eol - pos).find(inode) != std::string::npos) return true;
      pos = eol;
    }
    int status;
    ended = waitpid(pid, &status, WNOHANG) != 0;
    return ended;
  });
  ASSERT_FALSE(ended) << "the second process did not wait";
  ASSERT_TRUE(blocked) << "the second process is not listed as waiting for state.lock";
  std::ofstream(log, std::ios::app) << "parent\n";
  unlock();
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(log), "parent\nchild\n");
}

}  // namespace
}  // namespace vantoric
