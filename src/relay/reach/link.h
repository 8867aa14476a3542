// link.h: the link to the backend, over which phones away from home reach the relay. One
// outgoing WebSocket, kept while the relay has something to offer there, carries any number of
// phone connections; each is handed to the relay's own connection server as a stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/stream.h"
#include "base/task.h"
#include "base/time.h"
#include "channel/identity.h"
#include "relay/store/store.h"
#include "wsock/wsock.h"

namespace vantoric {

// The backend's address when --backend is not given.
extern const char* const defaultBackend;

// Turns a backend address (http or https, with a host and no path but "/") into the link's
// ws or wss address with the path /api/v1/relay/link; port and query stay.
base::Result<std::string> linkURL(const std::string& backend);

// What the backend is told of the relay.
struct linkStatus {
  std::string Version;
  std::vector<std::string> Accounts;  // sorted
  bool Pairing = false;

  // A link is kept only for an account or an open pairing.
  bool wanted() const { return !Accounts.empty() || Pairing; }
  bool operator==(const linkStatus&) const = default;
};
// Compact JSON with the keys version, accounts (an empty list as []) and pairing, in this
// order.
std::string linkStatusJSON(const linkStatus& s);

// linkOnce's error when the link was closed for being no longer wanted.
extern const base::Error errLinkUnwanted;  // "no account and no pairing, so no link"
// The first message was not 0x01 and 32 challenge bytes.
extern const base::Error errNoChallenge;  // "the backend's first message is not a challenge"

// The connection server's side of a carried connection, each doing what the server does for
// a LAN connection. Called without any lock of the link held, except acquire (see open).
struct linkServer {
  // Takes one of the connection places shared with the LAN for s: 0, or the limit that left no
  // place.
  std::function<int(const std::shared_ptr<base::Stream>&)> acquire;
  std::function<void(base::Stream*)> release;  // gives s's place back
  std::function<void(const std::shared_ptr<base::Stream>&)> track;
  std::function<void(base::Stream*)> untrack;
  // Serves one connection (handshake, requests) until it ends.
  std::function<void(std::shared_ptr<base::Stream>)> handleConn;
};

// The steady clock: how long a link stayed up must not follow the wall clock's steps.

// The backend link of one relay. Fields are set before runLink and not changed after.
struct backendLink {
  std::string addr;                    // ws or wss address; empty: no link is ever opened
  wsock::TLSConfig tls{};              // empty: the system's roots (OpenSSL's store, SSL_CERT_FILE)
  base::Duration poll = base::Second;  // status checks while unwanted, and while up
  base::Duration min = 5 * base::Second;      // first back-off after a failure
  base::Duration max = 300 * base::Second;    // the back-off's cap
  base::Duration stable = 60 * base::Second;  // a link up this long resets the back-off
  base::Duration ping = 30 * base::Second;    // keep-alive pings after this long unwritten
  base::Duration idle = 90 * base::Second;    // the backend must send something this often
  // The challenge must come this soon after the upgrade: pings and their answers would keep
  // the idle limit from ever ending a backend that sends nothing else. On the real clock.
  base::Duration challengeWait = 10 * base::Second;

  relayStore* st = nullptr;
  const channel::Identity* id = nullptr;
  linkServer srv;
  base::TaskGroup* tasks = nullptr;  // watch and the tasks of each carried connection
  base::LogFunc logf;
  base::LogLimiter strangerLog;  // refused opens: the backend may send any number of them
  // The wall clock: pairing expiry and link.json's time.
  std::function<base::Time()> now = base::Now;
  std::function<base::MonoTime()> mono = base::MonoNow;  // measures how long a link stayed up
  // Sleeps d, or less when stop comes first (then false). Drives the back-off and the polls.
  std::function<bool(std::stop_token, base::Duration)> sleep = base::SleepCtx;

  // Keeps the link while it is wanted, backing off after failures (min, doubling to max, each
  // plus up to a quarter), until stop.
  void runLink(std::stop_token stop);
  // The version, the accounts of the paired devices and whether a pairing is open.
  base::Result<linkStatus> status();
  // Writes link.json (up, now); a failure is logged and otherwise ignored.
  void setLinkUp(bool up);
  // One link from dial to its end. up is when it came up (none when it never did); err is
  // errLinkUnwanted when watch closed it, else why reading ended.
  struct onceResult {
    std::optional<base::MonoTime> up;
    base::Error err;
  };
  onceResult linkOnce(std::stop_token stop, const linkStatus& s);
  // 0x02, the identity's 65-byte key, its SignLink signature of the challenge, the status JSON.
  base::Result<std::string> linkHelloMsg(std::string_view challenge, const linkStatus& s);
};

// d plus a uniformly random 0 to d/4 (inclusive), to the nanosecond.
base::Duration jittered(base::Duration d);

}  // namespace vantoric
