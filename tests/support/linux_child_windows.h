// linux_child_windows.h: a Linux program the Windows test binary runs beside itself under Wine
// (a mosquitto client, Python, openssl, zbarimg), through linux_launcher.c: Wine starts a Linux
// executable but gives back no process to wait for or end, so the launcher reports how the
// program ended and ends it when asked, over loopback connections.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/sys_windows.h"

namespace vantoric::testing {

// True when prog names a Windows program (it ends in ".exe"); any other runs as a Linux one.
bool isWindowsProgram(const std::string& prog);

class LinuxChild {
 public:
  enum class errTo { inherit, data, apart };  // the test's own, with the output, its own socket
  // Starts argv[0] (searched on the Linux PATH when it holds no "/"). Arguments naming files
  // under the Windows temporary directory are handed over as the Unix paths Wine keeps them at.
  LinuxChild(const std::vector<std::string>& argv, bool input, errTo err);
  // Ends the program (SIGTERM) unless it ended, and closes the connections.
  ~LinuxChild();
  LinuxChild(const LinuxChild&) = delete;
  LinuxChild& operator=(const LinuxChild&) = delete;

  bool started() const { return data_ != INVALID_SOCKET; }
  // Its standard output, and standard input when asked for; errTo::apart's standard error.
  SOCKET data() const { return data_; }
  SOCKET err() const { return err_; }
  // Its exit code once it ends by itself; -1 when it ended by a signal or never started.
  int wait();
  // SIGTERM, then its end.
  void stop();

 private:
  SOCKET ctl_ = INVALID_SOCKET, data_ = INVALID_SOCKET, err_ = INVALID_SOCKET;
  bool ended_ = false;
  int code_ = -1;
};

// Up to n bytes from s, waiting at most bound: 0 at the end of the stream (or an error), -1
// when nothing came within bound.
int readWithin(SOCKET s, char* p, int n, std::chrono::milliseconds bound);

}  // namespace vantoric::testing
