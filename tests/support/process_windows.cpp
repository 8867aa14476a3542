// process_windows.cpp: runProgram in the Windows test binary. A Windows program (a name ending
// in .exe: this program) goes through the program runner the product uses; any other is a
// Linux program (openssl, zbarimg) run beside this one under Wine by linux_launcher.c.
#include <algorithm>

#include "base/program.h"
#include "support/linux_child_windows.h"
#include "support/process.h"

namespace vantoric::testing {

namespace {

ProgramResult runLinux(const std::vector<std::string>& argv, const std::string& input) {
  ProgramResult r;
  LinuxChild child(argv, true, LinuxChild::errTo::apart);
  if (!child.started()) return r;
  SOCKET data = child.data(), err = child.err();
  u_long nonBlocking = 1;
  ioctlsocket(data, FIONBIO, &nonBlocking);
  size_t written = 0;
  bool inOpen = true, outOpen = true, errOpen = true;
  if (input.empty()) {
    shutdown(data, SD_SEND);
    inOpen = false;
  }
  char buf[65536];
  while (outOpen || errOpen || inOpen) {
    fd_set rd, wr;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    if (outOpen) FD_SET(data, &rd);
    if (errOpen) FD_SET(err, &rd);
    if (inOpen) FD_SET(data, &wr);
    if (select(0, &rd, &wr, nullptr, nullptr) < 0) break;
    if (outOpen && FD_ISSET(data, &rd)) {
      int n = recv(data, buf, sizeof buf, 0);
      if (n > 0)
        r.out.append(buf, static_cast<size_t>(n));
      else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK)
        outOpen = false;
    }
    if (errOpen && FD_ISSET(err, &rd)) {
      int n = recv(err, buf, sizeof buf, 0);
      if (n > 0)
        r.err.append(buf, static_cast<size_t>(n));
      else
        errOpen = false;
    }
    if (inOpen && FD_ISSET(data, &wr)) {
      int n = send(data, input.data() + written,
                   int(std::min<size_t>(input.size() - written, 1 << 16)), 0);
      if (n > 0) written += static_cast<size_t>(n);
      // A program that stops reading its input ends the feeding, not the test.
      if ((n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) || written == input.size()) {
        shutdown(data, SD_SEND);
        inOpen = false;
      }
    }
  }
  r.code = child.wait();
  return r;
}

}  // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty() || !isWindowsProgram(argv[0])) return runLinux(argv, input);
  auto [out, err] = base::RunProgram(argv, 120 * base::Second, input, 64 << 20);
  (void)err;
  return {out.code, out.out, out.err};
}

}  // namespace vantoric::testing
