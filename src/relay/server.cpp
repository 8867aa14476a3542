#include "relay/server.h"

#include <csignal>
#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "channel/crypto.h"
#include "channel/handshake.h"
#include "base/version.h"
#include "relay/reach/addresses.h"
#include "relay/reach/find.h"
#include "relay/kvm/mqtt_logins.h"
#include "relay/machines/phonekeys.h"
#include "relay/state_fit.h"
#include "base/signals.h"
#include "base/task.h"

namespace vantoric {

using base::Error;
using base::Errorf;
using base::Json;
using base::OJson;

// ---- srvConn: replies ----

struct srvConn::sendWait {
  bool done = false;
  Error err;
};

namespace {
// The place of the request running on this thread's task, given back when its reply is sent:
// a phone that has its reply may send the next request at once without being told "busy".
struct taskPlace {
  std::atomic<int>& running;
  bool given = false;
  void giveBack() {
    if (!given) {
      given = true;
      running--;
    }
  }
};
thread_local taskPlace* currentPlace = nullptr;
}  // namespace

Error srvConn::send(const OJson& v) {
  if (currentPlace) currentPlace->giveBack();
  std::string text = base::JSONCompact(v);
  std::unique_lock lk(outMu);
  if (outClosed) return base::ErrClosed;
  // Nothing queued and no write under way: the reply goes out from this thread, which saves
  // two thread switches per request. Queue order holds, since the writer waits for it.
  if (out.empty() && !writing) {
    writing = true;
    lk.unlock();
    Error err = writeFrame(text);
    lk.lock();
    writing = false;
    if (err) {
      endOutLocked();
    } else if (!out.empty()) {
      outCv.notify_all();
    }
    return err;
  }
  auto w = std::make_shared<sendWait>();
  out.push_back({std::move(text), w});
  outCv.notify_all();
  outCv.wait(lk, [&] { return w->done; });
  return w->err;
}

bool srvConn::push(std::string text) {
  std::lock_guard lk(outMu);
  if (outClosed) return false;
  // The newest state supersedes one still waiting; it goes last so that it follows the
  // replies queued before it (a watch's ok comes before its first state).
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (!it->wait) {
      out.erase(it);
      break;
    }
  }
  out.push_back({std::move(text), nullptr});
  outCv.notify_all();
  return true;
}

bool srvConn::startWriter() {
  std::shared_ptr<srvConn> self = shared_from_this();
  if (r->tasks.Go("writer for " + remote, [self](std::stop_token stop) { self->writeLoop(stop); }))
    return true;
  stopWriter();
  sess->Close();
  return false;
}

void srvConn::stopWriter() {
  std::lock_guard lk(outMu);
  outClosed = true;
  outCv.notify_all();
}

Error srvConn::writeFrame(const std::string& text) {
  sess->Conn()->SetWriteDeadline(base::MonoNow() + r->sendTimeout);
  Error err = sess->Send(text);
  if (err) sess->Close();
  return err;
}

void srvConn::endOutLocked() {
  outClosed = true;
  for (auto& f : out) {
    if (!f.wait) continue;
    f.wait->done = true;
    f.wait->err = base::ErrClosed;
  }
  out.clear();
  outCv.notify_all();
}

void srvConn::writeLoop(std::stop_token stop) {
  std::unique_lock lk(outMu);
  for (;;) {
    outCv.wait(lk, stop, [&] { return outClosed || (!out.empty() && !writing); });
    if (outClosed || stop.stop_requested()) break;
    outFrame f = std::move(out.front());
    out.pop_front();
    writing = true;
    lk.unlock();
    // Sealed one frame at a time, so the counters follow the queue's order.
    Error err = writeFrame(f.text);
    lk.lock();
    writing = false;
    if (f.wait) {
      f.wait->done = true;
      f.wait->err = err;
      outCv.notify_all();
    }
    if (err) break;
  }
  endOutLocked();
}

Error srvConn::ok(int64_t id, Json members) {
  return ok(id, members.is_object() ? base::ToOrdered(members) : OJson::object());
}

Error srvConn::ok(int64_t id, OJson members) {
  OJson v = members.is_object() ? std::move(members) : OJson::object();
  v["t"] = "ok";
  v["id"] = id;
  return send(base::SortKeys(v));
}

