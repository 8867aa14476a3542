// jetkvm_session.cpp: the JetKVM's signalling WebSocket. The WebRTC capture itself sits behind
// jetCaptureFunc.
#include <atomic>
#include <cctype>
#include <condition_variable>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"
#include "base/version.h"
#include "relay/kvm/h264.h"
#include "relay/kvm/jetkvm.h"

namespace vantoric {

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
  std::string url =
      (o->scheme == "https" ? "wss://" : "ws://") + o->hostPort + "/webrtc/signaling/client";
  wsock::Options opt;
  opt.header.push_back({"User-Agent", std::string("vantoric-relay/") + version});
  if (!token.empty()) opt.header.push_back({"Cookie", "authToken=" + token});
  opt.max = 65536;
  opt.handshakeTimeout = t.ep.callTimeout;
  opt.tls.serverName = t.hostname;
  kvmTarget* tp = &t;
  opt.tls.verifyCert = [tp](X509_STORE_CTX* ctx) {
    certRoots& roots = tp->ep.roots ? *tp->ep.roots : tp->k.roots;
    return !verifyCert(ctx, tp->hostname, tp->cfg.pin, roots, tp->ep.now());
  };
  auto [conn, err] = wsock::Dial(stop, url, opt);
  if (err) {
    if (auto* se = err.As<wsock::StatusError>()) d.status = se->Code;
    d.err = err;
    return d;
  }
  d.conn = std::move(conn);
  return d;
}

}  // namespace vantoric

namespace vantoric {

namespace {

// The capture's shared state: the one-slot reason and frame, the held local candidates until
// the offer and those before them went out, and whether ICE came up.
struct capState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> reason, frame;
  bool offerSent = false;
  std::vector<base::OJson> localHeld;
  std::atomic<bool> iceUp{false};
  bool h264 = false;
  h264Assembler asm_;

  void fail(const std::string& why) {
    std::lock_guard lk(mu);
    if (!reason) reason = why;
    cv.notify_all();
  }
  void got(std::string k) {
    std::lock_guard lk(mu);
    if (!frame) frame = std::move(k);
    cv.notify_all();
  }
};

base::Error sendSig(wsock::Conn& c, const std::string& type, const base::OJson& data) {
  base::OJson m = base::OJson::object();
  m["type"] = type;
  m["data"] = data;
  return c.WriteText(base::JSONCompact(m));
}

// Reads signalling messages until the WebSocket ends.
void readSignals(wsock::Conn& c, jetPeer& peer, capState& cs) {
  bool answered = false;
  std::vector<base::OJson> held;
  for (;;) {
    auto [m, err] = c.ReadAny();
    if (err) break;
    if (!m.text) continue;
    auto [v, perr] = base::ParseJSON(
        std::string_view(reinterpret_cast<const char*>(m.data.data()), m.data.size()));
    if (perr || !v.is_object()) continue;
    const base::OJson* type = base::Field(v, "type");
    const base::OJson* data = base::Field(v, "data");
    const base::OJson* error = base::Field(v, "error");
    if (type && !type->is_string()) continue;
    if (error && error->is_string() && !error->get<std::string>().empty()) {
      cs.fail("the JetKVM refused the offer");
      return;
    }
    std::string t = type ? type->get<std::string>() : "";
    if (t == "answer") {
      std::optional<std::string> sdp;
      if (data && data->is_string()) {
        auto [raw, derr] = base::DecodeBase64Std(base::Trim(data->get<std::string>()));
        if (!derr) {
          auto [desc, jerr] = base::ParseJSON(raw);
          const base::OJson* dt = jerr ? nullptr : base::Field(desc, "type");
          const base::OJson* ds = jerr ? nullptr : base::Field(desc, "sdp");
          if (dt && dt->is_string() && dt->get<std::string>() == "answer" && ds && ds->is_string())
            sdp = ds->get<std::string>();
        }
      }
      if (!sdp) {
        cs.fail("the answer is not one");
        return;
      }
      if (base::Error aerr = peer.answer(*sdp)) {
        cs.fail(base::Sprintf("the answer was not accepted: %v", aerr));
        return;
      }
      // A candidate the peer refuses is one road fewer; ICE tries the others.
      for (const auto& h : held) (void)peer.addCandidate(h);
      held.clear();
      answered = true;
    } else if (t == "new-ice-candidate") {
      if (!data || !data->is_object()) continue;
      const base::OJson* cand = base::Field(*data, "candidate");
      if (!cand || !cand->is_string() || cand->get<std::string>().empty()) continue;
      if (answered) {
        (void)peer.addCandidate(*data);
      } else if (held.size() < jetHeldCandidates) {
        held.push_back(*data);
      }
    }
  }
  if (!answered) cs.fail("the signaling closed before the answer");
}

}  // namespace

