// child_process.h: an outside program a test talks to line by line (a mosquitto client, a
// Python stand-in): its output read a line at a time, its input written a line at a time, and
// the program stopped by its pid when the value goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vantoric::testing {

class ChildProcess {
 public:
  struct Options {
    bool input = false;    // standard input on a pipe for say(); else the test's own
    bool mergeErr = true;  // standard error on the output pipe too; else the test's own
  };
  // Starts argv[0] (searched on PATH when it holds no "/"). A program that does not start
  // reads as one that printed nothing and ended. The Windows test binary runs it as a Linux
  // program beside itself under Wine (child_process_windows.cpp).
  explicit ChildProcess(std::vector<std::string> argv);
  ChildProcess(std::vector<std::string> argv, Options opts);
  // SIGTERM and reaps it, unless it was reaped already.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output without its line break. When no line comes within bound, or the
  // output ends, what was read of a last line ("" for none).
  std::string line(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Writes l and a line break to its standard input.
  bool say(const std::string& l);
  // Its exit code once it ends by itself; -1 when it did not exit normally.
  int wait();
  // SIGTERM, then reaps it.
  void stop();

 private:
  // Up to n bytes of output read within bound: how many, 0 once the output ended or failed,
  // -1 when none came in time.
  int readSome(char* p, int n, std::chrono::milliseconds bound);

#ifdef _WIN32
  struct peer;
  std::unique_ptr<peer> peer_;
#else
  int pid_ = -1;
  int in_ = -1, out_ = -1;
#endif
  std::string buf_;
};

}  // namespace vantoric::testing
