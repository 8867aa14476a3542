// jetkvm.h: JetKVM pictures and the console hand-over. One jetPic per JetKVM machine: while a
// phone watches it, a picture at most every 30 s (sign in, a WebRTC capture of one keyframe,
// ffmpeg to JPEG), only while the JetKVM reports over MQTT that nobody is in its console; the
// session token is kept in jetkvm.json and handed to a phone that asks for the console.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task.h"
#include "base/time.h"
#include "mqtt/broker.h"
#include "relay/store/home.h"
#include "relay/kvm/reader.h"
#include "relay/kvm/http.h"
#include "wsock/wsock.h"

namespace vantoric {

// Largest JPEG the relay takes from ffmpeg.
constexpr size_t jpegMax = 524288;

// A failure of sign-in or of the console hand-over; until is set for lockedOut.
struct jetFail {
  errc code;
  std::string text;
  base::Time until{};
};

// One entry of jetkvm.json.
struct jetTokenRec {
  std::string origin, token;
  bool operator==(const jetTokenRec&) const = default;
};

// The bounds of one attempt: stop ends it early, deadline (real monotonic clock) ends it.
struct jetCtx {
  std::stop_token stop;
  base::MonoTime deadline{};
  bool ended() const { return stop.stop_requested() || base::MonoNow() >= deadline; }
  base::Duration left() const;
};

// What one capture gave.
struct jetCapture {
  enum kind { nothing, frame, noSignal } what = nothing;
  std::string keyframe;  // Annex B: SPS, PPS, IDR slices
  int refused = 0;       // HTTP status of a refused signalling upgrade, 0 when none
};

// One capture of a keyframe from the JetKVM (the WebRTC side): given the attempt's bounds,
// the machine id, its KVM target, the token (possibly empty) and the call to make once when
// ICE connects. Logs its own failures; a refused upgrade comes back in refused.
using jetCaptureFunc =
    std::function<jetCapture(const jetCtx& ctx, const std::string& id, kvmTarget& t,
                             const std::string& token, const std::function<void()>& iceUp)>;

// The signalling WebSocket's dial result: the connection, or the HTTP status of a refused
// upgrade (0 when none) and the error.
struct jetDial {
  std::unique_ptr<wsock::Conn> conn;
  int status = 0;
  base::Error err;
};
// Opens the JetKVM's signalling WebSocket with the cookie when token is not empty.
jetDial jetDialSignal(std::stop_token stop, kvmTarget& t, const std::string& token);

// The WebRTC stack as a capture needs it: one peer connection with a receive-only H.264 video
// transceiver (payload types 102-107, no RTCP feedback, UDP only, no mDNS candidates). Events
// may come on any thread of the stack's. answer and addCandidate run on the signalling reader's
// task, possibly while close runs on the capture's: the peer serialises them, and calls after
// close fail.
struct jetPeerEvents {
  std::function<void(const base::OJson& candidateInit)> localCandidate;
  std::function<void(const std::string& state)> iceState;   // "connected", "failed", ...
  std::function<void(const std::string& state)> peerState;  // "failed", "closed", ...
  std::function<void(const std::string& mime)> track;       // the incoming track's codec
  std::function<void(std::string_view packet)> rtp;         // its RTP packets, in order
};
struct jetPeerSettings {
  bool allowLoopback = false;  // gather loopback candidates too
};
class jetPeer {
 public:
  virtual ~jetPeer() = default;
  // Makes the offer, sets it as local description and gives its SDP.
  virtual base::Result<std::string> offer() = 0;
  virtual base::Error answer(const std::string& sdp) = 0;
  virtual base::Error addCandidate(const base::OJson& candidateInit) = 0;
  // Closes the connection; no event comes after it returns.
  virtual void close() = 0;
};
using jetPeerFactory =
    std::function<base::Result<std::unique_ptr<jetPeer>>(const jetPeerSettings&, jetPeerEvents)>;

// Most remote candidates held back until the answer.
constexpr size_t jetHeldCandidates = 64;

// One capture over the signalling WebSocket with a peer from make: a keyframe, no signal
// (ICE came up but the time ran out first), or nothing; a refused upgrade comes back in
// refused. Logs as "jetkvm of <id>: ...".
jetCapture jetTakeVideo(const jetCtx& ctx, const std::string& id, kvmTarget& t,
                        const std::string& token, const std::function<void()>& iceUp,
                        const jetPeerFactory& make, const jetPeerSettings& settings,
                        const base::LogFunc& logf);

// Captures in child processes: program (this executable) run as "jetkvm-capture", one framed
// request with the token on its standard input per capture, events back on its standard
// output. A child that gave its outcome is kept for the next capture (one at a time each, up to
// jetCaptureKept idle ones, each for at most jetCaptureUses captures) and ended after idleFor
// without one, by rest, or when both functions are gone. ICE coming up is passed on to iceUp,
// the child's log lines go to logf; a child is killed (its whole group) at the context's end or
// on output that does not read, and always reaped, and a child that dies ends this capture only
// ("the capture process ..."); the next capture starts a new one. env holds "NAME=value"
// settings for the child besides the relay's own environment.
struct jetChildCaptures {
  jetCaptureFunc capture;
  std::function<void()> rest;  // ends the idle children now
};
constexpr size_t jetCaptureKept = 4;
constexpr int jetCaptureUses = 100;
jetChildCaptures jetChildCapture(std::string program, bool allowLoopback, base::LogFunc logf,
                                 std::vector<std::string> env = {},
                                 base::Duration idleFor = 60 * base::Second);
// Runs program's "jetkvm-capture --probe" (at most limit, or until stop): an error naming what a capture lacks
// on this machine (libraries or GStreamer elements), or none.
base::Error jetProbeCapture(const std::string& program, base::Duration limit,
                            std::stop_token stop = {}, const std::vector<std::string>& env = {});
// The child's side: reads requests from fd in until its end, captures for each with peers from
// make and writes the events to fd out. Gives the exit code.
int jetCaptureChild(int in, int out, const jetPeerFactory& make);
// The log line of a relay that cannot capture, naming the packages to install.
std::string jetNoCaptureLine(const base::Error& why);

// The value of the first authToken cookie among Set-Cookie values when it is 1 to 4096 of
// A-Z a-z 0-9 . _ ~ + / = -; else empty.
std::string jetAuthCookie(const std::vector<std::string>& setCookies);
// Retry-After in whole seconds, 1 s to 24 h; 15 min when missing, not a number or negative.
base::Duration retryAfter(const std::string& header);
// {"password":"..."} with bytes below 0x20 as \u00xx and " and \ escaped; all else as is.
std::string jetLoginBody(const std::string& password);
// The full path of an executable name on PATH.
base::Result<std::string> lookPath(const std::string& name);
// ffmpeg turning one H.264 access unit into a JPEG at most 480 pixels wide, stopped after limit
// or at stop; more than jpegMax bytes stop it with "the picture is larger than the relay reads".
base::Result<std::string> ffmpegJPEG(std::stop_token stop, base::Duration limit,
                                     const std::string& program, const std::string& h264);
extern const base::Error errPictureTooLarge;

class jetPics {
 public:
  jetPics();
  ~jetPics();
  jetPics(const jetPics&) = delete;
  jetPics& operator=(const jetPics&) = delete;

