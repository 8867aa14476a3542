// jetkvm_capture_test.cpp: tests of the capture process: the program links no WebRTC library, a
// child that misbehaves ends one capture with its reason and leaves nothing running, and a real
// capture between two network namespaces against an aiortc sender, reached over HTTPS by its pinned
// certificate as a JetKVM is, gives a keyframe that ffmpeg turns into a JPEG.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "relay/kvm/jetkvm.h"
#include "relay/kvm/jetkvm_child.h"
#include "support/capture_standin.h"
#include "support/kvm_standin.h"
#include "support/log_book.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using testing::ends;
using testing::lastPid;

TEST(captureProgram, linksNoWebRTCLibrary) {
  testing::ProgramResult r = testing::runProgram({"ldd", VANTORIC_BIN});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* lib : {"gst", "glib", "gobject", "nice", "srtp"})
    EXPECT_THAT(r.out, Not(HasSubstr(lib))) << r.out;
}

TEST(captureProgram, probeNamesWhatIsMissing) {
  testing::TempDir dir;
  // The plugins are installed on this machine (the setup script puts them there)...
  EXPECT_FALSE(jetProbeCapture(VANTORIC_BIN, 60 * base::Second));
  // ...and a program that is not a capture says so.
  std::string fake = dir.file("fake");
  std::ofstream(fake) << "#!/bin/sh\necho \"the WebRTC libraries are missing (libgst)\"\nexit 3\n";
  ::chmod(fake.c_str(), 0755);
  base::Error err = jetProbeCapture(fake, 10 * base::Second);
  EXPECT_EQ(err.Text(), "the WebRTC libraries are missing (libgst)");
  EXPECT_THAT(jetNoCaptureLine(err),
              HasSubstr("install the Debian packages gstreamer1.0-plugins-bad "
                        "gstreamer1.0-plugins-good gstreamer1.0-nice libnice10"));
}