Error srvConn::fail(int64_t id, const std::string& code, const std::string& message) {
  return send(base::ToOrdered(Json{{"t", "error"}, {"id", id}, {"code", code}, {"message", message}}));
}

bool srvConn::failAndClose(int64_t id, const std::string& code, const std::string& message) {
  (void)fail(id, code, message);  // the connection ends either way
  return false;
}

void srvConn::becomeDevice(const std::string& devID, const std::string& deviceName) {
  std::lock_guard lk(r->connMu);
  known = true;
  deviceID = devID;
  name = deviceName;
  if (unpairedPlace) {
    unpairedPlace = false;
    r->unpaired--;
  }
}

bool srvConn::holdUnpaired() {
  std::lock_guard lk(r->connMu);
  if (r->unpaired >= r->maxUnpaired) return false;
  r->unpaired++;
  unpairedPlace = true;
  return true;
}

void srvConn::leaveUnpaired() {
  std::lock_guard lk(r->connMu);
  if (unpairedPlace) {
    unpairedPlace = false;
    r->unpaired--;
  }
}

std::string srvConn::label() {
  std::lock_guard lk(r->connMu);
  return known ? "device " + deviceID : "connection from " + remote;
}

bool srvConn::isKnown() {
  std::lock_guard lk(r->connMu);
  return known;
}

std::string srvConn::currentDeviceID() {
  std::lock_guard lk(r->connMu);
  return deviceID;
}

bool srvConn::listed() {
  auto [rec, found, err] = r->st->deviceByID(currentDeviceID());
  return err || found;
}

std::string srvConn::role() {
  auto [rec, found, err] = r->st->deviceByID(currentDeviceID());
  if (err || !found) return "use";
  return rec.Role == "use" ? "use" : "manage";
}

bool srvConn::refuseManage(const std::string& t, bool manage, int64_t id, const OJson& req,
                           bool* keep) {
  if (!manage) return false;
  if (t == "remove-device") {
    const OJson* dev = base::Field(req, "device");
    if (dev && dev->is_string() && dev->get<std::string>() == currentDeviceID()) return false;
  }
  if (role() == "manage") return false;
  *keep = !fail(id, "not-allowed", "this device can use the relay but not manage it");
  return true;
}

// ---- srvConn: dispatch ----

bool srvConn::handle(const std::string& raw) {
  auto [req, perr] = base::ParseJSON(raw);
  const OJson* t = perr ? nullptr : base::Field(req, "t");
  const OJson* idv = perr ? nullptr : base::Field(req, "id");
  bool shaped = !perr && req.is_object() && t && t->is_string() &&
                !t->get_ref<const std::string&>().empty() &&
                (!idv || idv->is_null() || idv->is_number_integer());
  if (shaped && idv && idv->is_number_unsigned() && idv->get<uint64_t>() > uint64_t(INT64_MAX))
    shaped = false;
  if (!shaped) {
    bool sent =
        !fail(0, "bad-request", "not a request: a JSON object with a type t and an integer id");
    // An unpaired peer has one request, to pair or join, and this was none.
    return sent && isKnown();
  }
  std::string type = t->get<std::string>();
  int64_t id = (idv && !idv->is_null()) ? idv->get<int64_t>() : 0;

  if (!isKnown()) {
    if (type == "pair") return pair(id, req);
    if (type == "join") return join(id, req);
    return failAndClose(id, "not-paired", "this device is not paired with the relay");
  }
  if (!listed()) {
    return failAndClose(id, "not-paired", "this device is not paired with the relay");
  }
  auto it = requestTable().find(type);
  if (it == requestTable().end())
    return !fail(id, "bad-request", base::Sprintf("this relay does not know %q", type));
  const request& rq = it->second;
  bool keep = true;
  if (refuseManage(type, rq.manage, id, req, &keep)) return keep;
  if (rq.task) {
    // Only this task starts them, so the count cannot pass the limit between check and add.
    if (running.load() >= r->maxConnTasks)
      return !fail(id, "busy",
                   base::Sprintf("%d requests of this connection are running; wait for a reply",
                                 r->maxConnTasks));
    running++;
    // The reply comes later, matched by id; the task keeps this connection's state alive. The
    // request is moved, never copied: a copy walks the whole value.
    std::shared_ptr<srvConn> self = shared_from_this();
    auto held = std::make_shared<const OJson>(std::move(req));
    bool started =
        r->tasks.Go(type + " for " + label(), [self, fn = rq.fn, id, held](std::stop_token) {
          taskPlace place{self->running};
          struct ended {
            taskPlace& p;
            ~ended() {
              currentPlace = nullptr;
              p.giveBack();
            }
          } end{place};
          currentPlace = &place;
          ((*self).*fn)(id, *held);
        });
    if (!started) running--;
    return true;
  }
  return (this->*(rq.fn))(id, req);
}

