// store_process_test.cpp: the real program with damaged state files: what it cannot read it neither
// writes over nor waits on, and it still stops on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/net.h"
#include "relay/store/store.h"
#include "support/phone.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::readFile;
using testing::RelayProcess;
using testing::TempDir;
using testing::writeFile;

// Hang guards only: a relay that works is done in well under a second.
constexpr base::Duration stopLimit = 60 * base::Second;

// A state directory with the relay's keys already made, as after a first run.
struct stateDir {
  TempDir d;
  std::string dir = d.file("state");
  relayStore st{dir, int(geteuid())};
  stateDir() { EXPECT_FALSE(st.prepare().err); }
  RelayProcess::Options opts() const {
    RelayProcess::Options o;
    o.state = dir;
    return o;
  }
};

// An unreadable file the relay can start without is moved aside whole, an older one aside
// replaced, and the relay runs; the next save writes a fresh file beside it.
TEST(StoreProcessTest, UnreadableFilesTheRelayStartsWithoutAreMovedAside) {
  if (testing::programPath().empty()) GTEST_SKIP() << "this build does not know the program";
  struct {
    std::string file, bytes, why;
    std::string olderAside;  // an earlier .bad file, when not empty
  } cases[] = {
      {"history.json", "{\"m1\": [{\"at\": 1798000000, \"up\": tr", "history.json: ", "older"},
      {"history.json", "{\"m1\": 5}\n", "history.json: m1: wrong type", ""},
      {"jetkvm.json", "[1, 2]\n", "jetkvm.json: wrong type", ""},
      {"phone_keys.json", "not json", "phone_keys.json: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.bytes);
    stateDir s;
    std::string path = s.st.path(c.file), aside = path + ".bad";
    writeFile(path, c.bytes);
    if (!c.olderAside.empty()) writeFile(aside, c.olderAside);

    auto [p, err] = RelayProcess::Start(s.opts());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_GE(p->waitFor(c.file + " is not readable, starting empty"), 0) << p->dump();
    EXPECT_GE(p->waitFor("the unreadable " + c.file + " is kept as " + aside + " (" + c.why), 0)
        << p->dump();
    EXPECT_EQ(p->Stop(stopLimit), 0) << p->dump();
    EXPECT_EQ(readFile(aside), c.bytes);
    if (c.file == "history.json") {
      EXPECT_EQ(readFile(path), "{}\n");
    }
  }
}

// When the file cannot be moved aside it stays as it was: the saves that would replace it fail
// and say so.
TEST(StoreProcessTest, AnUnreadableFileThatCannotBeMovedAsideIsNotWrittenOver) {
  if (testing::programPath().empty()) GTEST_SKIP() << "this build does not know the program";
  stateDir s;
  std::string path = s.st.path("history.json"), aside = path + ".bad";
  writeFile(path, "{\"m1\": [");
  // A directory that is not empty cannot be replaced by a file.
  std::filesystem::create_directories(aside + "/inside");

  auto [p, err] = RelayProcess::Start(s.opts());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GE(p->waitFor("the unreadable history.json stays where it is and is not written over: "
                       "rename " +
                       path + " to " + aside + ": "),
            0)
      << p->dump();
  EXPECT_EQ(p->Stop(stopLimit), 0) << p->dump();
  EXPECT_TRUE(
      p->has("history.json: history.json is not written over: it could not be read nor "
             "moved aside"))
      << p->dump();
  EXPECT_EQ(readFile(path), "{\"m1\": [");
  EXPECT_TRUE(std::filesystem::is_directory(aside + "/inside"));
}

// A state file that is a FIFO, a directory, a symbolic link or far too large is refused at once
// with a text that says which, and the relay neither waits on it nor replaces it: a file it
// needs for each connection fails the connection, one it needs to start stops the start, one it
// can start without is moved aside. Whatever happened, SIGTERM stops the relay.
TEST(StoreProcessTest, StateFilesThatAreNotPlainFilesOfSaneSizeAreRefusedAndTheRelayStops) {
  if (testing::programPath().empty()) GTEST_SKIP() << "this build does not know the program";
  enum class kind { fifo, directory, symlink, huge };
  struct {
    kind k;
    const char* name;
    std::string why;  // after the path
  } kinds[] = {
      {kind::fifo, "fifo", " is not a regular file"},
      {kind::directory, "directory", " is not a regular file"},
      {kind::symlink, "symlink", " is a symbolic link, which is not followed"},
      {kind::huge, "huge", " is larger than 64 MiB"},
  };
  enum class use { eachConnection, start, startWithout };
  struct {
    std::string file;
    use u;
    std::string linked;  // the content of a link's target: a file the relay would take
  } files[] = {
      {"devices.json", use::eachConnection, "[]\n"},
      {"home.json", use::start, "{}\n"},
      {"history.json", use::startWithout, "{}\n"},
  };
  // One case; an ASSERT ends only this one.
  auto run = [](const auto& f, const auto& k) {
    stateDir s;
    std::string path = s.st.path(f.file);
    std::string target = s.d.file("elsewhere.json");
    switch (k.k) {
      case kind::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
      case kind::directory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
      case kind::symlink:
        writeFile(target, f.linked);
        std::filesystem::create_symlink(target, path);
        break;
      case kind::huge: {
        // Sparse: 300 MB that cost no disk.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(300) << 20), 0);
        close(fd);
        break;
      }
    }
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    std::string why = path + k.why;

    if (f.u == use::start) {
      auto [p, err] = RelayProcess::Launch(s.opts());
      ASSERT_FALSE(err) << err.Text();
      int code = p->Wait(stopLimit);
      if (code == RelayProcess::stillRunning) p->Stop(stopLimit);
      EXPECT_EQ(code, 1) << p->dump();
      EXPECT_TRUE(p->has("vantoric: " + why)) << p->dump();
    } else {
      auto [p, err] = RelayProcess::Start(s.opts());
      ASSERT_FALSE(err) << err.Text();
      if (f.u == use::eachConnection) {
        auto [conn, derr] = base::DialTCP(p->addr(), 10 * base::Second);
        ASSERT_FALSE(derr) << derr.Text();
        auto [c, herr] =
            phone::Connect(std::shared_ptr<base::Stream>(std::move(conn)), phone::Key::New());
        ASSERT_FALSE(herr) << herr.Text();
        EXPECT_GE(p->waitFor(f.file + ": " + why), 0) << p->dump();
        c->Stream().SetReadDeadline(base::MonoNow() + stopLimit);
        EXPECT_TRUE(c->Recv().err) << "the relay kept a connection it cannot check";
      } else {
        EXPECT_GE(
            p->waitFor("the unreadable " + f.file + " is kept as " + path + ".bad (" + why + ")"),
            0)
            << p->dump();
      }
      EXPECT_EQ(p->Stop(stopLimit), 0) << p->dump();
    }

    // What the relay could not read is still there, the same entry, wherever it is now.
    std::string now = f.u == use::startWithout ? path + ".bad" : path;
    struct stat after {};
    ASSERT_EQ(lstat(now.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_EQ(after.st_size, before.st_size);
    if (k.k == kind::symlink) {
      EXPECT_EQ(readFile(target), f.linked);
    }
  };
  for (const auto& f : files) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(f.file + " as " + k.name);
      run(f, k);
    }
  }
}

}  // namespace
}  // namespace vantoric
