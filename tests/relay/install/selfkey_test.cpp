// selfkey_test.cpp: tests of relay/install/selfkey.h.
#include "relay/install/selfkey.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/sshd.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Tests how the relay's public key gets into a user's authorized_keys: finding a key that is
// already there, asking on a terminal, and writing the file. The offer tests mostly run on a
// harness whose environment is made of fakes, so the answer comes through a pipe and writes are
// recorded instead of done. The write tests need a real system user and are skipped when it could
// not be made. They share this one key line, whose last word is a comment that matching ignores.
const std::string relayLine =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHx0cmVsYXlrZXlyZWxheWtleXJlbGF5a2V5cmVsYXk relay@box";

TEST(SelfKey, KeyAuthorized) {
  // The middle word of relayLine written out again; the two must stay equal or the matching cases
  // fail.
  const std::string blob = "AAAAC3NzaC1lZDI1NTE5AAAAIHx0cmVsYXlrZXlyZWxheWtleXJlbGF5a2V5cmVsYXk";
  struct tc {
    std::string content, line;
    bool want;
  };
  // The first three match in spite of leading options, another comment, indentation and CRLF line
  // ends. The others must not: a line commented out, a blob one character longer, the right blob
  // under another key type, an empty file, and a searched line that is only a type word and so has
  // no blob to compare.
  const tc cases[] = {
      {"ssh-ed25519 " + blob + " relay@box\n", relayLine, true},
      {"no-pty,from=\"10.0.0.0/8\" ssh-ed25519 " + blob + " another comment", relayLine, true},
      {"ssh-rsa AAAAB3Nza x\r\n  ssh-ed25519 " + blob + "\r\n", relayLine, true},
      {"# ssh-ed25519 " + blob + "\n", relayLine, false},
      {"ssh-ed25519 " + blob + "X relay@box\n", relayLine, false},
      {"ssh-rsa " + blob + "\n", relayLine, false},
      {"", relayLine, false},
      {"ssh-ed25519 " + blob + "\n", "ssh-ed25519", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyAuthorized(c.content, c.line), c.want) << c.content;
}

// An offer environment that would ask: root through sudo on a terminal, with a pipe for
// standard input and write recorded.
struct offerHarness {
  // Sets up the one environment in which the offer asks; a test then changes a single field. The
  // lambdas capture this, so a harness must stay where it was built.
  offerHarness() {
    // Close-on-exec keeps the write end out of programs started meanwhile; a copy held there would
    // keep the end of input from arriving.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    env.goos = "linux";
    env.euid = 0;
    env.sudoUser = "ann";
    // Knows ann alone and gives the temporary directory as her home, so the offer looks for .ssh
    // in there.
    env.lookup = [this](const std::string& name) -> base::Result<selfUser> {
      if (name != "ann") return {{}, base::Error::New("unknown")};
      return {{"ann", dir.path()}, {}};
    };
    env.stdinFD = in[0];
    env.interactive = true;
    env.flush = [this] { flushed++; };
    // Reads writeErr at the time of the call, so a test may set it after the harness is built.
    env.write = [this](const std::string& name, const std::string& home, const std::string& line) {
      written.push_back(name + "|" + home + "|" + line);
      return writeErr;
    };
  }
  ~offerHarness() {
    close(in[0]);
    // Still open only when a test calls env.offer itself and not through offer().
    if (in[1] >= 0) close(in[1]);
  }

  // Offers with answer already typed (and standard input closed after it).
  std::string offer(const std::string& answer, std::stop_token ctx = {}) {
    // Written before anyone reads: a few bytes fit in the pipe's buffer, so this does not block.
    if (!answer.empty()) {
      EXPECT_EQ(::write(in[1], answer.data(), answer.size()), ssize_t(answer.size()));
    }
    // Closing gives the end of input, without which an empty answer would wait for ever. The -1
    // keeps the destructor from closing the number a second time. A harness is therefore good for
    // one offer.
    close(in[1]);
    in[1] = -1;
    std::string out;
    env.offer(
        ctx, [&](std::string_view s) { out += s; }, relayLine);
    return out;
  }

  TempDir dir;
  int in[2] = {-1, -1};
  selfKeyEnv env;
  int flushed = 0;
  std::vector<std::string> written;
  base::Error writeErr;
};

// Each case takes away one condition. The offer must then print nothing and write nothing,
// although a "y" is already waiting in the pipe.
TEST(SelfKey, OfferAppliesOnlyToSudoFromATerminal) {
  struct tc {
    const char* name;
    std::function<void(selfKeyEnv&)> change;
  };
  const tc cases[] = {
      {"windows", [](selfKeyEnv& e) { e.goos = "windows"; }},
      {"not root", [](selfKeyEnv& e) { e.euid = 1000; }},
      {"root without SUDO_USER", [](selfKeyEnv& e) { e.sudoUser = ""; }},
      {"SUDO_USER root", [](selfKeyEnv& e) { e.sudoUser = "root"; }},
      {"not a terminal", [](selfKeyEnv& e) { e.interactive = false; }},
      {"no standard input", [](selfKeyEnv& e) { e.stdinFD = -1; }},
      {"no writer", [](selfKeyEnv& e) { e.write = nullptr; }},
      {"unknown user", [](selfKeyEnv& e) { e.sudoUser = "bob"; }},
      {"no home",
       [](selfKeyEnv& e) {
         // The user is found but has an empty home, which leaves no place for the file.
         e.lookup = [](const std::string&) { return base::Result<selfUser>{{"ann", ""}, {}}; };
       }},
  };
  for (const auto& c : cases) {
    offerHarness h;
    c.change(h.env);
    EXPECT_FALSE(h.env.who().ok) << c.name;
    EXPECT_EQ(h.offer("y\n"), "") << c.name;
    EXPECT_TRUE(h.written.empty()) << c.name;
  }
  // The unchanged harness is accepted, which shows that each refusal above came from its one
  // change.
  offerHarness h;
  auto w = h.env.who();
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.name, "ann");
  EXPECT_EQ(w.home, h.dir.path());
}

