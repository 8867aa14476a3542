// program_windows_test.cpp: the program runner on Windows: CreateProcess with pipes, and a job
// object that ends the whole tree at the time limit. The Linux cases are in program_test.cpp.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <thread>

#include "base/program.h"
#include "base/sys_windows.h"

namespace vantoric::base {
namespace {

std::string self() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return Narrow(std::wstring_view(buf, n));
}

// Run as a grandchild of the time-limit case: holds the output pipe open for ten minutes, so a
// runner that left it alive would wait that long.
TEST(RunProgramChild, DISABLED_sleeps) { std::this_thread::sleep_for(std::chrono::minutes(10)); }

TEST(RunProgram, reportsHowTheProgramEndedOnWindows) {
  // Unquoted: cmd reads quotes its own way (the build folder has no spaces). Out of any shard
  // this run is in, so that it runs its one test.
  std::string sleeper = "set GTEST_TOTAL_SHARDS=& set GTEST_SHARD_INDEX=& " + self() +
                        " --gtest_also_run_disabled_tests --gtest_filter=RunProgramChild.*";
  struct {
    std::vector<std::string> argv;
    size_t cap;
    Duration limit;
    std::string out, err;
    bool more = false;  // out is only the start of what is printed
  } cases[] = {
      {{"cmd", "/c", "echo 0123456789"}, 4, 30 * Second, "0123", ""},
      {{"cmd", "/c", "echo partial& exit 3"}, 1 << 20, 30 * Second, "partial\r\n",
       "exit status 3"},
      // The limit ends the program and what it started, though they hold its output open
      // (the grandchild prints its test banner and then waits).
      {{"cmd", "/c", "echo begun& " + sleeper}, 1 << 20, 5 * Second, "begun\r\n",
       "did not finish within 5s", true},
      {{"C:\\nonexistent\\program.exe"}, 1 << 20, 30 * Second, "",
       "start C:\\nonexistent\\program.exe: " + WinErrorText(ERROR_FILE_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto [res, err] = RunProgram(c.argv, c.limit, {}, c.cap);
    EXPECT_EQ(c.more ? res.out.substr(0, c.out.size()) : res.out, c.out);
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(RunProgram, endsWhenStoppedOnWindows) {
  std::stop_source stop;
  stop.request_stop();
  auto [res, err] = RunProgram({self(), "--gtest_also_run_disabled_tests",
                                "--gtest_filter=RunProgramChild.*"},
                               60 * Second, {}, 1024, stop.get_token());
  EXPECT_EQ(err.Text(), "stopped");
}

// A program that exits without reading its input must not fail the caller's write for good.
TEST(RunProgram, programThatReadsNoInputOnWindows) {
  auto [res, err] = RunProgram({"cmd", "/c", "exit 0"}, 30 * Second, std::string(4 << 20, 'x'));
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace vantoric::base
#endif
