// file_test.cpp: Base's file pieces that update and the capture process write through: a new file
// written in pieces, reading a descriptor to its end within a bound, and the system's reason kept
// apart.
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace vantoric::base {
namespace {

using testing::TempDir;

#ifdef _WIN32
constexpr bool posix = false;  // no mode bits (a read-only flag only), and its own error texts
int makePipe(int p[2]) { return _pipe(p, 1 << 16, _O_BINARY); }
void closeFD(int fd) { _close(fd); }
#else
constexpr bool posix = true;
int makePipe(int p[2]) { return pipe(p); }
void closeFD(int fd) { close(fd); }
#endif

TEST(newFile, isMadeNewWrittenInPiecesAndGivenItsModeAtTheEnd) {
  TempDir d;
  std::string p = d.file("download");
  auto [f, err] = NewFile::Create(p);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(f->Write("abc"));
  ASSERT_FALSE(f->Write(""));
  ASSERT_FALSE(f->Write("def"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  if (posix) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // not runnable while it is written
  }
  ASSERT_FALSE(f->Finish(0755));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  if (posix) {
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  EXPECT_EQ(testing::readFile(p), "abcdef");

  // One that exists is left alone, and the error says so apart from the system's words.
  auto [again, aerr] = NewFile::Create(p);
  EXPECT_EQ(again, nullptr);
  EXPECT_TRUE(IsExist(aerr));
  EXPECT_FALSE(IsNotExist(aerr));
  EXPECT_EQ(aerr.Text(), "open " + p + ": " + ReasonOf(aerr));
  if (posix) {
    EXPECT_EQ(ReasonOf(aerr), "File exists");
  }
  EXPECT_EQ(testing::readFile(p), "abcdef");

  auto [missing, merr] = NewFile::Create(d.file("no/such/dir"));
  EXPECT_TRUE(IsNotExist(merr));
  if (posix) {
    EXPECT_EQ(ReasonOf(merr), "No such file or directory");
  }
  EXPECT_NE(ReasonOf(merr), merr.Text());
  EXPECT_EQ(ReasonOf(Error::New("plain")), "plain");

  ASSERT_FALSE(RemoveFile(p));
  EXPECT_TRUE(IsNotExist(RemoveFile(p)));
}

TEST(readToEnd, readsAPipeToItsEndWithinTheBound) {
  struct row {
    const char* name;
    std::string data;
    int64_t max;
    const char* err;  // empty: read whole
  } rows[] = {
      {"empty", "", 10, ""},
      {"at the bound", std::string(10, 'x'), 10, ""},
      {"past the bound", std::string(11, 'x'), 10, "the request is larger than 10 bytes"},
      {"more than one read", std::string(100000, 'y'), -1, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int p[2];
    ASSERT_EQ(makePipe(p), 0);
    std::thread writer([&] {
      EXPECT_FALSE(WriteAll(p[1], r.data));
      closeFD(p[1]);
    });
    auto [got, err] = ReadToEnd(p[0], "the request", r.max);
    // A refused read stops early; the writer's rest goes nowhere.
    closeFD(p[0]);
    writer.join();
    EXPECT_EQ(err.Text(), r.err);
    if (!*r.err) {
      EXPECT_EQ(got, r.data);
    }
  }
}

}  // namespace
}  // namespace vantoric::base
