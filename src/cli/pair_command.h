// pair_command.h: `relay pair`, a short process beside the relay that opens a one-time pairing
// code, shows it as a QR code and as text, and waits until the relay records the new phone.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/netif.h"
#include "relay/install/selfkey.h"
#include "relay/store/store.h"

namespace vantoric {

// Polls link.json every step until the link is up (true) or limit has been slept (false); a
// sleep cut short by ctx answers false.
bool waitLinkUp(std::stop_token ctx, relayStore& st, base::Duration limit, base::Duration step,
                const std::function<bool(std::stop_token, base::Duration)>& sleep);
// How long relay pair waits for the backend link, and how often it looks.
constexpr base::Duration pairLinkLimit = 5 * base::Second;
constexpr base::Duration pairLinkStep = 250 * base::Millisecond;

// Everything runPair touches besides the store, so tests can drive it; clocks, sleeps and the
// interface list are the system's as built.
struct pairEnv {
  int port = 7420;  // the relay service's port, shown in the addresses
  base::WriteFunc output;
  bool colour = false;  // draw the QR code black on white with escapes
  std::function<base::Time()> now = base::Now;
  // Sleeps d or until ctx ends; false when it did not sleep the whole time.
  std::function<bool(std::stop_token, base::Duration)> sleep = base::SleepCtx;
  ifacesFunc interfaces = listIfaces;
  // Whether the backend link came up (waitLinkUp for pairLinkLimit in pairLinkStep steps).
  std::function<bool(std::stop_token, relayStore&)> waitLink = [](std::stop_token ctx,
                                                                  relayStore& st) {
    return waitLinkUp(ctx, st, pairLinkLimit, pairLinkStep, base::SleepCtx);
  };
  selfKeyEnv self;
};

// The environment of this process; output is standard output's writer, so colour follows
// whether standard output is a terminal.
pairEnv newPairEnv(int port, base::WriteFunc output);

// Opens a pairing, prints it and waits for a device until one pairs, the code is void or runs
// out, or ctx ends ("pairing cancelled"). pairing.json is cleared on every way out except a
// device paired while waiting (the relay cleared it) and a store error in the wait.
base::Error runPair(std::stop_token ctx, relayStore& st, pairEnv env);

// `relay pair`: runPair under a context that ends on SIGINT, SIGTERM or SIGHUP.
base::Error cmdRelayPair(relayStore& st, int port, const base::WriteFunc& out);

// "vantoric-relay:?v=1&k=<key>&a=<addr>,<addr>&s=<code>"; nothing is percent-encoded.
std::string pairURI(std::string_view pub, const std::vector<std::string>& addrs,
                    std::string_view code);

// The first address and, when another one lies in 100.64.0.0/10, the first such.
std::vector<std::string> typedLines(const std::vector<std::string>& addrs);

}  // namespace vantoric