TEST(SelfKey, OfferAnswers) {
  const std::string question_end = ". [y/N] ";
  struct tc {
    std::string answer;
    base::Error writeErr;
    bool wantWrite;
    std::string wantTail;  // after the question; {path} and {ssh} stand for the paths
  };
  // Surrounding spaces and capitals are accepted, but "yep" is not taken for a yes, and neither is
  // the end of input. The wrapped errKeysSymlink must be recognised through its wrapping. An error
  // with no message of its own, such as "disk full", gets the general sentence and its text is not
  // shown.
  const tc cases[] = {
      {"y\n", {}, true, "Added the relay's key to {path}.\n"},
      {"  YES \n", {}, true, "Added the relay's key to {path}.\n"},
      {"n\n",
       {},
       false,
       "Not added. To add it later, put the line \"sudo vantoric relay key\" prints in {path}.\n"},
      {"yep\n",
       {},
       false,
       "Not added. To add it later, put the line \"sudo vantoric relay key\" prints in {path}.\n"},
      {"",
       {},
       false,
       "Not added. To add it later, put the line \"sudo vantoric relay key\" prints in {path}.\n"},
      {"y\n", errSSHNotDir, true,
       "Not added: {ssh} is not a directory. Put the line \"sudo vantoric relay key\" prints "
       "there yourself.\n"},
      {"y\n", base::Errorf("open: %w", errKeysSymlink), true,
       "Not added: {path} is a symbolic link. Put the line \"sudo vantoric relay key\" prints "
       "there yourself.\n"},
      {"y\n", errKeysNotRegular, true,
       "Not added: {path} is not a regular file. Put the line \"sudo vantoric relay key\" prints "
       "there yourself.\n"},
      {"y\n", base::Error::New("disk full"), true,
       "Not added: the file could not be written. Put the line \"sudo vantoric relay key\" "
       "prints there yourself.\n"},
  };
  for (const auto& c : cases) {
    offerHarness h;
    h.writeErr = c.writeErr;
    std::string ssh = h.dir.path() + "/.ssh", path = ssh + "/authorized_keys";
    std::string want = c.wantTail;
    // Fills in the paths; replacing the first match is enough because a tail holds a placeholder
    // at most once. The "could not be written" tail holds none, hence the npos check.
    for (auto [from, to] : {std::pair<std::string, std::string>{"{path}", path}, {"{ssh}", ssh}})
      if (size_t p = want.find(from); p != std::string::npos) want.replace(p, from.size(), to);

    std::string out = h.offer(c.answer);
    // Compares the whole output, so nothing may be printed besides the question and its one
    // result.
    EXPECT_EQ(out,
              "Let the relay sign in to this machine as ann, to watch it and put your phones' "
              "keys here? This adds its key to " +
                  path + question_end + want)
        << c.answer;
    EXPECT_EQ(h.flushed, 1);
    // A failing write is still tried exactly once, with the user, home and line passed on
    // unchanged.
    if (c.wantWrite) {
      EXPECT_EQ(h.written, std::vector<std::string>{"ann|" + h.dir.path() + "|" + relayLine});
    } else {
      EXPECT_TRUE(h.written.empty()) << c.answer;
    }
  }
}