// ---- srvConn: requests answered here ----

bool srvConn::ping(int64_t id, const OJson&) { return !ok(id, Json{{"at", base::Unix(r->now())}}); }

bool srvConn::watch(int64_t id, const OJson&) {
  {
    std::lock_guard lk(r->connMu);
    watching = true;
  }
  if (ok(id)) return false;
  std::vector<std::string> cut;
  bool queued;
  {
    // Under pushMu, so a round's push built before this state is queued before it, not after.
    std::lock_guard order(r->pushMu);
    queued = push(r->stateText(&cut));
  }
  r->logCut(cut);
  return queued;
}

bool srvConn::infoReq(int64_t id, const OJson&) {
  Json rel = r->info();
  rel["roles"] = true;
  std::string me = currentDeviceID();
  auto [devs, err] = r->st->loadDevices();
  std::string myRole = "use";
  if (!err) {
    for (const auto& d : devs) {
      if (d.ID != me) continue;
      myRole = d.Role == "use" ? "use" : "manage";
      if (!d.SSHKey.empty()) {
        if (std::string fp = sshFingerprint(d.SSHKey); !fp.empty()) rel["device_ssh_key"] = fp;
      }
    }
  }
  rel["role"] = myRole;
  return !ok(id, Json{{"relay", rel}});
}

// ---- relay: connections ----

int relay::acquire(const std::shared_ptr<base::Stream>& s, bool link) {
  std::string host = link ? "" : ipOf(s->RemoteAddr());
  std::shared_ptr<base::Stream> victim;
  {
    std::lock_guard lk(connMu);
    int linkHeld = 0, shaking = 0;
    std::map<std::string, int> from;  // this road's handshakes by address
    for (const auto& [p, pl] : places) {
      if (!pl.held) continue;
      if (pl.link) linkHeld++;
      if (pl.handshake && pl.link == link) {
        shaking++;
        from[pl.host]++;
      }
    }
    bool full = active >= maxConns || (link && linkHeld >= maxLinkConns);
    // Only the newcomer's road gives a place up: the link's handshakes never close the LAN's.
    // Closing the oldest of the most crowded address keeps a phone's one handshake safe from
    // a stranger's many.
    place* old = nullptr;
    auto older = [&](const std::string& at) {
      for (auto& [p, pl] : places) {
        if (!pl.held || !pl.handshake || pl.link != link || pl.host != at) continue;
        if (!old || pl.seq < old->seq) old = &pl;
      }
    };
    if (!link && from[host] >= maxHandshakesFrom) {
      older(host);
    } else if (shaking >= maxHandshakes || full) {
      int most = 0;
      for (const auto& [h, n] : from) most = std::max(most, n);
      for (const auto& [h, n] : from)
        if (n == most) older(h);
    }
    if (!old && full) return link && linkHeld >= maxLinkConns ? maxLinkConns : maxConns;
    if (old) {
      old->held = false;  // its place goes to s
      victim = old->s;
    } else {
      active++;
    }
    places[s.get()] = place{s, host, link, true, true, ++placeSeq};
  }
  if (victim) {
    strangerLog.Log(logf, link ? "handshake closed on the link" : "handshake closed",
                    base::Sprintf("too many handshakes under way, closing the one with %s",
                                  victim->RemoteAddr()));
    victim->Close();
  }
  placesChanged();
  return 0;
}

void relay::handshakeOver(base::Stream* s) {
  std::lock_guard lk(connMu);
  if (auto it = places.find(s); it != places.end()) it->second.handshake = false;
}

void relay::release(base::Stream* s) {
  {
    std::lock_guard lk(connMu);
    auto it = places.find(s);
    if (it == places.end()) return;
    if (it->second.held) active--;
    places.erase(it);
  }
  placesChanged();
}

void relay::track(const std::shared_ptr<base::Stream>& s, std::shared_ptr<srvConn> c) {
  std::lock_guard lk(connMu);
  conns[s.get()] = std::move(c);
  streams[s.get()] = s;
}