// The capture process ends quietly at the end of its input and on a request that does not read
// with the one line that says so.
TEST(captureProgram, endsAtItsInputsEndOrABadRequest) {
  const std::string bad = jetChildFrame(evLog, "jetkvm: the capture request does not read");
  struct tc {
    const char* name;
    std::string input;
    int code;
    std::string out;
  } cases[] = {
      {"no request", "", 0, ""},
      {"cut header", std::string("c\0\0", 3), 2, bad},
      {"another type", jetChildFrame('x', "{}"), 2, bad},
      {"too long", std::string("c\0\1\0\1", 5), 2, bad},
      {"cut payload", jetChildFrame(reqCapture, "{}").substr(0, 6), 2, bad},
      {"not an object", jetChildFrame(reqCapture, "[1]"), 2, bad},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProgramResult r = testing::runProgram({VANTORIC_BIN, "jetkvm-capture"}, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// Stand-in capture programs: each records its arguments and first request, starts a helper in
// its group that holds its output open, then behaves as the case says.
TEST(captureChild, aMisbehavingChildEndsOneCaptureWithItsReason) {
  struct tc {
    const char* name;
    const char* tail;
    jetCapture::kind want;
    int ices;
    const char* logged;  // "" for none
  } cases[] = {
      {"crash", "kill -SEGV $$", jetCapture::nothing, 0,
       "jetkvm of j1: no picture, the capture process ended by signal 11"},
      {"exit", "exit 3", jetCapture::nothing, 0,
       "jetkvm of j1: no picture, the capture process exited with status 3"},
      {"silent", "exit 0", jetCapture::nothing, 0,
       "jetkvm of j1: no picture, the capture process ended without an outcome"},
      {"bad frame", "printf 'k\\377\\377\\377\\377'; sleep 300", jetCapture::nothing, 0,
       "jetkvm of j1: no picture, the capture process sent a frame that does not read"},
      {"ice then hang", "printf 'i\\000\\000\\000\\000i\\000\\000\\000\\000'; sleep 300",
       jetCapture::noSignal, 1, ""},
      {"hang", "sleep 300", jetCapture::nothing, 0, ""},
      {"log and frame",
       "printf 'l\\000\\000\\000\\005hello'; printf 'k\\000\\000\\000\\003abc'; sleep 300",
       jetCapture::frame, 0, "hello"},
  };
  kvmReader reader;
  kvmConfig cfg{"jetkvm", "http://127.0.0.1:9", "", "", false, "", true, "dc"};
  kvmTarget t(reader, "j1", cfg);
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string prog = testing::captureStandIn(dir, c.tail);
    testing::LogBook book;
    {
      jetCaptureFunc cap = jetChildCapture(prog, false, book.func()).capture;
      int ices = 0;
      jetCtx ctx{{}, base::MonoNow() + 2 * base::Second};
      jetCapture got = cap(ctx, "j1", t, "secret-token", [&] { ices++; });
      EXPECT_EQ(got.what, c.want);
      EXPECT_EQ(ices, c.ices);
      if (c.want == jetCapture::frame) {
        EXPECT_EQ(got.keyframe, "abc");
      }
      if (*c.logged) {
        EXPECT_THAT(book.take(), ::testing::ElementsAre(c.logged));
      } else {
        EXPECT_THAT(book.take(), IsEmpty());
      }
      // The token goes on standard input only, never on the command line.
      EXPECT_EQ(testing::readFile(dir.file("args")), "jetkvm-capture\n");
      EXPECT_THAT(testing::readFile(dir.file("stdin")), HasSubstr(R"("token":"secret-token")"));
    }
    // Nothing the child started is left once the captures are gone (a child that answered is
    // kept until then).
    pid_t helper = std::atoi(testing::readFile(dir.file("helper")).c_str());
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(ends(helper));
  }
}

// A child that answered takes the next capture; one that crashed, hung past the deadline or said
// more than its outcome ends that capture only, and the next starts a new process.
TEST(captureChild, aKeptChildTakesTheNextCaptureAndABadOneIsReplaced) {
  testing::TempDir dir;
  std::string prog = testing::captureStandIn(dir);
  kvmReader reader;
  kvmConfig cfg{"jetkvm", "http://127.0.0.1:9", "", "", false, "", true, "dc"};
  testing::LogBook book;
  jetChildCaptures cc = jetChildCapture(prog, false, book.func());
  struct step {
    const char* id;  // what the stand-in does
    jetCapture::kind want;
    const char* logged;  // "" for none
    bool samePid;        // served by the child of the step before
  } steps[] = {
      {"ok", jetCapture::frame, "", false},
      {"ok", jetCapture::frame, "", true},
      {"ok", jetCapture::frame, "", true},
      {"crash", jetCapture::nothing, "jetkvm of crash: no picture, the capture process ended by signal 11", true},
      {"ok", jetCapture::frame, "", false},
      {"hang", jetCapture::nothing, "", true},
      {"ok", jetCapture::frame, "", false},
      {"chatty", jetCapture::frame, "", true},
      {"ok", jetCapture::frame, "", false},
  };
  pid_t before = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(s.id);
    kvmTarget t(reader, s.id, cfg);
    // The hang runs into its deadline; the others answer at once.
    base::Duration limit = std::string(s.id) == "hang" ? base::Second : 30 * base::Second;
    jetCtx ctx{{}, base::MonoNow() + limit};
    jetCapture got = cc.capture(ctx, s.id, t, "tok", [] {});
    EXPECT_EQ(got.what, s.want);
    if (s.want == jetCapture::frame) {
      EXPECT_EQ(got.keyframe, "abc");
    }
    if (*s.logged) {
      EXPECT_THAT(book.take(), ::testing::ElementsAre(s.logged));
    } else {
      EXPECT_THAT(book.take(), IsEmpty());
    }
    pid_t pid = lastPid(dir.file("pids"));
    ASSERT_GT(pid, 0);
    if (s.samePid) {
      EXPECT_EQ(pid, before);
    } else {
      EXPECT_NE(pid, before);
    }
    // A child not trusted again is gone with its helper by the time the capture returns.
    if (s.want == jetCapture::nothing) {
      EXPECT_TRUE(ends(pid));
    }
    before = pid;
  }
  // Resting ends the kept child and what it started.
  cc.rest();
  EXPECT_TRUE(ends(before));
  std::istringstream helpers(testing::readFile(dir.file("helper")));
  for (pid_t h; helpers >> h;) EXPECT_TRUE(ends(h)) << h;
}

// A kept child ends by itself once it has waited idleFor for the next capture.
TEST(captureChild, anIdleChildEnds) {
  testing::TempDir dir;
  std::string prog = testing::captureStandIn(dir);
  kvmReader reader;
  kvmConfig cfg{"jetkvm", "http://127.0.0.1:9", "", "", false, "", true, "dc"};
  kvmTarget t(reader, "j1", cfg);
  testing::LogBook book;
  jetChildCaptures cc = jetChildCapture(prog, false, book.func(), {}, 200 * base::Millisecond);
  jetCtx ctx{{}, base::MonoNow() + 30 * base::Second};
  EXPECT_EQ(cc.capture(ctx, "j1", t, "tok", [] {}).what, jetCapture::frame);
  pid_t first = lastPid(dir.file("pids"));
  ASSERT_GT(first, 0);
  EXPECT_TRUE(ends(first));
  pid_t helper = std::atoi(testing::readFile(dir.file("helper")).c_str());
  EXPECT_TRUE(ends(helper));
  // The next capture starts another.
  jetCtx again{{}, base::MonoNow() + 30 * base::Second};
  EXPECT_EQ(cc.capture(again, "j1", t, "tok", [] {}).what, jetCapture::frame);
  EXPECT_NE(lastPid(dir.file("pids")), first);
}

// The JetKVM stand-in with aiortc, run inside a namespace; stopped by pid. Given a certificate
// and its key it serves the signalling over TLS too, on tlsPort.
struct aiortcSender {
  pid_t pid = -1;
  int port = 0, tlsPort = 0;
  aiortcSender(const testing::Netns& ns, const std::string& host, const std::string& token,
               const std::string& cert = "", const std::string& key = "") {
    int o[2];
    if (pipe2(o, O_CLOEXEC) != 0) return;
    base::Error err = ns.run([&] {
      pid = fork();
      if (pid == 0) {
        dup2(o[1], 1);
        setpgid(0, 0);
        std::string py = std::string(VANTORIC_SOURCE_DIR) + "/tests/support/jetkvm_webrtc.py";
        if (cert.empty()) {
          execl("/usr/bin/python3", "python3", py.c_str(), host.c_str(), token.c_str(), nullptr);
        } else {
          execl("/usr/bin/python3", "python3", py.c_str(), host.c_str(), token.c_str(),
                cert.c_str(), key.c_str(), nullptr);
        }
        _exit(127);
      }
    });
    close(o[1]);
    std::string line;
    char c;
    pollfd pfd{o[0], POLLIN, 0};
    while (!err && poll(&pfd, 1, 60000) > 0 && ::read(o[0], &c, 1) == 1 && c != '\n') line += c;
    close(o[0]);
    std::sscanf(line.c_str(), "%d %d", &port, &tlsPort);
  }
  ~aiortcSender() {
    if (pid > 0) kill(-pid, SIGKILL), waitpid(pid, nullptr, 0);
  }
};

// The width in a JPEG's start-of-frame segment, 0 when there is none.
int jpegWidth(const std::string& j) {
  for (size_t i = 2; i + 9 < j.size();) {
    if (uint8_t(j[i]) != 0xFF) return 0;
    uint8_t m = uint8_t(j[i + 1]);
    size_t len = (uint8_t(j[i + 2]) << 8) | uint8_t(j[i + 3]);
    if (m >= 0xC0 && m <= 0xC3) return (uint8_t(j[i + 7]) << 8) | uint8_t(j[i + 8]);
    i += 2 + len;
  }
  return 0;
}

TEST(captureChild, keyframeFromAnotherWebRTCStackBetweenNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  struct stat sb;
  if (::stat("/usr/lib/python3/dist-packages/aiortc", &sb) != 0)
    GTEST_SKIP() << "python3-aiortc is not installed";
  auto [ffmpeg, ferr] = lookPath("ffmpeg");
  ASSERT_FALSE(ferr) << "ffmpeg is not installed";
  testing::TempDir dir;
  // A JetKVM serves its signalling over HTTPS with a self-signed certificate, which the relay
  // accepts only by its pinned fingerprint.
  testing::TestCerts certs(dir.file("certs"));
  ASSERT_EQ(certs.err, "");
  auto [relayNs, rerr] = testing::Netns::Make("jrelay");
  ASSERT_FALSE(rerr) << rerr.Text();
  auto [kvmNs, kerr] = testing::Netns::Make("jkvm");
  ASSERT_FALSE(kerr) << kerr.Text();
  ASSERT_FALSE(testing::linkPair(*relayNs, "vr0", "10.231.7.1/24", *kvmNs, "vk0", "10.231.7.2/24"));
  aiortcSender sender(*kvmNs, "10.231.7.2", "tok-e2e", certs.pem("self"), certs.key("self"));
  ASSERT_GT(sender.port, 0);
  ASSERT_GT(sender.tlsPort, 0);
  const std::string https = "https://10.231.7.2:" + std::to_string(sender.tlsPort);
  const std::string http = "http://10.231.7.2:" + std::to_string(sender.port);
  kvmReader reader;
  // One capture process serves every case in turn, failures included; the relay's own setting:
  // no loopback candidates.
  testing::LogBook book;
  jetCaptureFunc cap = jetChildCapture(VANTORIC_BIN, false, book.func()).capture;
  std::set<pid_t> captureProcs;

  struct tc {
    const char* name;
    std::string origin, pin;
    const char* token;
    bool frame;
    int refused;
    const char* logged;  // the start of the one log line; "" for none
  } cases[] = {
      {"https pinned", https, certs.fingerprint("self"), "tok-e2e", true, 0, ""},
      {"https pinned, token refused", https, certs.fingerprint("self"), "someone-else", false, 401,
       ""},
      {"https, another certificate pinned", https, certs.fingerprint("self2"), "tok-e2e", false, 0,
       "jetkvm of j1: signaling: tls handshake: certificate verify failed"},
      {"https, nothing pinned", https, "", "tok-e2e", false, 0,
       "jetkvm of j1: signaling: tls handshake: certificate verify failed"},
      {"plain http agreed to", http, "", "tok-e2e", true, 0, ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    kvmConfig cfg{"jetkvm", c.origin, "", "", false, c.pin, c.origin == http, "dc"};
    kvmTarget t(reader, "j1", cfg);
    int ices = 0;
    jetCapture got;
    // Ample time: the point is the picture, not the pace of a shared test machine.
    jetCtx ctx{{}, base::MonoNow() + 30 * base::Second};
    ASSERT_FALSE(relayNs->run([&] { got = cap(ctx, "j1", t, c.token, [&] { ices++; }); }));
    std::vector<std::string> lines = book.take();
    for (pid_t p : testing::captureChildren()) {
      captureProcs.insert(p);
      // What a capture set up is gone with it: the process takes the next one with no peer
      // of the last left running.
      for (const auto& task : std::filesystem::directory_iterator(
               "/proc/" + std::to_string(p) + "/task"))
        EXPECT_THAT(testing::readFile(task.path() / "comm"), Not(HasSubstr("webrtcbin")));
    }
    EXPECT_EQ(captureProcs.size(), 1u);
    EXPECT_EQ(got.refused, c.refused) << ::testing::PrintToString(lines);
    if (!c.frame) {
      EXPECT_EQ(got.what, jetCapture::nothing);
      EXPECT_EQ(ices, 0);
      if (*c.logged) {
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_THAT(lines[0], ::testing::StartsWith(c.logged));
      } else {
        EXPECT_THAT(lines, IsEmpty());
      }
      continue;
    }
    ASSERT_EQ(got.what, jetCapture::frame) << ::testing::PrintToString(lines);
    EXPECT_EQ(ices, 1);
    // SPS first, then PPS and the IDR slices.
    ASSERT_GT(got.keyframe.size(), 5u);
    EXPECT_EQ(got.keyframe.substr(0, 4), std::string("\0\0\0\1", 4));
    EXPECT_EQ(got.keyframe[4] & 0x1F, 7);
    auto [jpeg, jerr] = ffmpegJPEG({}, 5 * base::Second, ffmpeg, got.keyframe);
    ASSERT_FALSE(jerr) << jerr.Text();
    EXPECT_EQ(jpegWidth(jpeg), 480);
  }
}

}  // namespace
}  // namespace vantoric
