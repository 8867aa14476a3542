// selfkey_windows.cpp: the self-key offer on Windows, where the relay writes no authorized_keys:
// the offer's write always fails with "not supported on this platform", and its flush does
// nothing.
#include <io.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/sys_windows.h"
#include "base/task.h"
#include "base/time.h"
#include "relay/install/selfkey.h"

namespace vantoric {

selfKeyEnv newSelfKeyEnv() {
  selfKeyEnv e;
  e.goos = "windows";
  e.euid = -1;
  if (const char* s = std::getenv("SUDO_USER")) e.sudoUser = s;
  e.lookup = [](const std::string&) -> base::Result<selfUser> {
    return {{}, errSelfKeyUnsupported};
  };
  e.stdinFD = 0;
  DWORD mode = 0;
  e.interactive = ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) &&
                  ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode);
  e.flush = [] {};
  e.write = [](const std::string&, const std::string&, const std::string&) {
    return errSelfKeyUnsupported;
  };
  return e;
}

std::optional<std::string> readAnswerLine(std::stop_token ctx, int fd) {
  HANDLE in = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (in == INVALID_HANDLE_VALUE) return std::string();
  std::mutex mu;  // guards the four below
  std::condition_variable_any cv;
  bool done = false, givenUp = false;
  HANDLE reader = nullptr;  // the reading thread, for cancelling its blocked read
  std::string line;
  bool got = false;
  {
    base::TaskGroup tasks;
    bool started = tasks.Go("selfkey reader", [&](std::stop_token) {
      HANDLE self = nullptr;
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                        0, FALSE, DUPLICATE_SAME_ACCESS);
      {
        std::lock_guard lk(mu);
        reader = self;
      }
      std::string buf;
      char chunk[4096];
      while (buf.size() < sizeof chunk && buf.find('\n') == std::string::npos) {
        {
          std::lock_guard lk(mu);
          if (givenUp) break;
        }
        DWORD n = 0;
        if (!::ReadFile(in, chunk, DWORD(sizeof chunk - buf.size()), &n, nullptr) || n == 0)
          break;
        buf.append(chunk, n);
      }
      std::lock_guard lk(mu);
      line = buf.substr(0, buf.find('\n'));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      done = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    got = !started || cv.wait(lk, ctx, [&] { return done; });
    if (!got) {
      givenUp = true;
      // A read that has not begun yet misses the cancel: ask again until the reader is out.
      while (!done) {
        if (reader) ::CancelSynchronousIo(reader);
        cv.wait_for(lk, 50 * base::Millisecond, [&] { return done; });
      }
    }
    if (reader) ::CloseHandle(reader);
  }  // joins the reader
  if (!got) return std::nullopt;
  return line;
}

}  // namespace vantoric
