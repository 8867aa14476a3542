// update_windows_test.cpp: the Windows pieces of the self-update on files of a test folder: the
// replacement of the executable with its way back, and the temporary files' locks. The update as
// a whole, with a running program, is driven under Wine from Linux (windows_update_test.cpp).
#ifdef _WIN32
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/file.h"
#include "base/sys_windows.h"
#include "relay/install/update.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using base::Error;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A file held open the way another program might: reading, and sharing no deletion, so that it
// can be neither renamed nor removed.
struct heldOpen {
  HANDLE h;
  explicit heldOpen(const std::string& path)
      : h(CreateFileW(base::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~heldOpen() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

std::set<std::string> names(const TempDir& d) {
  std::set<std::string> n;
  for (const auto& e : base::ReadDir(d.path()).value) n.insert(e.name);
  return n;
}

// The system's words for a file that another holds.
const std::string inUse = base::WinErrorText(ERROR_SHARING_VIOLATION);

struct installed {
  TempDir dir;
  std::string exe = dir.file("vantoric.exe"), tmp = dir.file(".vantoric-update-0123456789abcdef.exe"),
              old = dir.file("vantoric.old");
  installed() {
    writeFile(exe, "the old program");
    writeFile(tmp, "the new program");
  }
};

Error passes(const std::string&) { return {}; }

TEST(replaceExecutable, keepsThePreviousFileAsOldAndRemovesTheOneBefore) {
  installed in;
  writeFile(in.old, "the program before");
  std::string checked;
  Error err = replaceExecutable(in.exe, in.tmp, in.old, [&](const std::string& p) {
    checked = p;
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  // The new file is run where it now is.
  EXPECT_EQ(checked, in.exe);
  EXPECT_EQ(readFile(in.exe), "the new program");
  EXPECT_EQ(readFile(in.old), "the old program");
  EXPECT_EQ(names(in.dir), (std::set<std::string>{"vantoric.exe", "vantoric.old"}));
}

// Each failure leaves the old program under its own name, and the error says why.
TEST(replaceExecutable, putsTheOldFileBackWhenTheNewOneFails) {
  {
    SCOPED_TRACE("the new file does not run where it is put");
    installed in;
    Error err = replaceExecutable(in.exe, in.tmp, in.old, [&](const std::string&) {
      return Error::New("the downloaded file does not run: exit status 3");
    });
    EXPECT_EQ(err.Text(), "the downloaded file does not run: exit status 3");
    EXPECT_EQ(readFile(in.exe), "the old program");
    EXPECT_EQ(names(in.dir), std::set<std::string>{"vantoric.exe"});
  }
  {
    SCOPED_TRACE("the new file cannot be moved into place");
    installed in;
    heldOpen h(in.tmp);
    Error err = replaceExecutable(in.exe, in.tmp, in.old, passes);
    EXPECT_EQ(err.Text(), "rename " + in.tmp + " " + in.exe + ": " + inUse);
    EXPECT_EQ(readFile(in.exe), "the old program");
    EXPECT_EQ(readFile(in.tmp), "the new program");
  }
  {
    SCOPED_TRACE("the executable cannot be moved");
    installed in;
    writeFile(in.old, "the program before");
    heldOpen h(in.exe);
    Error err = replaceExecutable(in.exe, in.tmp, in.old, passes);
    EXPECT_EQ(err.Text(), "rename " + in.exe + " " + in.old + ": " + inUse);
    EXPECT_EQ(readFile(in.exe), "the old program");
    // What was the old file is back under its name.
    EXPECT_EQ(readFile(in.old), "the program before");
    EXPECT_EQ(names(in.dir), (std::set<std::string>{"vantoric.exe", "vantoric.old",
                                                    ".vantoric-update-0123456789abcdef.exe"}));
  }
  {
    SCOPED_TRACE("the old file cannot be moved aside");
    installed in;
    writeFile(in.old, "the program before");
    heldOpen h(in.old);
    Error err = replaceExecutable(in.exe, in.tmp, in.old, passes);
    std::string lead = "rename " + in.old + " " + base::JoinPath(in.dir.path(), ".vantoric-old-");
    EXPECT_EQ(err.Text().substr(0, lead.size()), lead) << err.Text();
    EXPECT_EQ(err.Text().substr(lead.size() + 16), ".old: " + inUse);
    EXPECT_EQ(readFile(in.exe), "the old program");
    EXPECT_EQ(readFile(in.old), "the program before");
  }
}

// A temporary file is in use while its run holds it; what no run holds, and old files moved
// aside, go with the next run. Other names and kinds of file stay.
TEST(removeStaleUpdateTemps, removesOnlyWhatNoRunHolds) {
  TempDir d;
  std::string held = d.file(".vantoric-update-00112233445566ff.exe");
  auto [f, ferr] = base::NewFile::Create(held);
  ASSERT_FALSE(ferr) << ferr.Text();
  auto [lock, lerr] = lockUpdateTemp(held, *f);
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_TRUE(lock);
  ASSERT_FALSE(f->Write("half a download"));
  // A path that names another file than the one just made is not locked.
  auto [other, oerr] = base::NewFile::Create(d.file("other"));
  ASSERT_FALSE(oerr);
  EXPECT_FALSE(lockUpdateTemp(held, *other).value);

  for (std::string n : {".vantoric-update-0011223344556677.exe", ".vantoric-old-0011223344556677.old"})
    writeFile(d.file(n), "stale");
  // Names differing only in case are one file here.
  std::set<std::string> kept = {".vantoric-update-0011223344556677", ".vantoric-update-00112233445566gg.exe",
                                ".vantoric-old-00112233445566.old", ".vantoric-install-0011223344556677.exe",
                                "vantoric.old", "other"};
  for (const auto& n : kept)
    if (n != "other") writeFile(d.file(n), "kept");
  ASSERT_TRUE(CreateDirectoryW(base::Widen(d.file(".vantoric-update-2222222222222222.exe")).c_str(), nullptr));
  kept.insert(".vantoric-update-2222222222222222.exe");
  kept.insert(".vantoric-update-00112233445566ff.exe");

  removeStaleUpdateTemps(d.path(), ".exe");
  EXPECT_EQ(names(d), kept);
  // Still the run's, which writes on.
  EXPECT_FALSE(f->Write(" and the rest"));
  EXPECT_FALSE(f->Finish(0755));
  EXPECT_EQ(readFile(held), "half a download and the rest");

  // Let go, it is stale.
  lock.reset();
  other.reset();
  removeStaleUpdateTemps(d.path(), ".exe");
  kept.erase(".vantoric-update-00112233445566ff.exe");
  EXPECT_EQ(names(d), kept);
}

TEST(runningExecutable, isTheFullPathOfThisProgram) {
  auto [exe, err] = runningExecutable();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(base::IsAbsPath(exe)) << exe;
  EXPECT_EQ(exe.substr(exe.find_last_of("\\") + 1), "vantoric_tests.exe");
  EXPECT_EQ(exe.find("\\\\?\\"), std::string::npos) << exe;
  EXPECT_TRUE(base::IsExecutableFile(exe));
}

}  // namespace
}  // namespace vantoric
#endif