TEST(SelfKey, OfferSilentWhenKeyPresent) {
  offerHarness h;
  std::filesystem::create_directory(h.dir.file(".ssh"));
  // Cuts relayLine at its last space and adds options and another comment, so a plain text
  // comparison would miss the key; only type and blob still agree.
  writeFile(h.dir.file(".ssh/authorized_keys"),
            "command=\"x\" " + relayLine.substr(0, relayLine.rfind(' ')) + " old comment\n");
  EXPECT_EQ(h.offer("y\n"), "");
  EXPECT_EQ(h.flushed, 0);

  // Behind a link the file does not count as holding the key: the question is asked.
  offerHarness l;
  std::filesystem::create_directory(l.dir.file(".ssh"));
  // The target really holds the key, so a question here proves that the link was not followed.
  std::filesystem::create_symlink(h.dir.file(".ssh/authorized_keys"),
                                  l.dir.file(".ssh/authorized_keys"));
  EXPECT_NE(l.offer("n\n"), "");
}

TEST(SelfKey, OfferCancelledWhileAsking) {
  offerHarness h;
  std::stop_source stop;
  // Nothing is typed and standard input stays open: only the cancel ends the wait.
  std::string out;
  // Replaces the counting flush: the stop is requested from inside the offer, not before it
  // starts.
  h.env.flush = [&] { stop.request_stop(); };
  h.env.offer(
      stop.get_token(), [&](std::string_view s) { out += s; }, relayLine);
  // After a cancel a newline follows the question, so that the note starts on its own line; after
  // a typed answer or the end of input there is none.
  EXPECT_NE(out.find("[y/N] \nNot added. To add it later"), std::string::npos) << out;
  EXPECT_TRUE(h.written.empty());
}

// ---- writeSelfKey with a real user ----

// Tests run in parallel processes: each process has a user of its own.
const std::string keyUserName = "vtselfkey" + std::to_string(getpid() % 100000);

// A real system user with its home below a temporary directory. When user->error() is not empty
// the user is not usable and the test must skip.
struct keyUser {
  keyUser() {
    // Lets the test user, who does not own this directory, pass through it to its home.
    chmod(dir.path().c_str(), 0755);
    user = std::make_unique<testing::TestUser>(keyUserName, dir.path() + "/home");
  }
  std::string home() const { return user->home(); }
  std::string ssh() const { return home() + "/.ssh"; }
  std::string keys() const { return ssh() + "/authorized_keys"; }

  // Declared before user, so it is destroyed after it and the home's parent outlives the user.
  TempDir dir;
  std::unique_ptr<testing::TestUser> user;
};

// Uses lstat, so a link is seen as itself and not as its target; ok is false when nothing is
// there.
struct statOf {
  explicit statOf(const std::string& p) { ok = ::lstat(p.c_str(), &st) == 0; }
  struct stat st {};
  bool ok = false;
};

