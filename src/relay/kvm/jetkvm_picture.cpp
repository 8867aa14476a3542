// jetkvm_picture.cpp: JetKVM picture scheduling and the console hand-over.
#include <condition_variable>

#include "base/format.h"
#include "relay/kvm/jetkvm.h"

namespace vantoric {

jetPics::jetPics() = default;
jetPics::~jetPics() {
  sessions_.Stop();
  sessions_.Wait();
}

void jetPics::setHome(const std::vector<machine>& ms) {
  std::vector<std::shared_ptr<session>> cancel;
  std::function<void()> rest;
  {
    std::lock_guard lk(mu);
    std::map<std::string, std::shared_ptr<pic>> next;
    for (const machine& m : ms) {
      if (!m.kvm || m.kvm->kind != "jetkvm") continue;
      auto it = pics_.find(m.id);
      if (it != pics_.end() && it->second->cfg.origin == m.kvm->origin &&
          it->second->cfg.login == m.kvm->login) {
        it->second->cfg = *m.kvm;
        next[m.id] = it->second;
        continue;
      }
      auto p = std::make_shared<pic>();
      p->id = m.id;
      p->cfg = *m.kvm;
      next[m.id] = p;
    }
    for (auto& [id, p] : pics_) {
      auto it = next.find(id);
      if ((it == next.end() || it->second != p) && p->sess) cancel.push_back(p->sess);
    }
    pics_ = std::move(next);
    if (!pics_.empty()) homeCv_.notify_all();
    if (pics_.empty()) rest = captureRest;
  }
  for (auto& s : cancel) s->src.request_stop();
  if (rest) rest();
  save();
}

bool jetPics::awaitJetKVM(std::stop_token stop) {
  std::unique_lock lk(mu);
  return homeCv_.wait(lk, stop, [&] { return !pics_.empty(); });
}

void jetPics::load(const base::OJson& file) {
  std::map<std::string, jetTokenRec> read;
  if (file.is_object()) {
    for (auto it = file.begin(); it != file.end(); ++it) {
      jetTokenRec r;
      base::JSONReader rd(it.value());
      rd.str("origin", r.origin);
      rd.str("token", r.token);
      if (rd.err()) continue;
      read[it.key()] = r;
    }
  }
  {
    std::lock_guard lk(mu);
    for (auto& [id, r] : read) {
      auto it = pics_.find(id);
      if (it == pics_.end() || it->second->cfg.origin != r.origin) continue;
      if (jetAuthCookie({"authToken=" + r.token}) != r.token || r.token.empty()) continue;
      it->second->token = r.token;
    }
  }
  {
    std::lock_guard sl(saveMu);
    saved_ = read;
  }
  save();
}

void jetPics::save() {
  std::lock_guard sl(saveMu);
  std::map<std::string, jetTokenRec> cur;
  {
    std::lock_guard lk(mu);
    for (auto& [id, p] : pics_)
      if (!p->token.empty()) cur[id] = {p->cfg.origin, p->token};
  }
  if (cur == saved_) return;
  base::Json j = base::Json::object();
  for (auto& [id, r] : cur)
    j[id] = base::ToOrdered(base::Json{{"origin", r.origin}, {"token", r.token}});
  if (base::Error err = write(j)) {
    logf("jetkvm.json: %v", err);
    return;
  }
  saved_ = std::move(cur);
}

void jetPics::setVerdict(const std::shared_ptr<pic>& p, errc verdict,
                         base::Duration lockFor) {
  bool cleared = false;
  {
    std::lock_guard lk(mu);
    p->verdict = verdict;
    p->until = lockFor > base::Duration::zero() ? now() + lockFor : base::Time{};
    p->untilMono = lockFor > base::Duration::zero() ? mono() + lockFor : base::MonoTime{};
    if ((verdict == errc::signedOut || verdict == errc::refused) && !p->token.empty()) {
      p->token.clear();
      cleared = true;
    }
  }
  if (cleared) save();
  logf("jetkvm of %s: %s", p->id, codeText(verdict));
}

jetPics::credResult jetPics::credential(const jetCtx& ctx, const std::shared_ptr<pic>& p,
                                        kvmTarget& t) {
  std::lock_guard sl(p->signMu);
  std::string tok;
  bool noPw, hasLogin;
  {
    std::lock_guard lk(mu);
    tok = p->token;
    noPw = p->noPassword;
    hasLogin = !p->cfg.login.empty();
  }
  if (!tok.empty() || noPw || !hasLogin) return {tok, std::nullopt};
  return signIn(ctx, p, t);
}

bool jetPics::programsLocked() {
  if (!capture) return false;
  return !findProgram("ffmpeg").err;
}

errc jetPics::statusLocked(pic& p, int64_t& until) {
  until = 0;
  if (!programsLocked()) return errc::noFFmpeg;
  if (!mqtt || mqtt->status(p.id) != "connected") return errc::needsMQTT;
  if (p.verdict == errc::noLogin) return errc::noLogin;
  if (p.verdict == errc::lockedOut && mono() < p.untilMono) {
    until = base::Unix(p.until);
    return errc::lockedOut;
  }
  if (p.verdict == errc::refused) return errc::refused;
  if (p.verdict == errc::signedOut) return errc::signedOut;
  if (p.busy) return errc::busy;
  return errc::ok;
}

bool jetPics::shownLocked(const std::string& id) {
  if (!kv) return false;
  auto t = kv->find(id);
  return t && !t->getVerdict();
}

bool jetPics::dirtyLocked(pic& p) {
  if (mono() >= p.watchUntil) return false;
  int64_t until;
  errc word = statusLocked(p, until);
  std::string sig =
      base::Sprintf("%s %d %d %v %v", codeText(word), until,
                    p.at == base::Time{} ? int64_t(0) : base::Unix(p.at), p.snapped, p.signal);
  bool d = sig != p.lastSig;
  p.lastSig = sig;
  return d;
}

void jetPics::countLocked(pic& p) {
  if (!mqtt) {
    p.busy = false;
    return;
  }
  auto r = mqtt->sessions(p.id);
  if (!r.ok) {
    p.busy = false;
    return;
  }
  if (r.seq <= p.ignoreSeq) return;
  if (p.sess && p.sess->dropped) return;
  if (p.sess && !p.sess->ice && r.count == 1) return;
  int64_t own = p.sess && p.sess->ice ? 1 : 0;
  p.busy = r.count > own;
  if (p.busy && p.sess) {
    logf("jetkvm of %s: somebody else is in the session, dropping the relay's", p.id);
    p.sess->dropped = true;
    p.sess->src.request_stop();
  }
}

bool jetPics::mayOfferLocked(pic& p) {
  base::MonoTime t = mono();
  if (t >= p.watchUntil) return false;
  if (t < p.consoleUntil) return false;
  if (p.verdict) return false;
  if (!shownLocked(p.id)) return false;
  if (!programsLocked()) return false;
  if (!mqtt || mqtt->status(p.id) != "connected") return false;
  auto r = mqtt->sessions(p.id);
  return r.ok && r.seq > p.ignoreSeq && r.count == 0;
}

bool jetPics::poke(const std::string& id) {
  std::shared_ptr<pic> p;
  std::shared_ptr<session> made;
  bool dirty;
  {
    std::lock_guard lk(mu);
    auto it = pics_.find(id);
    if (it == pics_.end()) return false;
    p = it->second;
    if (p->verdict == errc::lockedOut && mono() >= p->untilMono) {
      p->verdict.reset();
      p->until = {};
      p->untilMono = {};
    }
    countLocked(*p);
    if (!p->sess && mono() >= p->nextAt && mayOfferLocked(*p)) {
      made = std::make_shared<session>();
      made->startSeq = mqtt->sessions(id).seq;
      p->sess = made;
      p->nextAt = mono() + every;
    }
    dirty = dirtyLocked(*p);
  }
  if (made) {
    bool started = sessions_.Go("jetkvm picture of " + id,
                                [this, p, made](std::stop_token tok) { run(tok, p, made); });
    if (!started) {
      std::lock_guard lk(mu);
      if (p->sess == made) p->sess.reset();
      made->done.set_value();
    }
  }
  return dirty;
}

void jetPics::deciding() {
  std::lock_guard lk(mu);
  captureDecided_ = false;
}

void jetPics::setCapture(jetCaptureFunc f, const std::string& whyNot,
                         std::function<void()> rest) {
  {
    std::lock_guard lk(mu);
    capture = std::move(f);
    captureRest = std::move(rest);
    noCaptureWhy_ = whyNot;
    captureDecided_ = true;
    for (auto& [id, p] : pics_) (void)dirtyLocked(*p);
  }
  changed();
}

void jetPics::tick() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu);
    for (auto& [id, p] : pics_) ids.push_back(id);
  }
  bool any = false;
  for (auto& id : ids) any = poke(id) || any;
  bool none;
  std::string why;
  {
    std::lock_guard lk(mu);
    none = captureDecided_ && !capture;
    why = noCaptureWhy_;
  }
  if (none && !ids.empty() && !toldNoCapture_.exchange(true))
    logf("%s", why.empty() ? "jetkvm: no pictures, this build of the relay cannot capture JetKVM video"
                           : why);
  if (any) changed();
}

