// reader.h: the KVM reader. One target per machine of the home with a KVM: PiKVMs are read over
// their HTTP API (ATX LEDs, a small snapshot at most every 30 s, button presses), JetKVMs over
// their metrics page (DC power). A KVM that cannot be used is held until the user acts; one
// that answers unexpectedly is backed off. Knows nothing of phones: it gives values and codes.
#pragma once

#include <cstdint>
#include <functional>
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
#include "channel/crypto.h"
#include "mqtt/broker.h"
#include "mqtt/kvm_types.h"
#include "relay/store/home.h"
#include "relay/kvm/http.h"

namespace vantoric {

class kvmReader;

// Body limits of the exchanges.
constexpr size_t kvmSmallLimit = 65536;      // sign-in, /api/atx, the ATX press
constexpr size_t kvmSnapshotLimit = 524288;  // the snapshot
constexpr size_t kvmMetricsLimit = 262144;   // /metrics

// What the state message carries for a machine's KVM; written in this order, empty ones left
// out (signal only once a picture answer was processed).
struct kvmState {
  std::string kind;
  errc status = errc::reading;
  std::string fingerprint, error;
  int64_t readAt = 0;
  std::optional<kvmATX> atx;
  int64_t pictureAt = 0;
  std::optional<bool> signal;
  std::optional<kvmDC> dc;
  std::string mqtt;
  std::optional<errc> picture;
  int64_t until = 0;
};

// A JetKVM picture manager's view of a machine, for the state message and the picture
// request. The reader asks for it without holding any lock of its own.
struct jetView {
  std::optional<errc> picture;  // the picture status word; none: the manager has no view
  int64_t until = 0, pictureAt = 0;
  std::optional<bool> signal;
};

// What a press gave: no code is success; status is the status word or verdict that stopped a
// kvmHeld press.
struct pressResult {
  std::optional<errc> code;
  std::string message;
  std::optional<errc> status;
};

// One KVM.
class kvmTarget : public std::enable_shared_from_this<kvmTarget> {
 public:
  kvmTarget(kvmReader& k, std::string id, kvmConfig cfg);

  kvmReader& k;
  const std::string id;
  const kvmConfig cfg;
  std::string scheme;    // http or https
  std::string hostname;  // without port or IPv6 brackets
  kvmEndpoint ep;        // the client's settings, fixed at making

  // Presses the PiKVM's ATX button: word is on, off, off_hard or reset_hard. Starts the fast
  // reads when the press reached the PiKVM or got no answer. Codes kvmHeld, kvmNoAnswer,
  // kvmNotWired, kvmBusy and failed.
  pressResult press(const std::string& word);
  // Lifts a hold: status reading, failures and back-off cleared.
  void lift();
  // One exchange with extra headers; no verdict on http-not-allowed is ever sent.
  kvmOutcome doHeader(std::stop_token stop, const std::string& method, const std::string& path,
                      const httpHeaders& extra, size_t limit, const std::string* body);
  // Takes the token as a cookie (when not empty) and a form body (when given).
  kvmOutcome doReq(const std::string& method, const std::string& path, const std::string& token,
                   size_t limit, const std::string* body);
  std::optional<errc> getVerdict();
  errc getStatus();

  // One read as a round does it; skipped while held or backed off.
  void work();
  bool readATX();
  void readSnapshot();
  void readMetrics();
  // Text that changes when a read changed what phones see.
  std::string signature();

  std::mutex sign;  // one sign-in at a time; taken before mu
  std::mutex mu;    // guards the fields below; taken after the reader's mu, before the broker's
  std::optional<errc> verdict;  // none: not held
  errc status = errc::reading;
  std::string fingerprint, errText;
  base::Time readAt{};
  std::string token;
  bool fresh = false;
  std::optional<kvmATX> atx;
  std::optional<std::string> picture;
  base::Time pictureAt{};
  bool snapped = false;
  bool signal = false;
  std::optional<kvmDC> dc;
  int failures = 0;
  base::MonoTime retryAt{}, nextSnap{}, fastUntil{};  // on the reader's mono clock
  bool fastRunning = false;

 private:
  struct sessionResult {
    std::string token;
    std::optional<kvmFail> fail;
  };
  sessionResult session();
  sessionResult signIn();
  kvmOutcome piDo(const std::string& method, const std::string& path, size_t limit);
  void apply(const kvmFail& f);
  void hold(errc verdict, const std::string& fingerprint);
  void setStatus(errc word, const std::string& text);
  bool fastRead();
  friend class kvmReader;
};

class kvmReader {
 public:
  explicit kvmReader(std::string rootsFile = "");
  ~kvmReader();

  channel::PrivateKey seal;
  base::LogFunc logf;
  std::function<base::Time()> now = base::Now;  // read_at, picture times, certificate expiry
  // Back-offs, snapshot intervals and fast-read windows: a wall-clock step moves none of them.
  std::function<base::MonoTime()> mono = base::MonoNow;
  // Pauses a fast-read task; false when the stop came first.
  std::function<bool(std::stop_token, base::Duration)> sleep = base::SleepCtx;
  base::Duration callTimeout = 5 * base::Second;
  // Called after every round with targets, and when a fast read changes what phones see.
  std::function<void()> afterRound = [] {};
  mqttBroker* mqtt = nullptr;  // none: no MQTT view in the state
  // The picture manager's view of a JetKVM machine; empty: no manager.
  std::function<jetView(const std::string& id)> jetViewOf;
  // The picture manager's latest picture of a JetKVM machine.
  std::function<std::optional<std::pair<std::string, base::Time>>(const std::string& id)>
      jetLatest;

  // Takes the home's machines: a target whose KVM settings are unchanged is kept and lifted,
  // the others are made anew. Call with no lock of the caller's that a callback takes.
  void setHome(const std::vector<machine>& ms);
  std::shared_ptr<kvmTarget> find(const std::string& id);
  void lift(const std::string& id);
  // One round over all targets, at most 4 at once; afterRound when there were targets.
  void round();
  std::optional<kvmState> state(const std::string& id);
  // A DC reading heard over MQTT; true when it changed what is stored.
  bool setDC(const std::string& id, bool on, double volts, double amps, double watts);
  struct picture {
    std::string jpeg;
    base::Time at{};
  };
  std::optional<picture> latest(const std::string& id);
  // Reads t every 2 s until 30 s after the latest call, on one task per target.
  void startFast(const std::shared_ptr<kvmTarget>& t);
  // Stops the fast-read tasks and waits for them.
  void stop();

  certRoots roots;

 private:
  std::mutex mu;  // guards targets; taken before a target's mu
  std::vector<std::shared_ptr<kvmTarget>> targets;
  base::TaskGroup fast;  // last: its tasks end before the rest goes
};

// The rules the reader holds answers to.
std::optional<kvmATX> parseATX(std::string_view body);
std::optional<kvmDC> parseDC(std::string_view text);
// The auth_token cookie among Set-Cookie values, when it is acceptable; else empty.
std::string authCookie(const std::vector<std::string>& setCookies);
// A form value: A-Z a-z 0-9 - . _ ~ kept, space as +, every other byte %XX (upper case).
std::string formEncode(std::string_view s);

}  // namespace vantoric