  kvmReader* kv = nullptr;
  mqttBroker* mqtt = nullptr;
  base::LogFunc logf;
  std::function<base::Time()> now = [] { return std::chrono::system_clock::now(); };
  // Watch, console and lock-out ends and the 30 s between attempts: monotonic.
  std::function<base::MonoTime()> mono = base::MonoNow;
  std::function<bool(std::stop_token, base::Duration)> sleep = base::SleepCtx;
  std::function<base::Result<std::string>(const std::string&)> findProgram = lookPath;
  std::function<base::Result<std::string>(std::stop_token, base::Duration, const std::string&,
                                          const std::string&)>
      decode = ffmpegJPEG;
  // Empty: this relay cannot capture video; the status is then no-ffmpeg. Set before loop, or
  // later through setCapture.
  jetCaptureFunc capture;
  // Ends what capture keeps between captures (its processes): run when the loop has ended and
  // when the home is left without a JetKVM. Set with capture.
  std::function<void()> captureRest;
  bool allowLoopback = false;
  base::Duration every = 30 * base::Second;
  base::Duration watchFor = 45 * base::Second;
  base::Duration consoleHold = 60 * base::Second;
  base::Duration whole = 10 * base::Second;
  base::Duration decodeFor = 5 * base::Second;
  base::Duration tickEvery = base::Second;
  base::Duration consoleFor = 15 * base::Second;
  std::function<void()> changed = [] {};
  std::function<base::Error(const base::Json&)> write = [](const base::Json&) {
    return base::Error();
  };

