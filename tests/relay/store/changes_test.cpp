// changes_test.cpp: tests of relay/store/changes.h.
#include "relay/store/changes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/file.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each change is made, and has ended, before changed() is asked; the events are queued by then.
TEST(FileChangesTest, TellsOfChangesToItsFileAlone) {
  struct tc {
    const char* name;
    std::function<void(const TempDir&)> change;
    bool want;
  };
  const tc cases[] = {
      {"nothing", [](const TempDir&) {}, false},
      {"replaced by a rename",
       [](const TempDir& d) { ASSERT_FALSE(base::WriteFileAtomic(d.file("f.json"), "[]", 0600)); },
       true},
      {"edited in place",
       [](const TempDir& d) { std::ofstream(d.file("f.json"), std::ios::app) << " "; }, true},
      {"removed", [](const TempDir& d) { fs::remove(d.file("f.json")); }, true},
      {"moved away", [](const TempDir& d) { fs::rename(d.file("f.json"), d.file("g.json")); },
       true},
      {"its mode changed",
       [](const TempDir& d) { fs::permissions(d.file("f.json"), fs::perms::owner_read); }, true},
      {"another file replaced",
       [](const TempDir& d) { ASSERT_FALSE(base::WriteFileAtomic(d.file("g.json"), "[]", 0600)); },
       false},
      {"another file removed", [](const TempDir& d) { fs::remove(d.file("other")); }, false},
  };
  for (const auto& c : cases) {
    TempDir d;
    ASSERT_FALSE(base::WriteFileAtomic(d.file("f.json"), "[1]", 0600));
    ASSERT_FALSE(base::WriteFileAtomic(d.file("other"), "x", 0600));
    auto w = watchFile(d.path(), "f.json");
    ASSERT_TRUE(w) << c.name;
    c.change(d);
    EXPECT_EQ(w->changed(), c.want) << c.name;
    // Told once: with nothing new, the next answer is no.
    EXPECT_FALSE(w->changed()) << c.name;
  }
}

// Once the directory itself is moved or removed, the watch can tell nothing: every answer is yes.
TEST(FileChangesTest, DirectoryGoneLeavesEveryAnswerYes) {
  for (bool remove : {false, true}) {
    TempDir root;
    fs::create_directory(root.file("state"));
    auto w = watchFile(root.file("state"), "f.json");
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->changed());
    if (remove)
      fs::remove(root.file("state"));
    else
      fs::rename(root.file("state"), root.file("moved"));
    EXPECT_TRUE(w->changed()) << remove;
    EXPECT_TRUE(w->changed()) << remove;
  }
}

TEST(FileChangesTest, MissingDirectoryGivesNoWatch) {
  TempDir root;
  EXPECT_FALSE(watchFile(root.file("none"), "f.json"));
}

}  // namespace
}  // namespace vantoric