void relay::untrack(base::Stream* s) {
  std::lock_guard lk(connMu);
  conns.erase(s);
  streams.erase(s);
}

void relay::serve(std::stop_token stop, base::Listener& l) {
  std::stop_callback closer(stop, [&] { l.Close(); });
  for (;;) {
    auto [conn, err] = l.Accept();
    if (err) {
      if (stop.stop_requested() || err.Is(base::ErrClosed)) break;
      logf("accept: %v", err);
      sleep(stop, 100 * base::Millisecond);
      continue;
    }
    std::shared_ptr<base::Stream> s = std::move(conn);
    if (int limit = acquire(s, false)) {
      strangerLog.Log(logf, "refused",
                      base::Sprintf("%d connections, refusing %s", limit, s->RemoteAddr()));
      s->Close();
      continue;
    }
    track(s, nullptr);
    // The connection's end is untracked and released however handleConn leaves.
    struct ending {
      relay* r;
      std::shared_ptr<base::Stream> s;
      ending(relay* r, std::shared_ptr<base::Stream> s) : r(r), s(std::move(s)) {}
      ending(const ending&) = delete;
      ~ending() {
        r->untrack(s.get());
        r->release(s.get());
      }
    };
    auto end = std::make_shared<ending>(this, s);
    if (!tasks.Go("connection from " + s->RemoteAddr(), [this, end](std::stop_token) {
          handleConn(end->s);
        })) {
      s->Close();
    }
  }
  std::vector<std::shared_ptr<base::Stream>> open;
  {
    std::lock_guard lk(connMu);
    for (auto& [p, s] : streams) open.push_back(s);
  }
  for (auto& s : open) s->Close();
}

void relay::handleConn(std::shared_ptr<base::Stream> conn) {
  std::string remote = conn->RemoteAddr();
  auto [sess, herr] = channel::ServerHandshake(conn, id, handshakeTimeout);
  if (herr) {
    strangerLog.Log(logf, "handshake failed",
                    base::Sprintf("handshake with %s failed: %v", remote, herr));
    return;
  }
  handshakeOver(conn.get());
  auto c = std::make_shared<srvConn>();
  c->r = this;
  c->remote = remote;
  c->sess = std::move(sess);
  auto [rec, found, ferr] = st->findDevice(c->sess->Peer());
  if (ferr) {
    logf("devices.json: %v", ferr);
    c->sess->Close();
    return;
  }
  if (found) {
    c->becomeDevice(rec.ID, rec.Name);
    logf("device %s (%q) connected from %s", rec.ID, rec.Name, remote);
  } else {
    // Anyone can make a key: unpaired peers get a quarter of the places, so they cannot shut
    // the paired phones out.
    if (!c->holdUnpaired()) {
      strangerLog.Log(logf, "refused unpaired",
                      base::Sprintf("%d connections, refusing %s", maxUnpaired, remote));
      c->sess->Close();
      return;
    }
    logf("unknown device %s connected from %s", channel::ID(c->sess->Peer()), remote);
  }
  track(conn, c);
  if (!c->startWriter()) {
    c->leaveUnpaired();
    return;
  }
  for (;;) {
    // An unpaired peer has no business lingering: its one request comes within the handshake
    // limit.
    conn->SetReadDeadline(base::MonoNow() + (c->isKnown() ? idle : handshakeTimeout));
    auto [raw, rerr] = c->sess->Recv();
    if (rerr) {
      if (rerr.Is(base::ErrTimeout)) logf("%s idle, closing", c->label());
      break;
    }
    if (!c->handle(raw)) break;
  }
  // Given back first, so that a peer coming after the log line finds the place free.
  c->leaveUnpaired();
  logf("%s disconnected", c->label());
  c->stopWriter();
  c->sess->Close();
}

void relay::disconnect(const std::function<bool(const std::string&)>& which) {
  // which is asked after connMu is let go; the device ids are copied out for it.
  std::vector<std::pair<std::string, std::shared_ptr<base::Stream>>> known;
  {
    std::lock_guard lk(connMu);
    for (auto& [p, c] : conns)
      if (c && c->known) known.emplace_back(c->deviceID, streams[p]);
  }
  for (auto& [dev, s] : known)
    if (which(dev)) s->Close();
}