  // The capture is being looked for (no-ffmpeg meanwhile, and no "cannot capture" line yet).
  void deciding();
  // The capture found, or none with the line that says why; pushes the changed status.
  void setCapture(jetCaptureFunc f, const std::string& whyNot, std::function<void()> rest = {});
  void setHome(const std::vector<machine>& ms);
  // Waits until the home has a JetKVM; false when stop came first. Finding out whether video
  // can be captured costs a child process and seconds of CPU, which a home without one skips.
  bool awaitJetKVM(std::stop_token stop);
  // Takes jetkvm.json as read (an empty object when it was not readable).
  void load(const base::OJson& file);
  void save();
  void lift(const std::string& id);
  void watch(const std::string& id);
  // Whether a push is due for id.
  bool poke(const std::string& id);
  // Ticks until stop, then waits for the running sessions.
  void loop(std::stop_token stop);
  void tick();
  jetView view(const std::string& id);
  std::optional<std::pair<std::string, base::Time>> latest(const std::string& id);
  struct consoleResult {
    std::string token;
    std::optional<jetFail> fail;
  };
  consoleResult console(const std::string& id);
  // Waits for the running sessions (for tests and the stop).
  void waitSessions() { sessions_.Wait(); }

 private:
  struct session {
    std::stop_source src;
    std::promise<void> done;
    std::shared_future<void> ended = done.get_future().share();
    bool ice = false;
    uint64_t startSeq = 0;
    bool dropped = false;
  };

  struct pic {
    std::string id;
    kvmConfig cfg;
    std::mutex signMu;  // one sign-in at a time; before mu
    std::string token;
    bool noPassword = false;
    std::optional<errc> verdict;  // noLogin, refused, signedOut or lockedOut; none: may try
    base::Time until{};          // shown end of locked-out
    base::MonoTime untilMono{};  // when locked-out ends
    base::MonoTime watchUntil{}, consoleUntil{}, nextAt{};
    bool busy = false;
    uint64_t ignoreSeq = 0;
    std::shared_ptr<session> sess;
    std::string jpeg;
    base::Time at{};
    bool snapped = false, signal = false;
    std::string lastSig;
  };
  struct credResult {
    std::string token;
    std::optional<jetFail> fail;
  };
  credResult credential(const jetCtx& ctx, const std::shared_ptr<pic>& p, kvmTarget& t);
  credResult signIn(const jetCtx& ctx, const std::shared_ptr<pic>& p, kvmTarget& t);
  void setVerdict(const std::shared_ptr<pic>& p, errc verdict,
                  base::Duration lockFor = {});
  std::optional<jetFail> probe(const jetCtx& ctx, const std::shared_ptr<pic>& p, kvmTarget& t);
  void run(std::stop_token tok, const std::shared_ptr<pic>& p, const std::shared_ptr<session>& s);
  struct attemptResult {
    std::optional<std::string> jpeg;
    bool noSignal = false;
  };
  attemptResult attempt(const jetCtx& ctx, const std::shared_ptr<pic>& p,
                        const std::shared_ptr<session>& s);
  void iceConnected(const std::shared_ptr<pic>& p, const std::shared_ptr<session>& s);
  errc statusLocked(pic& p, int64_t& until);
  bool shownLocked(const std::string& id);
  bool dirtyLocked(pic& p);
  void countLocked(pic& p);
  bool mayOfferLocked(pic& p);
  bool programsLocked();

  std::stop_token ctx_;
  std::mutex mu;  // guards pics_ and every pic field but signMu; after signMu and saveMu
  std::map<std::string, std::shared_ptr<pic>> pics_;
  std::mutex saveMu;  // serialises save; guards saved_; before mu
  std::map<std::string, jetTokenRec> saved_;
  std::atomic<bool> toldNoCapture_{false};
  bool captureDecided_ = true;  // guarded by mu
  std::condition_variable_any homeCv_;  // with mu: pics_ gained a JetKVM
  std::string noCaptureWhy_;    // guarded by mu
  base::TaskGroup sessions_;  // last: its tasks end before the rest goes
};

}  // namespace vantoric
