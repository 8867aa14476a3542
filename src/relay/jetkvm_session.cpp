// The JetKVM's signalling WebSocket. The WebRTC capture itself sits behind jetCaptureFunc.
#include "base/format.h"
#include "base/version.h"
#include "relay/jetkvm.h"

namespace vantoric {

// Opens the signalling WebSocket in one pass: it refuses plain HTTP that the target's config does
// not allow, splits the origin, maps its scheme to ws or wss, then dials with the token as a
// cookie. Each failure returns early with err set, and conn is filled only on success.
jetDial jetDialSignal(std::stop_token stop, kvmTarget& t, const std::string& token) {
  jetDial d;
  if (t.scheme == "http" && !t.cfg.http) {
    d.err = base::Error::New("plain HTTP is not agreed to for this JetKVM");
    return d;
  }
  auto o = splitOrigin(t.cfg.origin);
  if (!o) {
    d.err = base::Error::New("the JetKVM's origin is not usable");
    return d;
  }
  std::string url = (o->scheme == "https" ? "wss://" : "ws://") + o->hostPort +
                    "/webrtc/signaling/client";
  wsock::Options opt;
  opt.header.push_back({"User-Agent", std::string("vantoric-relay/") + version});
  if (!token.empty()) opt.header.push_back({"Cookie", "authToken=" + token});
  opt.max = 65536;
  opt.handshakeTimeout = t.ep.callTimeout;
  opt.tls.serverName = t.hostname;
  kvmTarget* tp = &t;
  // The callback keeps a pointer to t, so t must outlive each call of it.
  opt.tls.verifyCert = [tp](X509_STORE_CTX* ctx) {
    certRoots& roots = tp->ep.roots ? *tp->ep.roots : tp->k.roots;
    base::Time at = tp->ep.now ? tp->ep.now() : std::chrono::system_clock::now();
    return !verifyCert(ctx, tp->hostname, tp->cfg.pin, roots, at);
  };
  auto [conn, err] = wsock::Dial(stop, url, opt);
  if (err) {
    // Only a StatusError carries an HTTP code; after other errors status stays 0.
    if (auto* se = err.As<wsock::StatusError>()) d.status = se->Code;
    d.err = err;
    return d;
  }
  d.conn = std::move(conn);
  return d;
}

}  // namespace vantoric