TEST(SelfKey, WriteCreatesWithOwnerAndModes) {
  keyUser u;
  if (!u.user->error().empty()) GTEST_SKIP() << u.user->error();
  // Makes sure that writeSelfKey has to create both the folder and the file.
  std::filesystem::remove_all(u.ssh());
  ASSERT_FALSE(writeSelfKey(keyUserName, u.home(), relayLine));
  statOf d(u.ssh()), f(u.keys());
  ASSERT_TRUE(d.ok && f.ok);
  EXPECT_TRUE(S_ISDIR(d.st.st_mode));
  // The mask includes the setuid, setgid and sticky bits, so none of these may be set either.
  EXPECT_EQ(d.st.st_mode & 07777, 0700u);
  EXPECT_EQ(d.st.st_uid, u.user->uid());
  EXPECT_TRUE(S_ISREG(f.st.st_mode));
  EXPECT_EQ(f.st.st_mode & 07777, 0600u);
  EXPECT_EQ(f.st.st_uid, u.user->uid());
  EXPECT_EQ(readFile(u.keys()), relayLine + "\n");

  // An existing file keeps its mode and owner and gets the line on a line of its own.
  writeFile(u.keys(), "ssh-rsa AAAAB3 me");
  // Differs from the 0600 of a new file, so a mode that was reset would show.
  chmod(u.keys().c_str(), 0644);
  ASSERT_FALSE(writeSelfKey(keyUserName, u.home(), relayLine));
  EXPECT_EQ(readFile(u.keys()), "ssh-rsa AAAAB3 me\n" + relayLine + "\n");
  EXPECT_EQ(statOf(u.keys()).st.st_mode & 07777, 0644u);

  // Through the offer, with the system's own user lookup; a second offer stays silent.
  std::filesystem::remove(u.keys());
  // Puts the system's lookup and the real writer in place of the fakes; the terminal, root and the
  // pipe remain pretended.
  auto viaSystem = [](offerHarness& h) {
    h.env.sudoUser = keyUserName;
    h.env.lookup = newSelfKeyEnv().lookup;
    h.env.write = writeSelfKey;
  };
  // Two harnesses, because an offer uses up its pipe.
  offerHarness first, second;
  viaSystem(first);
  viaSystem(second);
  EXPECT_EQ(first.offer("y\n"),
            "Let the relay sign in to this machine as " + keyUserName +
                ", to watch it and put your phones' keys here? This adds its key to " +
                u.keys() +
                ". [y/N] Added the relay's "
                "key to " +
                u.keys() + ".\n");
  EXPECT_EQ(statOf(u.keys()).st.st_uid, u.user->uid());
  EXPECT_EQ(second.offer("y\n"), "");
  EXPECT_EQ(readFile(u.keys()), relayLine + "\n");
}

// Whatever stands in the way must be refused with its own error, and nothing behind a link may
// change.
TEST(SelfKey, WriteRefusesLinksAndOddFiles) {
  keyUser u;
  if (!u.user->error().empty()) GTEST_SKIP() << u.user->error();
  TempDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  writeFile(victim, "untouched\n");
  std::filesystem::create_directory(elsewhere.file("dir"));

  struct tc {
    const char* name;
    std::function<void()> setup;
    base::Error want;
  };
  // The dangling link must be reported as a link even though following it finds nothing. The last
  // two cases replace .ssh itself, so they first remove the folder the loop made.
  const tc cases[] = {
      {"authorized_keys links elsewhere",
       [&] { std::filesystem::create_symlink(victim, u.keys()); }, errKeysSymlink},
      {"authorized_keys is a dangling link",
       [&] { std::filesystem::create_symlink(elsewhere.file("none"), u.keys()); }, errKeysSymlink},
      {"authorized_keys is a directory", [&] { std::filesystem::create_directory(u.keys()); },
       errKeysNotRegular},
      {"authorized_keys is a FIFO", [&] { ASSERT_EQ(mkfifo(u.keys().c_str(), 0600), 0); },
       errKeysNotRegular},
      {".ssh is a file",
       [&] {
         std::filesystem::remove_all(u.ssh());
         writeFile(u.ssh(), "");
       },
       errSSHNotDir},
      {".ssh links to another directory",
       [&] {
         std::filesystem::remove_all(u.ssh());
         std::filesystem::create_directory_symlink(elsewhere.file("dir"), u.ssh());
       },
       errSSHNotDir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(u.ssh());
    std::filesystem::create_directory(u.ssh());
    c.setup();
    base::Error err = writeSelfKey(keyUserName, u.home(), relayLine);
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    EXPECT_EQ(readFile(victim), "untouched\n");
    // The directory behind the .ssh link must stay empty: a key written through the link would
    // show here.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.file("dir")));
    // Removes a link itself and not its target, so victim and dir are still there for the next
    // case.
    std::filesystem::remove_all(u.ssh());
  }
  EXPECT_TRUE(writeSelfKey("vtnosuchuser", u.home(), relayLine));
}

}  // namespace
}  // namespace vantoric
