// jetkvm_session_test.cpp: tests of a capture's signalling: the relay's side of the exchange
// against a signalling stand-in (Python websockets), with the WebRTC stack replaced by a scripted
// peer behind its interface, so that every outcome of the exchange is driven on purpose.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/encoding.h"
#include "base/format.h"
#include "relay/kvm/jetkvm.h"
#include "support/log_book.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string SPS("\x67\x42\xe0\x1f", 4), PPS("\x68\xce\x3c\x80", 4), IDR("\x65idr", 4);

std::string stapPacket(uint16_t seq) {
  std::string b(12, '\0');
  b[0] = char(0x80), b[1] = char(0x80 | 102), b[2] = char(seq >> 8), b[3] = char(seq);
  b += '\x18';
  for (const auto& n : {SPS, PPS, IDR}) b += char(0), b += char(n.size()), b += n;
  return b;
}

// The signalling stand-in, stopped by pid.
struct signalStandIn {
  pid_t pid = -1;
  int port = 0;
  int out = -1;  // its standard output: the port, then a line for each connection's end
  std::string ctl, log;
  explicit signalStandIn(const std::string& dir) : ctl(dir + "/ctl.json"), log(dir + "/log") {
    std::ofstream(ctl) << "{}";
    int o[2];
    if (pipe2(o, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(o[1], 1);
      std::string py = std::string(VANTORIC_SOURCE_DIR) + "/tests/support/jetkvm_signal.py";
      execl("/usr/bin/python3", "python3", py.c_str(), ctl.c_str(), log.c_str(), nullptr);
      _exit(127);
    }
    close(o[1]);
    out = o[0];
    port = std::atoi(line().c_str());
  }
  ~signalStandIn() {
    if (pid > 0) kill(pid, SIGTERM), waitpid(pid, nullptr, 0);
    if (out >= 0) close(out);
  }
  // The next line it prints; empty when none comes within the hang guard.
  std::string line() {
    std::string l;
    char c;
    pollfd pfd{out, POLLIN, 0};
    while (poll(&pfd, 1, 30000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }
  // Waits until a connection has ended and its messages are in the log.
  bool ended() { return line() == "end"; }
  void control(const base::Json& j) { std::ofstream(ctl) << j.dump(); }
  std::vector<base::OJson> entries() {
    std::ifstream f(log);
    std::vector<base::OJson> out;
    for (std::string l; std::getline(f, l);) out.push_back(base::OJson::parse(l));
    return out;
  }
  std::vector<std::string> got() {
    std::vector<std::string> out;
    for (auto& e : entries())
      if (e.contains("got")) out.push_back(e["got"]);
    return out;
  }
};

// How the scripted peer behaves once it has the answer.
struct peerPlan {
  bool ice = true;
  std::string mime = "video/H264";
  bool keyframe = true;
  std::string answerErr;
  // When not zero, the keyframe comes once this many remote candidates were added, instead of
  // with the answer, so that the capture cannot end before they are read.
  size_t keyframeAfterCands = 0;
};

struct peerLog {
  std::mutex mu;
  std::vector<std::string> answers, cands;
  bool closed = false;
};

struct scriptedPeer : jetPeer {
  jetPeerEvents ev;
  peerPlan plan;
  std::shared_ptr<peerLog> log;
  base::OJson cand(const std::string& c) {
    return base::OJson{{"candidate", c}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  }
  base::Result<std::string> offer() override {
    ev.localCandidate(cand("candidate:1 1 udp 1 10.0.0.1 5000 typ host"));
    ev.localCandidate(cand("candidate:2 1 udp 1 10.0.0.1 5001 typ host"));
    return {"v=0 offer", {}};
  }
  base::Error answer(const std::string& sdp) override {
    {
      std::lock_guard lk(log->mu);
      log->answers.push_back(sdp);
    }
    if (!plan.answerErr.empty()) return base::Error::New(plan.answerErr);
    ev.localCandidate(cand("candidate:3 1 udp 1 10.0.0.1 5002 typ host"));
    if (plan.ice) ev.iceState("checking"), ev.iceState("connected"), ev.iceState("completed");
    ev.track(plan.mime);
    if (plan.keyframe && plan.keyframeAfterCands == 0) keyframe();
    return {};
  }
  base::Error addCandidate(const base::OJson& c) override {
    size_t n;
    {
      std::lock_guard lk(log->mu);
      log->cands.push_back(c["candidate"]);
      n = log->cands.size();
    }
    if (plan.keyframe && n == plan.keyframeAfterCands) keyframe();
    return {};
  }
  void keyframe() { ev.rtp(stapPacket(1)), ev.rtp(stapPacket(2)); }
  void close() override {
    std::lock_guard lk(log->mu);
    log->closed = true;
  }
};

std::string answerMsg(const std::string& type = "answer") {
  base::OJson d{{"type", type}, {"sdp", "v=0 answer"}};
  return base::OJson{{"type", "answer"}, {"data", " " + base::Base64Std(d.dump()) + "\n"}}.dump();
}
std::string candMsg(int i) {
  return base::OJson{{"type", "new-ice-candidate"},
                     {"data", {{"candidate", "candidate:r" + std::to_string(i)}, {"sdpMid", "0"}}}}
      .dump();
}

class captureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sig = std::make_unique<signalStandIn>(dir.path());
    ASSERT_GT(sig->port, 0);
    k.logf = logs.func();
    machine m;
    m.id = "j1";
    m.kvm = kvmConfig{
        "jetkvm", "http://127.0.0.1:" + std::to_string(sig->port), "", "", false, "", true, "dc"};
    k.setHome({m});
  }
  jetCapture take(const peerPlan& plan, base::Duration limit = 10 * base::Second,
                  const std::string& token = "tok", bool failMake = false) {
    plog = std::make_shared<peerLog>();
    jetPeerFactory make = [&](const jetPeerSettings&,
                              jetPeerEvents ev) -> base::Result<std::unique_ptr<jetPeer>> {
      if (failMake) return {nullptr, base::Error::New("no engine")};
      auto p = std::make_unique<scriptedPeer>();
      p->ev = std::move(ev);
      p->plan = plan;
      p->log = plog;
      return {std::move(p), {}};
    };
    jetCtx ctx{{}, base::MonoNow() + limit};
    ups = 0;
    return jetTakeVideo(
        ctx, "j1", *k.find("j1"), token, [this] { ups++; }, make, {}, logs.func());
  }

  testing::TempDir dir;
  std::unique_ptr<signalStandIn> sig;
  testing::LogBook logs;
  kvmReader k;
  std::shared_ptr<peerLog> plog;
  int ups = 0;
};

TEST_F(captureTest, keyframeAfterTheAnswerWithHeldCandidatesInOrder) {
  sig->control({{"script", {"not json", candMsg(1), candMsg(2), answerMsg(), candMsg(3)}}});
  peerPlan plan;
  plan.keyframeAfterCands = 3;
  jetCapture c = take(plan);
  ASSERT_EQ(c.what, jetCapture::frame);
  std::string sc("\0\0\0\1", 4);
  EXPECT_EQ(c.keyframe, sc + SPS + sc + PPS + sc + IDR);
  EXPECT_EQ(ups, 1);
  EXPECT_THAT(plog->answers, ElementsAre("v=0 answer"));
  EXPECT_EQ(plog->cands.size(), 3u);
  EXPECT_EQ(plog->cands[0], "candidate:r1");
  EXPECT_EQ(plog->cands[1], "candidate:r2");
  EXPECT_TRUE(plog->closed);
  EXPECT_THAT(logs.take(), IsEmpty());
  ASSERT_TRUE(sig->ended());
  auto e = sig->entries();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e[0]["cookie"], "authToken=tok");
  EXPECT_THAT(e[0]["agent"].get<std::string>(), ::testing::StartsWith("vantoric-relay/"));
  // The offer, then the candidates held while it was made, then the one that came later.
  auto got = sig->got();
  ASSERT_GE(got.size(), 3u);
  auto offer = base::OJson::parse(got[0]);
  EXPECT_EQ(offer["type"], "offer");
  auto sd = base::DecodeBase64Std(offer["data"]["sd"].get<std::string>());
  EXPECT_EQ(sd.value, R"({"type":"offer","sdp":"v=0 offer"})");
  EXPECT_EQ(base::OJson::parse(got[1])["data"]["candidate"],
            "candidate:1 1 udp 1 10.0.0.1 5000 typ host");
  EXPECT_EQ(base::OJson::parse(got[2])["data"]["candidate"],
            "candidate:2 1 udp 1 10.0.0.1 5001 typ host");
}

TEST_F(captureTest, atMostSixtyFourCandidatesAreHeldBeforeTheAnswer) {
  std::vector<std::string> script;
  for (int i = 0; i < 70; i++) script.push_back(candMsg(i));
  script.push_back(answerMsg());
  sig->control({{"script", script}});
  EXPECT_EQ(take({}).what, jetCapture::frame);
  ASSERT_EQ(plog->cands.size(), 64u);
  EXPECT_EQ(plog->cands.back(), "candidate:r63");
}

TEST_F(captureTest, eachBadExchangeEndsTheCaptureWithItsReason) {
  struct {
    const char* name;
    std::vector<std::string> script;
    bool close;
    peerPlan plan;
    std::string line;
  } cases[] = {
      {"refused",
       {R"({"type":"answer","error":"busy"})"},
       false,
       {},
       "the JetKVM refused the offer"},
      {"not base64", {R"({"type":"answer","data":"!!!"})"}, false, {}, "the answer is not one"},
      {"not an answer", {answerMsg("offer")}, false, {}, "the answer is not one"},
      {"data not a string", {R"({"type":"answer","data":{}})"}, false, {}, "the answer is not one"},
      {"answer refused by the stack",
       {answerMsg()},
       false,
       {true, "video/H264", true, "bad sdp"},
       "the answer was not accepted: bad sdp"},
      {"closed early", {candMsg(1)}, true, {}, "the signaling closed before the answer"},
      {"not H.264",
       {answerMsg()},
       false,
       {true, "video/VP8", false, ""},
       "the JetKVM answered with video/VP8, not H.264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sig->control({{"script", c.script}, {"close", c.close}});
    jetCapture got = take(c.plan);
    EXPECT_EQ(got.what, jetCapture::nothing);
    EXPECT_THAT(logs.take(), ElementsAre("jetkvm of j1: no picture, " + c.line));
    EXPECT_TRUE(plog->closed);
  }
}

TEST_F(captureTest, noSignalOnlyWhenICECameUp) {
  sig->control({{"script", {answerMsg()}}});
  jetCapture c = take({true, "video/H264", false, ""}, 300 * base::Millisecond);
  EXPECT_EQ(c.what, jetCapture::noSignal);
  c = take({false, "video/H264", false, ""}, 300 * base::Millisecond);
  EXPECT_EQ(c.what, jetCapture::nothing);
  EXPECT_THAT(logs.take(), IsEmpty());
}

TEST_F(captureTest, refusedUpgradeAndFailedSetUp) {
  sig->control({{"need_cookie", true}});
  jetCapture c = take({}, 10 * base::Second, "");
  EXPECT_EQ(c.refused, 401);
  EXPECT_THAT(logs.take(), IsEmpty());
  sig->control({{"status", 500}});
  c = take({});
  EXPECT_EQ(c.refused, 0);
  EXPECT_THAT(logs.take(),
              ElementsAre("jetkvm of j1: signaling: websocket upgrade refused: HTTP 500"));
  sig->control({});
  c = take({}, 10 * base::Second, "tok", true);
  EXPECT_EQ(c.what, jetCapture::nothing);
  EXPECT_THAT(logs.take(), ElementsAre("jetkvm of j1: no picture, no engine"));
}

TEST_F(captureTest, plainHTTPNeedsItsFlag) {
  machine m;
  m.id = "j1";
  m.kvm = kvmConfig{
      "jetkvm", "http://127.0.0.1:" + std::to_string(sig->port), "", "", false, "", false, "dc"};
  k.setHome({m});
  jetCapture c = take({});
  EXPECT_EQ(c.what, jetCapture::nothing);
  EXPECT_THAT(logs.take(), ElementsAre("jetkvm of j1: signaling: plain HTTP is not agreed to "
                                       "for this JetKVM"));
  EXPECT_THAT(sig->entries(), IsEmpty());
}

}  // namespace
}  // namespace vantoric
