// selfkey_windows.cpp: the self-key offer on Windows, where the relay writes no authorized_keys:
// the offer's write always fails with "not supported on this platform", and its flush does
// nothing.
#include <io.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/sys_windows.h"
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

namespace {

// What the reader and the waiting side share; the reader may outlive the wait.
struct answerRead {
  std::mutex mu;  // guards the four below
  std::condition_variable_any cv;
  bool done = false;
  std::string line;
  HANDLE thread = nullptr;  // the reader while it reads, for cancelling its blocked read
};

}  // namespace

std::optional<std::string> readAnswerLine(std::stop_token ctx, int fd) {
  HANDLE in = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (in == INVALID_HANDLE_VALUE) return std::string();
  auto st = std::make_shared<answerRead>();
  std::thread reader;
  try {
    reader = std::thread([st, in] {
      HANDLE self = nullptr;
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                        0, FALSE, DUPLICATE_SAME_ACCESS);
      {
        std::lock_guard lk(st->mu);
        st->thread = self;
      }
      std::string buf;
      char chunk[4096];
      while (buf.size() < sizeof chunk && buf.find('\n') == std::string::npos) {
        DWORD n = 0;
        if (!::ReadFile(in, chunk, DWORD(sizeof chunk - buf.size()), &n, nullptr) || n == 0) break;
        buf.append(chunk, n);
      }
      std::lock_guard lk(st->mu);
      if (st->thread) ::CloseHandle(st->thread);
      st->thread = nullptr;
      st->line = buf.substr(0, buf.find('\n'));
      if (!st->line.empty() && st->line.back() == '\r') st->line.pop_back();
      st->done = true;
      st->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return std::string();  // without a reader the answer is read as empty
  }
  std::unique_lock lk(st->mu);
  if (st->cv.wait(lk, ctx, [&] { return st->done; })) {
    std::string line = st->line;
    lk.unlock();
    reader.join();
    return line;
  }
  // Windows ends a blocked console or pipe read on request. Where the system does not (Wine),
  // the reader is left to end with the input or the process: the command ends after the
  // question either way.
  if (st->thread) ::CancelSynchronousIo(st->thread);
  lk.unlock();
  reader.detach();
  return std::nullopt;
}

}  // namespace vantoric
