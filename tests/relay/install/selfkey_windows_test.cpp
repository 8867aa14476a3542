// selfkey_windows_test.cpp: the answer to the self-key question read from a pipe on Windows.
#include "base/sys_windows.h"

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include "relay/install/selfkey.h"

namespace vantoric {
namespace {

// An anonymous pipe whose read end is a C descriptor, as standard input is.
struct answerPipe {
  HANDLE w = nullptr;
  int fd = -1;
  answerPipe() {
    HANDLE r = nullptr;
    if (::CreatePipe(&r, &w, nullptr, 0))
      fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY);
  }
  ~answerPipe() {
    if (w) ::CloseHandle(w);
    if (fd >= 0) ::_close(fd);
  }
  void write(const std::string& s) {
    DWORD n = 0;
    ::WriteFile(w, s.data(), DWORD(s.size()), &n, nullptr);
  }
};

TEST(readAnswerLineWindows, readsOneLineOrTheEndOfInput) {
  {
    answerPipe p;
    ASSERT_GE(p.fd, 0);
    p.write("yes\r\nmore\r\n");
    EXPECT_EQ(readAnswerLine({}, p.fd), std::optional<std::string>("yes"));
  }
  {
    answerPipe p;
    ::CloseHandle(p.w);  // the end of input reads as an empty answer
    p.w = nullptr;
    EXPECT_EQ(readAnswerLine({}, p.fd), std::optional<std::string>(""));
  }
}

}  // namespace
}  // namespace vantoric