void jetPics::loop(std::stop_token stop) {
  {
    std::lock_guard lk(mu);
    ctx_ = stop;
  }
  do {
    tick();
  } while (sleep(stop, tickEvery));
  sessions_.Wait();
  std::function<void()> rest;
  {
    std::lock_guard lk(mu);
    rest = captureRest;
  }
  if (rest) rest();
}

void jetPics::watch(const std::string& id) {
  {
    std::lock_guard lk(mu);
    auto it = pics_.find(id);
    if (it != pics_.end()) it->second->watchUntil = mono() + watchFor;
  }
  if (poke(id)) changed();
}

void jetPics::lift(const std::string& id) {
  {
    std::lock_guard lk(mu);
    auto it = pics_.find(id);
    if (it == pics_.end()) return;
    pic& p = *it->second;
    p.verdict.reset();
    p.until = {};
    p.untilMono = {};
    p.noPassword = false;
    p.nextAt = {};
  }
  poke(id);
}

void jetPics::iceConnected(const std::shared_ptr<pic>& p, const std::shared_ptr<session>& s) {
  bool dirty;
  {
    std::lock_guard lk(mu);
    s->ice = true;
    if (p->sess != s) return;
    countLocked(*p);
    dirty = dirtyLocked(*p);
  }
  if (dirty) changed();
}