void relay::pruneDevices() {
  // Only connections known before the read are judged by it: a phone that pairs meanwhile is
  // listed in a file this read may not have seen.
  std::map<base::Stream*, std::shared_ptr<srvConn>> before;
  {
    std::lock_guard lk(connMu);
    for (auto& [p, c] : conns)
      if (c && c->known) before[p] = c;
  }
  auto [devs, err] = st->loadDevices();
  if (err) return;
  std::set<std::string> ids;
  for (const auto& d : devs) ids.insert(d.ID);
  std::vector<std::shared_ptr<base::Stream>> pick;
  {
    std::lock_guard lk(connMu);
    for (auto& [p, c] : before) {
      auto it = conns.find(p);
      if (it != conns.end() && it->second == c && !ids.count(c->deviceID))
        pick.push_back(streams[p]);
    }
  }
  for (auto& s : pick) s->Close();
}

// ---- relay: finds ----

void relay::serveFind(std::stop_token stop, packetConn& pc) {
  std::stop_callback closer(stop, [&] { pc.Close(); });
  // One byte more than a find, so that a longer datagram reads as longer.
  char buf[findDatagramSize + 1];
  for (;;) {
    udpAddr from;
    auto [n, err] = pc.ReadFrom(buf, sizeof buf, &from);
    if (err) {
      if (err.Is(base::ErrClosed) || stop.stop_requested()) return;
      logf("find: %v", err);
      if (!sleep(stop, 100 * base::Millisecond)) return;
      continue;
    }
    // In this order, so that refused or malformed datagrams do not use up the rate.
    if (!isFindDatagram(std::string_view(buf, n)) || from.ip.empty() || !findOK(from.ip) ||
        !findLimit.allow(mono()))
      continue;
    bool open = st->loadPairing(now()).found;
    // A lost answer is like a lost find: the phone asks again.
    (void)pc.WriteTo(findAnswer(id.ID(), port, findHost(host), open), from);
  }
}

// ---- relay: info and state ----

homeFile relay::homeCopy() {
  std::lock_guard lk(homeMu);
  return home;
}

Json relay::info() {
  std::vector<ifaceInfo> ifs;
  if (ifaces) {
    auto [list, err] = ifaces();
    if (!err) ifs = std::move(list);
  }
  double secs = std::chrono::duration<double>(every).count();
  return Json{{"id", id.ID()},
              {"host", host},
              {"version", version},
              {"addresses", relayAddresses(ifs, port, host)},
              {"ssh_key", sshLine},
              {"seal_key", sealPub},
              {"every", static_cast<int64_t>(std::round(secs))},
              {"home_rev", homeCopy().rev},
              {"phone_keys", true}};
}

bool isOwnMAC(const std::vector<ifaceInfo>& ifaces, const std::string& mac) {
  if (mac.empty()) return false;
  auto [m, err] = parseMAC(mac);
  if (err) return false;
  for (const auto& i : ifaces)
    if (i.MAC.size() == 6 && std::equal(i.MAC.begin(), i.MAC.end(), m.begin())) return true;
  return false;
}

std::string relay::selfMachine(const std::vector<machine>& ms) {
  if (!ifaces) return "";
  auto [ifs, err] = ifaces();
  if (err) return "";
  for (const auto& m : ms)
    if (isOwnMAC(ifs, m.mac)) return m.id;
  return "";
}

std::string relay::stateText(std::vector<std::string>* newlyCut) {
  watchSnapshot snap = w->snapshot();
  base::Time at = snap.last == base::Time{} ? now() : snap.last;
  homeFile h = homeCopy();
  Json rel{{"host", host}, {"version", version}};
  if (std::string self = selfMachine(h.machines); !self.empty()) rel["machine"] = self;
  for (auto& m : snap.machines) {
    if (kv) {
      if (std::optional<kvmState> k = kv->state(m.id)) m.kvm = toJSON(*k);
    }
  }
  auto encode = [&] {
    // Each machineState keeps its own member order inside the sorted message.
    OJson machines = OJson::array();
    for (const auto& m : snap.machines) machines.push_back(toJSON(m));
    return base::JSONCompact(base::SortKeys(OJson{{"t", "state"},
                                                  {"at", base::Unix(at)},
                                                  {"round", snap.rounds},
                                                  {"home_rev", h.rev},
                                                  {"relay", base::ToOrdered(rel)},
                                                  {"machines", machines}}));
  };
  std::string text = encode();
  // A frame carries the sealed message: the text and the AEAD tag.
  constexpr size_t limit = channel::MaxFrame - channel::AEAD::TagSize;
  std::vector<std::string> cut = fitSessions(snap.machines, text.size(), limit);
  if (cut.empty()) return text;
  for (auto& id : cut)
    if (cutLogged.insert(id).second) newlyCut->push_back(id);
  return encode();
}