jetCapture jetTakeVideo(const jetCtx& ctx, const std::string& id, kvmTarget& t,
                        const std::string& token, const std::function<void()>& iceUp,
                        const jetPeerFactory& make, const jetPeerSettings& settings,
                        const base::LogFunc& logf) {
  jetCapture out;
  jetDial d = jetDialSignal(ctx.stop, t, token);
  if (d.err) {
    if (d.status == 401) {
      out.refused = 401;
      return out;
    }
    logf("jetkvm of %s: signaling: %v", id, d.err);
    return out;
  }
  wsock::Conn& ws = *d.conn;
  auto cs = std::make_shared<capState>();
  jetPeerEvents ev;
  ev.localCandidate = [cs, &ws](const base::OJson& c) {
    {
      std::lock_guard lk(cs->mu);
      if (!cs->offerSent) {
        cs->localHeld.push_back(c);
        return;
      }
    }
    // A failed send shows as a broken connection to the signalling reader.
    (void)sendSig(ws, "new-ice-candidate", c);
  };
  ev.iceState = [cs, iceUp](const std::string& s) {
    if (s == "connected" || s == "completed") {
      bool was = false;
      if (cs->iceUp.compare_exchange_strong(was, true)) iceUp();
    } else if (s == "failed" || s == "closed") {
      cs->fail("ICE " + s);
    }
  };
  ev.peerState = [cs](const std::string& s) {
    if (s == "failed" || s == "closed") cs->fail("the peer connection " + s);
  };
  ev.track = [cs](const std::string& mime) {
    std::string lower = mime;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "video/h264") {
      std::lock_guard lk(cs->mu);
      cs->h264 = true;
      return;
    }
    cs->fail("the JetKVM answered with " + mime + ", not H.264");
  };
  ev.rtp = [cs](std::string_view pkt) {
    std::optional<std::string> k;
    {
      std::lock_guard lk(cs->mu);
      if (!cs->h264 || cs->frame) return;
      k = cs->asm_.push(pkt);
    }
    if (k) cs->got(std::move(*k));
  };
  auto [peer, perr] = make(settings, ev);
  if (perr) {
    logf("jetkvm of %s: no picture, %v", id, perr);
    (void)ws.Close();  // over either way
    return out;
  }
  base::TaskGroup reader;
  jetPeer* pp = peer.get();
  reader.Go("jetkvm signaling of " + id,
            [&ws, pp, cs](std::stop_token) { readSignals(ws, *pp, *cs); });
  auto finish = [&] {
    peer->close();
    (void)ws.Close();  // over either way; the reader ends on it
    reader.Wait();
  };

  auto [sdp, oerr] = peer->offer();
  base::Error serr;
  if (!oerr) {
    base::OJson desc = base::OJson::object();
    desc["type"] = "offer";
    desc["sdp"] = sdp;
    base::OJson data = base::OJson::object();
    data["sd"] = base::Base64Std(base::JSONCompact(desc));
    serr = sendSig(ws, "offer", data);
  }
  if (oerr || serr) {
    logf("jetkvm of %s: no picture, the offer: %v", id, oerr ? oerr : serr);
    finish();
    return out;
  }
  // Candidates that come while the held ones go out are held too, so that none overtakes
  // those before it; once none is held, the next is sent as it comes.
  for (;;) {
    std::vector<base::OJson> held;
    {
      std::lock_guard lk(cs->mu);
      if (cs->localHeld.empty()) {
        cs->offerSent = true;
        break;
      }
      held.swap(cs->localHeld);
    }
    for (const auto& c : held) (void)sendSig(ws, "new-ice-candidate", c);
  }

  std::optional<std::string> reason, frame;
  {
    std::unique_lock lk(cs->mu);
    cs->cv.wait_until(lk, ctx.stop, ctx.deadline, [&] { return cs->reason || cs->frame; });
    reason = cs->reason;
    frame = cs->frame;
  }
  finish();
  if (frame) {
    out.what = jetCapture::frame;
    out.keyframe = std::move(*frame);
  } else if (reason) {
    logf("jetkvm of %s: no picture, %s", id, *reason);
  } else if (!ctx.stop.stop_requested() && cs->iceUp) {
    out.what = jetCapture::noSignal;
  }
  return out;
}

}  // namespace vantoric
