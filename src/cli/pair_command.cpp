// pair_command.cpp: `relay pair`, a short process beside the relay that opens a one-time pairing
// code, shows it as a QR code and as text, and waits until the relay records the new phone.
#include "cli/pair_command.h"

#include <signal.h>

#include <map>

#include "base/encoding.h"
#include "base/format.h"
#include "cli/system.h"
#include "channel/code.h"
#include "qr/qr.h"
#include "relay/reach/addresses.h"
#include "base/signals.h"

namespace vantoric {

using base::Error;
using base::Errorf;
using base::Sprintf;

namespace {

constexpr base::Duration codeLife = 10 * base::Minute;
constexpr base::Duration pollEvery = 500 * base::Millisecond;

// "ABCDE-FGHIJ"; any other length as it is.
std::string shownCode(const std::string& code) {
  if (code.size() != 10) return code;
  return code.substr(0, 5) + "-" + code.substr(5);
}

using snapshot = std::map<std::string, int64_t>;  // device id -> PairedAt

// The first device paired with a code since the snapshot: no admission key, and new or paired
// again (a changed PairedAt).
base::Result<lookup<deviceRec>> pairedSince(relayStore& st, const snapshot& before) {
  auto [devs, err] = st.loadDevices();
  if (err) return {{}, err};
  for (const auto& d : devs) {
    if (!d.Admit.empty()) continue;
    auto it = before.find(d.ID);
    if (it == before.end() || it->second != d.PairedAt) return {{d, true, {}}, {}};
  }
  return {};
}

}  // namespace

std::string pairURI(std::string_view pub, const std::vector<std::string>& addrs,
                    std::string_view code) {
  std::string joined;
  for (size_t i = 0; i < addrs.size(); i++) joined += (i ? "," : "") + addrs[i];
  return "vantoric-relay:?v=1&k=" + base::Base64RawURL(pub) + "&a=" + joined +
         "&s=" + std::string(code);
}

std::vector<std::string> typedLines(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return {};
  std::vector<std::string> out{addrs[0]};
  for (const auto& a : addrs) {
    if (!inCGNAT(a)) continue;
    if (a != addrs[0]) out.push_back(a);
    break;
  }
  return out;
}

bool waitLinkUp(std::stop_token ctx, relayStore& st, base::Duration limit, base::Duration step,
                const std::function<bool(std::stop_token, base::Duration)>& sleep) {
  for (base::Duration slept{};; slept += step) {
    if (st.linkUp()) return true;
    if (slept >= limit) return false;
    if (!sleep(ctx, step)) return false;
  }
}

pairEnv newPairEnv(int port, base::WriteFunc output) {
  pairEnv e;
  e.port = port;
  e.output = std::move(output);
  e.colour = stdoutIsTerminal();
  e.self = newSelfKeyEnv();
  return e;
}

Error runPair(std::stop_token ctx, relayStore& st, pairEnv env) {
  auto [keys, perr] = st.prepare();
  if (perr) return perr;
  auto [code, cerr] = channel::NewCode();
  if (cerr) return cerr;

  auto [devs, derr] = st.loadDevices();
  if (derr) return derr;
  snapshot before;
  for (const auto& d : devs) before[d.ID] = d.PairedAt;

  std::vector<ifaceInfo> ifaces;
  if (auto [list, ierr] = env.interfaces(); !ierr) ifaces = std::move(list);
  std::vector<std::string> addrs = relayAddresses(ifaces, env.port, keys.host);

  auto [symbol, qerr] = qr::Encode(pairURI(keys.id.Public(), addrs, code));
  if (qerr) return Errorf("making the QR code: %w", qerr);

  int64_t expires = base::Unix(env.now() + codeLife);
  if (Error e = st.openPairing(code, expires, 0)) return e;
  bool linkUp = env.waitLink(ctx, st);

  const base::WriteFunc& out = env.output;
  out("Scan this in vantoric: Settings, Relays, Pair a relay.\n\n");
  Error drawErr = qr::Terminal(
      symbol,
      [&](std::string_view s) {
        out(s);
        return Error();
      },
      env.colour);
  // A code that cannot be closed stays usable until it runs out: say so rather than nothing.
  auto closeCode = [&](Error err) -> Error {
    Error cerr = st.clearPairing();
    if (!cerr) return err;
    return Errorf("%w; the pairing code could not be closed and stays valid until it runs out: %v",
                  err, cerr);
  };
  if (drawErr) return closeCode(drawErr);
  std::string shown = shownCode(code);
  out("\nOr type one of these in the app:\n");
  for (const auto& a : typedLines(addrs)) out(Sprintf("  %s %s\n", a, shown));
  if (linkUp) {
    out(Sprintf("  %s %s   (from anywhere, through vantoric)\n", keys.id.ID(), shown));
  } else {
    out("  (From anywhere, through vantoric: its server could not be reached from this relay.)\n");
  }
  out(Sprintf("\nRelay fingerprint: %s\n", keys.id.Fingerprint()));
  out(
      Sprintf("The code works once and for %d minutes. Waiting for a device (Ctrl-C to "
              "cancel)...\n",
              10));

  auto paired = [&](const deviceRec& d) {
    out(Sprintf("Paired with %s.\n", d.Name));
    env.self.offer(ctx, out, keys.sshLine);
  };
  for (;;) {
    if (!env.sleep(ctx, pollEvery) || ctx.stop_requested()) break;
    auto [found, ferr] = pairedSince(st, before);
    if (ferr) return ferr;
    if (found.found) {
      paired(found.value);
      return {};
    }
    auto [p, open, lerr] = st.loadPairing(env.now());
    if (lerr) return lerr;
    if (open) continue;
    // Closed: a phone may have paired just before the relay cleared it.
    auto [again, aerr] = pairedSince(st, before);
    if (aerr) return aerr;
    if (again.found) {
      paired(again.value);
      return {};
    }
    if (base::Unix(env.now()) < expires)
      return closeCode(Error::New("the code is void: too many wrong tries"));
    return closeCode(Error::New("the code ran out before a device paired"));
  }

  // Cancelled: a phone that paired meanwhile still counts.
  auto [last, lerr] = pairedSince(st, before);
  if (!lerr && last.found) {
    // The pairing used the code up; closing it again is only tidying.
    (void)st.clearPairing();
    paired(last.value);
    return {};
  }
  return closeCode(Error::New("pairing cancelled"));
}

Error cmdRelayPair(relayStore& st, int port, const base::WriteFunc& out) {
  signalStop stop({SIGINT, SIGTERM, sigHangUp});
  return runPair(stop.token(), st, newPairEnv(port, out));
}

}  // namespace vantoric