void relay::logCut(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    logf("machine %s: Claude Code sessions cut to fit the state message", id);
}

void relay::pushState() {
  // Building and queueing under one lock: a state built later is never queued before an
  // older one, which would otherwise supersede it.
  std::unique_lock order(pushMu);
  std::vector<std::shared_ptr<srvConn>> watchers;
  {
    std::lock_guard lk(connMu);
    for (auto& [p, c] : conns)
      if (c && c->watching) watchers.push_back(c);
  }
  if (watchers.empty()) return;
  // Queued to each connection's writer: no phone holds up the caller or the others.
  std::vector<std::string> cut;
  std::string text = stateText(&cut);
  for (auto& c : watchers) c->push(text);
  order.unlock();
  logCut(cut);
}

base::Result<std::vector<std::string>> relay::phoneLines() { return readPhoneLines(*st); }

Error relay::loadLogins() {
  auto [held, err] = loadMQTT(*st);
  if (err) return err;
  // The broker starts empty; it takes the stored logins so unchanged ones are not rewritten.
  mqtt->setLogins(held);
  auto [c, perr] = planLogins(*st, *mqtt, home.machines);
  if (perr) return perr;
  c.apply();
  homeLogins = [this](const std::vector<machine>& ms) { return planLogins(*st, *mqtt, ms); };
  return {};
}

void relay::afterRound() {
  pushState();
  pruneDevices();
  maybeSnapshot();
}

void relay::maybeSnapshot() {
  base::MonoTime t = mono();
  if (lastSnap == base::MonoTime{}) lastSnap = t;
  if (t - lastSnap >= snapEvery) saveHistory();
}

void relay::saveHistory() {
  lastSnap = mono();
  auto snap = hist.snapshot(now());
  if (Error err = st->writeJSON("history.json", historyToJSON(snap))) logf("history.json: %v", err);
}

// ---- start-up and run loop ----

