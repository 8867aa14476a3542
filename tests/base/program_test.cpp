// program_test.cpp: tests of base/program.h.
#include "base/program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace vantoric::base {
namespace {

TEST(RunProgram, reportsHowTheProgramEnded) {
  struct {
    std::vector<std::string> argv;
    std::string input;
    size_t cap;
    Duration limit;
    std::string out, err;
  } cases[] = {
      {{"cat"}, "fed on standard input", 1 << 20, 10 * Second, "fed on standard input", ""},
      {{"sh", "-c", "printf 0123456789"}, "", 4, 10 * Second, "0123", ""},
      {{"sh", "-c", "echo partial; exit 3"},
       "",
       1 << 20,
       10 * Second,
       "partial\n",
       "exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, "", 1 << 20, 10 * Second, "", "signal 9"},
      // The limit ends the program and what it started, though they hold its output open.
      {{"sh", "-c", "echo begun; sleep 30"},
       "",
       1 << 20,
       300 * Millisecond,
       "begun\n",
       "did not finish within 300ms"},
      {{"/nonexistent/program"},
       "",
       1 << 20,
       10 * Second,
       "",
       "start /nonexistent/program: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto [res, err] = RunProgram(c.argv, c.limit, c.input, c.cap);
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(RunProgram, endsWhenStopped) {
  std::stop_source stop;
  stop.request_stop();
  auto [res, err] = RunProgram({"sleep", "30"}, 60 * Second, {}, 1024, stop.get_token());
  EXPECT_EQ(err.Text(), "stopped");
}

// A program that exits without reading its input (ffmpeg refusing a picture) must not end the
// caller by SIGPIPE. Run in a fresh process whose SIGPIPE has its default action.
TEST(RunProgram, programThatReadsNoInputDoesNotEndTheCaller) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    auto [res, err] = RunProgram({"true"}, 10 * Second, std::string(4 << 20, 'x'));
    _exit(err ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
}

}  // namespace
}  // namespace vantoric::base
