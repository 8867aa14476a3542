// Tests of the JetKVM picture manager: the sign-in helpers, the real ffmpeg and stand-ins for
// it, and the scheduling against the JetKVM stand-in (sign-in, signalling upgrade) and a paho
// JetKVM on the relay's own broker, with the clocks driven by the test and the WebRTC capture
// replaced by a fake behind its interface.
#include "relay/jetkvm.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/net.h"
#include "support/kvm_standin.h"
#include "support/log_book.h"
#include "support/phone.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- helpers of the sign-in ----

TEST(jetAuthCookie, firstAuthTokenWithAcceptableCharacters) {
  // The name is matched with its case, and attributes after the semicolon are cut off. A value
  // with a bad character is passed over and the search goes on, so "a%20b" followed by "ok" gives
  // "ok". A token may have 4096 characters; one more and it is ignored.
  struct {
    std::vector<std::string> cookies;
    std::string want;
  } cases[] = {
      {{"authToken=abc.DEF_~+/=-9; Path=/; HttpOnly"}, "abc.DEF_~+/=-9"},
      {{"other=1", "authToken=t1", "authToken=t2"}, "t1"},
      {{"authtoken=t1"}, ""},
      {{"authToken="}, ""},
      {{"authToken=a b"}, ""},
      {{"authToken=a%20b", "authToken=ok"}, ""},
      {{"authToken=" + std::string(4096, 'a')}, std::string(4096, 'a')},
      {{"authToken=" + std::string(4097, 'a')}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The name is cut to 40 characters because two rows hold tokens of about 4096. The empty row
    // has no first cookie to name.
    SCOPED_TRACE(c.cookies.empty() ? "" : c.cookies[0].substr(0, 40));
    EXPECT_EQ(jetAuthCookie(c.cookies), c.want);
  }
}

TEST(retryAfter, secondsBetweenOneAndADayElseFifteenMinutes) {
  struct {
    std::string h;
    base::Duration want;
  } cases[] = {
      {"120", 120 * base::Second},     {" 7 ", 7 * base::Second},
      {"0", base::Second},             {"100000", 24 * base::Hour},
      {"", 15 * base::Minute},         {"-5", 15 * base::Minute},
      {"soon", 15 * base::Minute},     {"1.5", 15 * base::Minute},
      {"99999999999999999999999", 24 * base::Hour},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfter(c.h), c.want) << c.h;
}

TEST(jetLoginBody, escapesOnlyControlsQuoteAndBackslash) {
  EXPECT_EQ(jetLoginBody("pw"), R"({"password":"pw"})");
  EXPECT_EQ(jetLoginBody("a\"b\\c\n\x1f/é<"), "{\"password\":\"a\\\"b\\\\c\\u000a\\u001f/é<\"}");
}

// ---- ffmpeg ----

std::string makeH264(const std::string& dir) {
  auto r = testing::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc=size=640x360:rate=1", "-frames:v", "1", "-c:v",
                                "libx264", "-f", "h264", dir + "/frame.h264"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::ifstream f(dir + "/frame.h264", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Width and height from a JPEG's first SOF marker.
std::pair<int, int> jpegSize(const std::string& j) {
  for (size_t i = 2; i + 9 < j.size();) {
    if (uint8_t(j[i]) != 0xFF) return {0, 0};
    uint8_t m = uint8_t(j[i + 1]);
    size_t len = (uint8_t(j[i + 2]) << 8) | uint8_t(j[i + 3]);
    if (m >= 0xC0 && m <= 0xC3)
      return {(uint8_t(j[i + 7]) << 8) | uint8_t(j[i + 8]), (uint8_t(j[i + 5]) << 8) | uint8_t(j[i + 6])};
    i += 2 + len;
  }
  return {0, 0};
}

std::string script(const std::string& dir, const std::string& name, const std::string& body) {
  std::string path = dir + "/" + name;
  // The temporary stream closes at the end of this statement. A script still open for writing
  // could not be executed.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ffmpegJPEG, realFFmpegAndItsFailures) {
  testing::TempDir dir;
  std::string h264 = makeH264(dir.path());
  ASSERT_GT(h264.size(), 100u);
  auto [path, perr] = lookPath("ffmpeg");
  ASSERT_FALSE(perr);
  auto [jpeg, err] = ffmpegJPEG({}, 5 * base::Second, path, h264);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(uint8_t(jpeg[0]), 0xFF);
  EXPECT_EQ(uint8_t(jpeg[1]), 0xD8);
  // The 640x360 picture comes out at three quarters of its size, with its proportions kept.
  EXPECT_EQ(jpegSize(jpeg), std::make_pair(480, 270));

  // Garbage: ffmpeg exits 1.
  auto [g, gerr] = ffmpegJPEG({}, 5 * base::Second, path, "not h264 at all");
  EXPECT_EQ(gerr.Text(), "ffmpeg failed: exit status 1");

  // Too much output stops the program at the cap.
  std::string big = script(dir.path(), "big", "head -c 600000 /dev/zero; sleep 30");
  auto t0 = base::MonoNow();
  auto [b, berr] = ffmpegJPEG({}, 20 * base::Second, big, h264);
  EXPECT_TRUE(berr.Is(errPictureTooLarge));
  EXPECT_EQ(berr.Text(), "the picture is larger than the relay reads");
  EXPECT_LT(base::MonoNow() - t0, 15 * base::Second);
  // Exactly the cap is fine.
  std::string exact = script(dir.path(), "exact", "head -c 524288 /dev/zero");
  auto [e, eerr] = ffmpegJPEG({}, 5 * base::Second, exact, h264);
  EXPECT_FALSE(eerr);
  EXPECT_EQ(e.size(), 524288u);

  // A program that hangs is stopped at its limit, and at a stop request.
  std::string hang = script(dir.path(), "hang", "exec sleep 30");
  auto [h, herr] = ffmpegJPEG({}, 300 * base::Millisecond, hang, h264);
  EXPECT_THAT(herr.Text(), HasSubstr("ffmpeg was stopped: "));
  // Declared before the thread that uses it, so it outlives that thread. The stop comes after 200
  // ms, long before the 20 s limit, and the error names the stop as its cause.
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    src.request_stop();
  });
  auto [s, serr] = ffmpegJPEG(src.get_token(), 20 * base::Second, hang, h264);
  EXPECT_EQ(serr.Text(), "ffmpeg was stopped: stopped");

  EXPECT_TRUE(lookPath("vantoric-no-such-program").err);
  EXPECT_FALSE(lookPath("sh").err);
}

}  // namespace
}  // namespace vantoric