base::Result<std::unique_ptr<relay>> newRelay(relayStore& st, const channel::Identity& id,
                                              sshSigner signer, const std::string& sshLine,
                                              const std::string& host, int port,
                                              base::Duration every, base::LogFunc logf) {
  auto r = std::make_unique<relay>();
  r->st = &st;
  r->id = id;
  r->signer = std::move(signer);
  r->sshLine = sshLine;
  r->host = host;
  r->port = port;
  r->every = every;
  r->logf = std::move(logf);
  r->strangerLog.mono = [rp = r.get()] { return rp->mono(); };

  auto [seal, serr] = st.sealKey();
  if (serr) return {nullptr, serr};
  r->seal = seal;
  r->sealPub = base::Base64RawURL(seal.PublicPoint());

  r->w = std::make_unique<watcher>();
  relay* rp = r.get();
  r->w->now = [rp] { return rp->now(); };
  r->w->mono = [rp] { return rp->mono(); };
  r->w->logf = r->logf;
  r->w->sleep = [rp](std::stop_token s, base::Duration d) { return rp->sleep(s, d); };
  r->w->signer = r->signer;
  r->w->hist = &r->hist;
  r->w->probeTimeout = 2 * base::Second;
  r->w->connectTimeout = 5 * base::Second;
  r->w->cmdTimeout = 10 * base::Second;
  r->w->wanted = [rp] { return rp->phoneLines(); };
  r->w->savePending = [rp](const std::vector<std::string>& ids, const std::vector<machine>& gone) {
    return savePendingPhoneKeys(*rp->st, ids, gone);
  };
  r->w->phoneStep = [w = r->w.get()](target& t, base::Time tm, const machineResult& res) {
    phoneStep(*w, t, tm, res);
  };
  loadPendingPhoneKeys(st, *r->w);

  // Link connections take the server's road: the same places, table and handleConn.
  r->backend.st = &st;
  r->backend.id = &r->id;
  r->backend.tasks = &r->tasks;
  r->backend.logf = r->logf;
  r->backend.now = [rp] { return rp->now(); };
  r->backend.mono = [rp] { return rp->mono(); };
  r->backend.sleep = [rp](std::stop_token s, base::Duration d) { return rp->sleep(s, d); };
  r->backend.strangerLog.mono = [rp] { return rp->mono(); };
  r->backend.srv = {
      .acquire = [rp](const std::shared_ptr<base::Stream>& s) { return rp->acquire(s, true); },
      .release = [rp](base::Stream* s) { rp->release(s); },
      .track = [rp](const std::shared_ptr<base::Stream>& s) { rp->track(s, nullptr); },
      .untrack = [rp](base::Stream* s) { rp->untrack(s); },
      .handleConn = [rp](std::shared_ptr<base::Stream> s) { rp->handleConn(std::move(s)); },
  };

  r->mqtt = std::make_unique<mqttBroker>();
  r->mqtt->logf = r->logf;
  r->mqtt->mono = [rp] { return rp->mono(); };
  r->mqtt->changed = [rp](const std::string& id) {
    rp->jp->poke(id);
    rp->pushState();
  };
  r->mqtt->onDC = [rp](const std::string& id, bool on, double v, double a, double w) {
    if (rp->kv->setDC(id, on, v, a, w)) rp->pushState();
  };
  r->mqtt->onSessions = [rp](const std::string& id) {
    if (rp->jp->poke(id)) rp->pushState();
  };

  r->kv = std::make_unique<kvmReader>();
  r->kv->seal = r->seal;
  r->kv->logf = r->logf;
  r->kv->now = [rp] { return rp->now(); };
  r->kv->mono = [rp] { return rp->mono(); };
  r->kv->sleep = [rp](std::stop_token s, base::Duration d) { return rp->sleep(s, d); };
  r->kv->callTimeout = 5 * base::Second;
  r->kv->afterRound = [rp] { rp->pushState(); };
  r->kv->mqtt = r->mqtt.get();

  r->jp = std::make_unique<jetPics>();
  r->jp->kv = r->kv.get();
  r->jp->mqtt = r->mqtt.get();
  r->jp->logf = r->logf;
  r->jp->now = [rp] { return rp->now(); };
  r->jp->mono = [rp] { return rp->mono(); };
  r->jp->changed = [rp] { rp->pushState(); };
  r->jp->write = [rp](const base::Json& j) { return rp->st->writeJSON("jetkvm.json", j); };
  r->kv->jetViewOf = [rp](const std::string& id) { return rp->jp->view(id); };
  r->kv->jetLatest = [rp](const std::string& id) { return rp->jp->latest(id); };

  auto [home, herr] = loadHome(st);
  if (herr) return {nullptr, herr};
  r->home = std::move(home);
  r->w->setHome(r->home.machines);
  r->kv->setHome(r->home.machines);
  r->jp->setHome(r->home.machines);
  if (Error err = r->loadLogins()) return {nullptr, err};

  OJson tokens = OJson::object();
  auto [tfound, terr] = st.readJSON("jetkvm.json", tokens);
  if (terr || (tfound && !tokens.is_object())) {
    r->logf("jetkvm.json is not readable, starting empty");
    // Aside before load, which saves at once.
    setAsideLogged(st, "jetkvm.json", terr ? terr : Error::New("jetkvm.json: wrong type"), r->logf);
    tokens = OJson::object();
  }
  r->jp->load(tokens);

  OJson saved;
  auto [found, hrerr] = st.readJSON("history.json", saved);
  if (!hrerr && found) {
    auto [points, perr] = historyFromJSON(saved);
    if (perr) {
      hrerr = perr;
    } else {
      r->hist.load(points, r->now());
    }
  }
  if (hrerr) {
    // The next save would write over a day of points that may still be mended by hand.
    r->logf("history.json is not readable, starting empty");
    setAsideLogged(st, "history.json", hrerr, r->logf);
  }
  return {std::move(r), {}};
}