void jetPics::run(std::stop_token tok, const std::shared_ptr<pic>& p,
                  const std::shared_ptr<session>& s) {
  std::stop_source& src = s->src;
  std::stop_callback byGroup(tok, [&src] { src.request_stop(); });
  std::stop_token relayStop;
  {
    std::lock_guard lk(mu);
    relayStop = ctx_;
  }
  std::stop_callback byRelay(relayStop, [&src] { src.request_stop(); });
  jetCtx ctx{src.get_token(), base::MonoNow() + whole};
  attemptResult r = attempt(ctx, p, s);
  bool dirty;
  {
    std::lock_guard lk(mu);
    if (mqtt) {
      auto c = mqtt->sessions(p->id);
      if (c.count > 0 && (s->ice || c.seq > s->startSeq) && c.seq > p->ignoreSeq)
        p->ignoreSeq = c.seq;
    }
    if (p->sess == s) p->sess.reset();
    if (r.jpeg) {
      p->jpeg = std::move(*r.jpeg);
      p->at = now();
      p->snapped = p->signal = true;
    } else if (r.noSignal) {
      p->snapped = true;
      p->signal = false;
    }
    src.request_stop();
    s->done.set_value();
    dirty = dirtyLocked(*p);
  }
  if (dirty) changed();
}