void relay::run(std::stop_token stop, base::Listener& l) {
  std::stop_callback stopTasks(stop, [this] { tasks.Stop(); });
  tasks.Go("rounds", [this](std::stop_token tok) {
    for (;;) {
      w->round(tok);
      afterRound();
      if (!sleep(tok, every)) return;
    }
  });
  // The KVM reader's rounds, on the same period; a round is never cut short.
  tasks.Go("kvm rounds", [this](std::stop_token tok) {
    for (;;) {
      kv->round();
      if (!kv->sleep(tok, every)) return;
    }
  });
  backend.setLinkUp(false);
  if (!backend.addr.empty())
    tasks.Go("link", [this](std::stop_token tok) { backend.runLink(tok); });
  if (find) tasks.Go("find", [this](std::stop_token tok) { serveFind(tok, *find); });
  if (mqtt->listening()) tasks.Go("mqtt", [this](std::stop_token tok) { mqtt->serve(tok); });
  tasks.Go("jetkvm pictures", [this](std::stop_token tok) { jp->loop(tok); });
  serve(stop, l);
  tasks.Stop();
  tasks.Wait();
  kv->stop();
  saveHistory();
}

Error runRelay(relayStore& st, const std::string& listen, base::Duration every,
               const base::WriteFunc& logw, bool noFind, bool noBackend,
               const std::string& mqttAddr, const std::string& linkAddr,
               std::optional<std::stop_token> ctx, const std::function<void()>& ready) {
  base::LogFunc logf = base::NewLogger(logw);
  auto [keys, perr] = st.prepare();
  if (perr) return perr;
  auto [listener, lerr] = base::ListenTCP(listen);
  if (lerr) return lerr;
  auto [r, rerr] = newRelay(st, keys.id, keys.signer, keys.sshLine, keys.host, listener->Port(),
                            every, logf);
  if (rerr) return rerr;
  if (!noBackend) r->backend.addr = linkAddr;
  if (!noFind) {
    auto [pc, ferr] = listenFindUDP(findListenAddr(listen, listener->Port()));
    if (ferr) {
      logf("not answering finds: %v", ferr);
    } else {
      r->find = std::move(pc);
    }
  }
  if (!mqttAddr.empty() && mqttAddr != "off") {
    auto [ml, merr] = base::ListenTCP(mqttAddr);
    if (merr) {
      logf("mqtt: not listening on %s: %v; the JetKVMs' LEDs and power are off", mqttAddr, merr);
    } else {
      r->mqtt->attach(std::move(ml));
    }
  }

  std::optional<signalStop> sigs;
  std::stop_token stop;
  if (ctx) {
    stop = *ctx;
  } else {
    sigs.emplace(std::initializer_list<int>{SIGINT, SIGTERM});
    stop = sigs->token();
  }
  // JetKVM pictures: each capture runs in a child of this very executable, so the relay never
  // loads the WebRTC stack; a run of that child first tells, in the background since starting
  // GStreamer takes seconds and once the home has a JetKVM, whether it can work here. Started
  // once the stop signals are blocked, so that none of them lands on this thread.
  r->jp->deciding();
  relay* rp = r.get();
  // GStreamer keeps its list of plugins in the home directory, which the service may not write;
  // without it every capture would look through all plugins again. The state directory will do.
  std::vector<std::string> gstEnv;
  if (!std::getenv("GST_REGISTRY_1_0"))
    gstEnv.push_back("GST_REGISTRY_1_0=" + st.dir + "/gstreamer-registry.bin");
  std::jthread probe([rp, logf, gstEnv](std::stop_token tok) {
    if (!rp->jp->awaitJetKVM(tok)) return;
    const std::string self = "/proc/self/exe";
    if (Error cerr = jetProbeCapture(self, 60 * base::Second, tok, gstEnv)) {
      if (tok.stop_requested()) return;
      rp->jp->setCapture(nullptr, jetNoCaptureLine(cerr));
    } else {
      rp->jp->setCapture(jetChildCapture(self, false, logf, gstEnv), "");
    }
  });
  logf("version %s, relay %s, listening on %s, state in %s", version, r->id.ID(), listener->Addr(),
       st.dir);
  if (r->find) logf("answering finds on udp %s", r->find->LocalAddr());
  if (int mp = r->mqtt->listening()) logf("mqtt: JetKVMs connect on port %d", mp);
  if (!r->backend.addr.empty())
    logf("the link to the backend is kept while an account or a pairing needs it");
  if (ready) ready();
  r->run(stop, *listener);
  probe.request_stop();
  probe.join();
  logf("stopped");
  sigs.reset();
  r->find.reset();
  listener->Close();
  return {};
}

}  // namespace vantoric