jetPics::attemptResult jetPics::attempt(const jetCtx& ctx, const std::shared_ptr<pic>& p,
                                        const std::shared_ptr<session>& s) {
  std::shared_ptr<kvmTarget> t = kv ? kv->find(p->id) : nullptr;
  if (!t) return {};
  credResult c = credential(ctx, p, *t);
  if (c.fail) {
    logf("jetkvm of %s: no picture, %s", p->id, codeText(c.fail->code));
    return {};
  }
  {
    std::lock_guard lk(mu);
    if (ctx.ended() || !mayOfferLocked(*p)) return {};
  }
  jetCaptureFunc cap;
  {
    std::lock_guard lk(mu);
    cap = capture;
  }
  if (!cap) return {};
  jetCapture got = cap(ctx, p->id, *t, c.token, [this, p, s] { iceConnected(p, s); });
  if (got.refused == 401) {
    setVerdict(p, c.token.empty() ? errc::noLogin : errc::signedOut);
    return {};
  }
  if (got.what == jetCapture::noSignal) return {{}, true};
  if (got.what != jetCapture::frame) return {};
  auto [program, perr] = findProgram("ffmpeg");
  if (perr) return {};
  base::Duration limit = std::min(decodeFor, ctx.left());
  auto [jpeg, derr] = decode(ctx.stop, limit, program, got.keyframe);
  if (derr) {
    logf("jetkvm of %s: no picture, ffmpeg: %v", p->id, derr);
    return {};
  }
  if (jpeg.size() > jpegMax) {
    logf("jetkvm of %s: no picture, ffmpeg gave more than %d bytes", p->id, int(jpegMax));
    return {};
  }
  if (jpeg.size() < 2 || uint8_t(jpeg[0]) != 0xFF || uint8_t(jpeg[1]) != 0xD8) {
    logf("jetkvm of %s: no picture, ffmpeg gave something that is not a JPEG", p->id);
    return {};
  }
  return {std::move(jpeg), false};
}

jetView jetPics::view(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = pics_.find(id);
  if (it == pics_.end()) return {};
  pic& p = *it->second;
  jetView v;
  v.picture = statusLocked(p, v.until);
  if (shownLocked(id)) {
    if (p.at != base::Time{}) v.pictureAt = base::Unix(p.at);
    if (p.snapped) v.signal = p.signal;
  }
  return v;
}

std::optional<std::pair<std::string, base::Time>> jetPics::latest(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = pics_.find(id);
  if (it == pics_.end() || it->second->jpeg.empty() || !shownLocked(id)) return std::nullopt;
  return std::make_pair(it->second->jpeg, it->second->at);
}

std::optional<jetFail> jetPics::probe(const jetCtx& ctx, const std::shared_ptr<pic>& p,
                                      kvmTarget& t) {
  jetDial d = jetDialSignal(ctx.stop, t, "");
  if (d.err) {
    if (d.status == 401) {
      setVerdict(p, errc::noLogin);
      return jetFail{errc::noLogin, "the JetKVM asks for a password and the relay holds none"};
    }
    return jetFail{errc::notAnswering, "the JetKVM did not answer"};
  }
  (void)d.conn->Close();  // it answered, which is all the probe asked
  std::lock_guard lk(mu);
  p->noPassword = true;
  return std::nullopt;
}

jetPics::consoleResult jetPics::console(const std::string& id) {
  std::shared_ptr<pic> p;
  std::shared_ptr<kvmTarget> t;
  std::shared_ptr<session> running;
  {
    std::lock_guard lk(mu);
    auto it = pics_.find(id);
    if (it != pics_.end() && kv) t = kv->find(id);
    if (it == pics_.end() || !t)
      return {"", jetFail{errc::failed, "the relay has no JetKVM for this machine"}};
    p = it->second;
    p->consoleUntil = mono() + consoleHold;
    running = p->sess;
    if (running) running->src.request_stop();
    if (p->verdict == errc::lockedOut && mono() < p->untilMono)
      return {"", jetFail{errc::lockedOut, "the JetKVM has locked this address out", p->until}};
    if (p->verdict == errc::refused)
      return {"", jetFail{errc::refused, "the JetKVM does not accept the password"}};
    if (p->verdict == errc::noLogin) p->noPassword = false;
    if (p->verdict) {
      p->verdict.reset();
      p->until = {};
      p->untilMono = {};
    }
  }
  if (running) running->ended.wait();
  jetCtx ctx{{}, base::MonoNow() + consoleFor};
  credResult c = credential(ctx, p, *t);
  if (!c.fail && c.token.empty()) {
    bool noPw;
    {
      std::lock_guard lk(mu);
      noPw = p->noPassword;
    }
    if (!noPw) c.fail = probe(ctx, p, *t);
  }
  if (poke(id)) changed();
  return {c.token, c.fail};
}

}  // namespace vantoric
