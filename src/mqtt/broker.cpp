// broker.cpp: the relay's own small MQTT broker for the JetKVMs.
#include "mqtt/broker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"

namespace vantoric {

// Topics below a connection's own prefix: prefix "kvm1" makes the first "kvm1/dc_power/set". A
// connection counts as connected once it has subscribed to all of them.
const char* const mqttCommandTopics[4] = {"dc_power/set", "atx_power_short/set",
                                          "atx_power_long/set", "atx_reset/set"};

// command returns this one before it writes anything, so the command cannot have taken effect.
const base::Error errJetKVMNotConnected = base::Error::New("the JetKVM is not connected");
const base::Error errJetKVMNoAcknowledge =
    base::Error::New("the JetKVM did not acknowledge the command");

namespace {

constexpr base::Duration writeWait = 10 * base::Second;

// Reads a stream through a fixed buffer, so that small packets cost one read call; a body
// longer than the buffer goes straight to its place. The buffer is small because every
// connection keeps one for its whole life and a JetKVM's packets take a few hundred bytes.
class bufReader {
 public:
  explicit bufReader(base::Stream& s) : s_(s) {}

  // Passes the end of the stream on unchanged, unlike readFull, because only readMQTTPacket knows
  // whether a packet had begun.
  base::Result<uint8_t> byte() {
    if (pos_ == end_) {
      if (base::Error err = fill()) return {0, err};
    }
    return {buf_[pos_++], {}};
  }

  // Empties the buffer before it reads directly. For 700 bytes with 100 buffered, it copies 100
  // and reads the other 600 straight into p; if that read brings 400, the last 200 come through
  // fill. The stream ending here cuts a packet short, hence ErrUnexpectedEOF.
  base::Error readFull(uint8_t* p, size_t n) {
    while (n > 0) {
      if (pos_ == end_ && n >= sizeof buf_) {
        auto [k, err] = s_.Read(p, n);
        if (err) return err.Is(base::ErrEOF) ? base::ErrUnexpectedEOF : err;
        p += k;
        n -= k;
        continue;
      }
      if (pos_ == end_) {
        if (base::Error err = fill()) return err.Is(base::ErrEOF) ? base::ErrUnexpectedEOF : err;
      }
      size_t k = std::min(n, end_ - pos_);
      std::memcpy(p, buf_ + pos_, k);
      pos_ += k;
      p += k;
      n -= k;
    }
    return {};
  }

 private:
  // Call only when pos_ equals end_, as it overwrites the buffer. A failed read leaves the two
  // equal, so no old bytes are handed out again.
  base::Error fill() {
    auto [k, err] = s_.Read(buf_, sizeof buf_);
    if (err) return err;
    pos_ = 0;
    end_ = k;
    return {};
  }

  base::Stream& s_;
  uint8_t buf_[512];
  size_t pos_ = 0, end_ = 0;
};

struct mqttPacket {
  uint8_t type = 0, flags = 0;
  std::vector<uint8_t> body;
};

// One packet: the fixed header byte by byte until it is whole, then the body, whose length
// the header has already checked against its limit.
base::Result<mqttPacket> readMQTTPacket(bufReader& r) {
  // Room for the longest MQTT fixed header: the type byte and four length bytes. The loop has no
  // bound of its own, so parseFixedHeader must give a size or an error by the fifth byte.
  uint8_t hdr[5];
  size_t n = 0;
  for (;;) {
    auto [b, err] = r.byte();
    // The end of the stream before the first byte is an ordinary disconnect and stays ErrEOF;
    // after it, a packet was cut off.
    if (err) return {{}, n > 0 && err.Is(base::ErrEOF) ? base::ErrUnexpectedEOF : err};
    hdr[n++] = b;
    auto [h, herr] = parseFixedHeader({hdr, n});
    if (herr) return {{}, herr};
    // Size 0 means more length bytes are to come. A 200-byte body has length bytes 0xC8 0x01, so
    // the header is whole only at its third byte.
    if (h.size == 0) continue;
    mqttPacket p;
    p.type = h.type;
    p.flags = h.flags;
    p.body.resize(h.length);
    if (base::Error err = r.readFull(p.body.data(), p.body.size())) return {{}, err};
    return {std::move(p), {}};
  }
}

// A one-slot channel: the first value put is kept, later ones are dropped.
struct ackSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> v;

  void put(bool ok) {
    {
      std::lock_guard lk(mu);
      if (!v) v = ok;
    }
    cv.notify_all();
  }
  // The value, or none when wait passed first.
  std::optional<bool> take(base::Duration wait) {
    std::unique_lock lk(mu);
    // The predicate sees a value put before the wait began. take leaves the value in place, which
    // lets command look a second time.
    cv.wait_for(lk, wait, [&] { return v.has_value(); });
    return v;
  }
};

// Compares without stopping at the first difference, so the time taken does not tell how
// much of a secret was right.
bool sameBytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// The members of a published JSON object; a missing or mistyped member makes the report void.
const base::OJson* member(const base::OJson& obj, std::string_view key) {
  const base::OJson* v = base::Field(obj, key);
  // A JSON null counts as missing.
  return v != nullptr && !v->is_null() ? v : nullptr;
}
std::optional<bool> boolMember(const base::OJson& obj, std::string_view key) {
  const base::OJson* v = member(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
std::optional<double> numberMember(const base::OJson& obj, std::string_view key) {
  const base::OJson* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

}  // namespace

struct mqttConn {
  mqttConn(mqttBroker* b, std::unique_ptr<base::Stream> s)
      : b(b), nc(std::move(s)), r(*nc), addr(ipOf(nc->RemoteAddr())) {}

  // One writer at a time, with a deadline so a peer that stops reading cannot hold it.
  base::Error write(std::string_view bytes) {
    std::lock_guard lk(wmu);
    // Set after the lock is taken, so time spent waiting for another writer does not use up this
    // write's 10 seconds.
    nc->SetWriteDeadline(b->mono() + writeWait);
    return nc->Write(bytes);
  }

  mqttBroker* b;
  std::unique_ptr<base::Stream> nc;
  bufReader r;
  std::mutex wmu;    // serialises writes; taken without mu
  std::string addr;  // the peer's address without port
  // Set once by connect, before the connection is visible to other tasks.
  std::string id, login, prefix;
  base::Duration keep{};
  // Guarded by the broker's mu.
  uint64_t seq = 0;        // its place in the order of acceptance
  // Guarded by the broker's mu.
  bool unsignedIn = true;  // counted in the broker's unsignedBy
  // Full topic names with the prefix, compared as exact text.
  std::set<std::string> subs;
  // Commands waiting for a PUBACK, by packet ID. An entry goes when the PUBACK arrives, the wait
  // runs out, the write fails or the connection is torn down.
  std::map<uint16_t, std::shared_ptr<ackSlot>> pending;
  uint16_t nextPID = 0;
};

std::string ipOf(const std::string& addr) {
  auto [hp, err] = base::SplitHostPort(addr);
  // An address that does not split is used whole, so the per-address limits still have a key.
  if (err) return addr;
  return hp.host;
}

mqttBroker::mqttBroker() {
  limiter.mono = [this] { return mono(); };
}

void mqttBroker::attach(std::shared_ptr<base::Listener> listener) {
  std::lock_guard lk(mu);
  l = std::move(listener);
  port = l ? l->Port() : 0;
}

int mqttBroker::listening() {
  std::lock_guard lk(mu);
  return l ? port : 0;
}

void mqttBroker::serve(std::stop_token stop) {
  std::shared_ptr<base::Listener> listener;
  {
    std::lock_guard lk(mu);
    // A copy of the pointer keeps the listener alive for this run even if attach replaces it
    // meanwhile.
    listener = l;
  }
  if (!listener) return;
  // Closing the listener is what gets Accept to return on a stop. Declared after listener, so the
  // callback is unregistered before the pointer it refers to goes away.
  std::stop_callback closeOnStop(stop, [&] { listener->Close(); });
  // Connection tasks: a fault in one is contained and logged, and all are joined on the way out.
  base::TaskGroup tasks(logf);
  try {
    acceptLoop(stop, *listener, tasks);
  } catch (const std::exception& e) {
    logf("mqtt: accept: %s", e.what());
  }
  {
    std::lock_guard lk(mu);
    // The accept loop is over, so no connection is added any more. The closes are there to end the
    // reads the tasks sit in; Wait would otherwise last until their read deadlines.
    for (const auto& c : all) c->nc->Close();
  }
  tasks.Stop();
  tasks.Wait();
}

void mqttBroker::acceptLoop(std::stop_token stop, base::Listener& listener,
                            base::TaskGroup& tasks) {
  for (;;) {
    auto [s, err] = listener.Accept();
    if (err) {
      if (err.Is(base::ErrClosed) || stop.stop_requested()) break;
      logf("mqtt: accept: %v", err);
      base::SleepCtx(stop, 100 * base::Millisecond);
      continue;
    }
    std::string addr = ipOf(s->RemoteAddr());
    if (lockedOut(addr)) continue;  // s closes here without a word
    auto c = std::make_shared<mqttConn>(this, std::move(s));
    bool full = false, crowded = false;
    std::shared_ptr<mqttConn> oldest;
    {
      std::lock_guard lk(mu);
      auto by = unsignedBy.find(addr);
      crowded = by != unsignedBy.end() && by->second >= maxUnsignedPerAddr;
      if (!crowded) {
        int waiting = 0;
        for (const auto& [a, n] : unsignedBy) waiting += n;
        // The oldest connection not signed in makes room: a JetKVM sends its CONNECT at once,
        // so whoever has been silent longest is the least likely to be one.
        if (static_cast<int>(all.size()) >= maxConns || waiting >= maxUnsigned) {
          for (const auto& o : all) {
            if (o->unsignedIn && (!oldest || o->seq < oldest->seq)) oldest = o;
          }
          if (oldest) {
            signedLocked(*oldest);
            all.erase(oldest);
          }
        }
        full = static_cast<int>(all.size()) >= maxConns;
        if (!full) {
          c->seq = ++accepted;
          unsignedBy[addr]++;
          all.insert(c);
        }
      }
    }
    if (oldest) {
      strangerLog("mqtt room",
                  "mqtt: no room, closing the oldest connection not signed in (from %s) for one "
                  "from %s",
                  oldest->addr, addr);
      oldest->nc->Close();
    }
    if (full || crowded) {
      if (full) {
        strangerLog("mqtt full", "mqtt: %d connections, refusing %s", maxConns, addr);
      } else {
        strangerLog("mqtt crowded", "mqtt: %d connections from %s not signed in, refusing one",
                    maxUnsignedPerAddr, addr);
      }
      c->nc->Close();
      continue;
    }
    auto forget = [this, c] {
      std::lock_guard lk(mu);
      signedLocked(*c);
      all.erase(c);
    };
    bool started = tasks.Go("mqtt: " + addr, [this, c, forget](std::stop_token) {
      // One connection's fault must not take the relay down.
      try {
        handle(c);
      } catch (const std::exception& e) {
        teardown(c);
        logf("mqtt: %s: %s", c->addr, e.what());
      }
      // Forgotten before the close, so that a client that sees its connection end is no longer
      // counted when it connects again.
      forget();
      c->nc->Close();
    });
    if (!started) {
      c->nc->Close();
      forget();
    }
  }
}

// The caller closes the connection afterwards.
void mqttBroker::handle(const std::shared_ptr<mqttConn>& c) {
  // Set once for the whole CONNECT packet and not renewed per byte, so a client that trickles its
  // bytes is still cut off after connectWait.
  c->nc->SetReadDeadline(mono() + connectWait);
  if (!connect(c)) return;
  for (;;) {
    // Renewed for each packet: the next one has to arrive whole within keep, or the read fails and
    // the connection ends.
    c->nc->SetReadDeadline(mono() + c->keep);
    auto [p, err] = readMQTTPacket(c->r);
    if (err) {
      if (err.Is(errPacketTooBig) || err.Is(errMalformedPacket)) {
        logf("mqtt: %s: %v, closing", c->id, err);
      }
      break;
    }
    if (!packet(c, p.type, p.flags, p.body)) break;
  }
  teardown(c);
}

bool mqttBroker::connect(const std::shared_ptr<mqttConn>& c) {
  auto [p, err] = readMQTTPacket(c->r);
  if (err || p.type != mqttConnectType || p.flags != 0) return false;
  auto [m, perr] = parseConnect(p.body);
  if (perr) return false;

  if (m.unsupported) {
    if (m.protocol == "MQTT" || m.protocol == "MQIsdp") {
      strangerLog("mqtt protocol", "mqtt: %s asked for protocol level %d, refused", c->addr,
                  m.level);
      (void)c->write(connackPacket(mqttBadProtocolLevel));  // refused: closed either way
    }
    return false;
  }

  std::string id;
  if (m.hasUser && m.hasPassword) id = auth(m.user, m.password);
  if (id.empty()) {
    if (failed(c->addr)) {
      strangerLog("mqtt locked out", "mqtt: %s locked out for %v after %d wrong logins", c->addr,
                  lockFor, failsMax);
    } else {
      strangerLog("mqtt wrong login", "mqtt: wrong login from %s", c->addr);
    }
    (void)c->write(connackPacket(mqttBadLogin));  // refused: closed either way
    return false;
  }

  constexpr std::string_view suffix = "/status";
  std::string_view will = m.willTopic;
  bool willOK =
      m.hasWill && will.size() > suffix.size() && will.ends_with(suffix) &&
      will.substr(0, will.size() - suffix.size()).find_first_of("+#") == std::string_view::npos;
  if (!willOK) {
    logf("mqtt: %s connected with no will on <prefix>/status, refused", id);
    (void)c->write(connackPacket(mqttNotAuthorised));  // refused: closed either way
    return false;
  }

  forgive(c->addr);
  c->id = id;
  c->login = m.user;
  c->prefix = std::string(will.substr(0, will.size() - suffix.size()));
  c->keep = m.keepAlive == 0 ? 90 * base::Second : m.keepAlive * keepUnit * 3 / 2;

  std::shared_ptr<mqttConn> old;
  bool wasFull = false;
  {
    std::lock_guard lk(mu);
    // The login may have gone or changed user while this one was being checked; setLogins
    // would have closed the connection, so do the same here.
    auto it = logins.find(id);
    if (it == logins.end() || it->second.user != c->login) return false;
    if (!all.contains(c)) return false;  // closed to make room for a newer connection
    auto cur = conns.find(id);
    if (cur != conns.end()) {
      old = cur->second;
      wasFull = fullySubscribedLocked(old);
    }
    conns[id] = c;
    last[id].sessions.reset();
    signedLocked(*c);
  }
  if (old) {
    logf("mqtt: %s connected again, the old connection is closed", id);
    old->nc->Close();
  } else {
    logf("mqtt: %s connected from %s", id, c->addr);
  }
  if (wasFull) changed(id);
  if (c->write(connackPacket(mqttAccepted))) {
    teardown(c);
    return false;
  }
  return true;
}

bool mqttBroker::packet(const std::shared_ptr<mqttConn>& c, uint8_t type, uint8_t flags,
                        std::span<const uint8_t> body) {
  switch (type) {
    case mqttPublishType: {
      auto [p, err] = parsePublish(flags, body);
      if (err) return false;
      if (p.qos == 2) {
        logf("mqtt: %s published with QoS 2, closing", c->id);
        return false;
      }
      published(c, p);
      if (p.qos == 1 && c->write(pubackPacket(p.packetID))) return false;
      return true;
    }
    case mqttPubackType: {
      if (flags != 0 || body.size() != 2) return false;
      uint16_t pid = base::GetBE16(body.data());
      std::shared_ptr<ackSlot> slot;
      {
        std::lock_guard lk(mu);
        auto it = c->pending.find(pid);
        if (it != c->pending.end()) {
          slot = it->second;
          c->pending.erase(it);
        }
      }
      if (slot) slot->put(true);
      return true;
    }
    case mqttSubscribeType: {
      if (flags != 2) return false;
      auto [s, err] = parseSubscribe(body);
      if (err) return false;
      std::vector<uint8_t> codes;
      bool before, after;
      {
        std::lock_guard lk(mu);
        before = fullySubscribedLocked(c);
        // Only the command topics are kept: the broker passes nothing else on, and a client
        // must not grow the set with filters of its own.
        for (const auto& [filter, qos] : s.filters) {
          bool command = std::any_of(std::begin(mqttCommandTopics), std::end(mqttCommandTopics),
                                     [&](const char* t) { return filter == c->prefix + "/" + t; });
          if (command) c->subs.insert(filter);
          codes.push_back(command ? 0x01 : 0x80);
        }
        after = fullySubscribedLocked(c);
      }
      if (!before && after) logf("mqtt: %s subscribed to the commands", c->id);
      if (before != after) changed(c->id);
      return !c->write(subackPacket(s.packetID, codes));
    }
    case mqttPingreqType:
      if (flags != 0 || !body.empty()) return false;
      return !c->write(pingrespPacket());
    default:
      return false;
  }
}

void mqttBroker::published(const std::shared_ptr<mqttConn>& c, const mqttPublish& p) {
  std::string_view topic = p.topic;
  // The slash keeps prefix "kvm1" from matching "kvm10/status". Foreign topics and unusable
  // payloads are dropped without closing the connection.
  if (!topic.starts_with(c->prefix + "/")) return;
  topic.remove_prefix(c->prefix.size() + 1);
  if (topic != "status" && topic != "dc/state" && topic != "atx/state" &&
      topic != "sessions/state") {
    return;
  }
  auto [obj, err] = base::ParseJSON(p.payload);
  if (err || !obj.is_object()) return;
  const std::string& id = c->id;

  if (topic == "status") {
    auto online = boolMember(obj, "online");
    if (!online) return;
    std::lock_guard lk(mu);
    // Looked up and not created, so a late report cannot bring back a machine that setLogins has
    // removed.
    auto it = last.find(id);
    if (it != last.end()) it->second.online = *online;
  } else if (topic == "dc/state") {
    auto on = boolMember(obj, "isOn");
    auto volts = numberMember(obj, "voltage");
    auto amps = numberMember(obj, "current");
    auto watts = numberMember(obj, "power");
    if (!on || !volts || !amps || !watts) return;
    {
      std::lock_guard lk(mu);
      auto it = last.find(id);
      if (it == last.end()) return;
      it->second.dc = kvmDC{*on, *volts, *amps, *watts};
    }
    onDC(id, *on, *volts, *amps, *watts);
  } else if (topic == "atx/state") {
    auto power = boolMember(obj, "power");
    auto hdd = boolMember(obj, "hdd");
    if (!power || !hdd) return;
    atxReading before, after;
    base::MonoTime t = mono();
    {
      std::lock_guard lk(mu);
      auto it = last.find(id);
      if (it == last.end()) return;
      // Both readings are judged at the same time t. Every report renews the timestamp, but
      // changed is called only when the result differs, which includes the first report after the
      // old one went stale.
      before = atxLocked(id, t);
      it->second.atx = mqttATX{*power, *hdd, t};
      after = atxLocked(id, t);
    }
    if (before.ok != after.ok || before.power != after.power || before.hdd != after.hdd) {
      changed(id);
    }
  } else {
    const base::OJson* v = member(obj, "active_sessions");
    if (v == nullptr || !v->is_number_integer()) return;
    // Refuses negative counts and those above INT64_MAX, so the conversion to int64_t keeps the
    // value.
    if (v->is_number_unsigned() ? v->get<uint64_t>() > INT64_MAX : v->get<int64_t>() < 0) return;
    int64_t n =
        v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>();
    {
      std::lock_guard lk(mu);
      auto cur = conns.find(id);
      auto it = last.find(id);
      // A late report from a replaced connection must not restore the count that connect has just
      // cleared.
      if (cur == conns.end() || cur->second != c || it == last.end()) return;
      it->second.sessions = n;
      // Goes up even when the count is the same, so a reader can tell a new report from the one it
      // has seen.
      it->second.sessionsSeq++;
    }
    onSessions(id);
  }
}

void mqttBroker::teardown(const std::shared_ptr<mqttConn>& c) {
  bool wasCurrent = false, wasFull = false;
  std::vector<std::shared_ptr<ackSlot>> dropped;
  {
    std::lock_guard lk(mu);
    // Has to be asked before the erase below, after which the answer is false.
    wasFull = fullySubscribedLocked(c);
    auto cur = conns.find(c->id);
    if (cur != conns.end() && cur->second == c) {
      wasCurrent = true;
      conns.erase(cur);
      auto it = last.find(c->id);
      if (it != last.end()) it->second.sessions.reset();
    }
    for (auto& [pid, slot] : c->pending) dropped.push_back(slot);
    c->pending.clear();
  }
  // Wakes the commands still waiting with a failure, so they need not sit out pubackWait. This
  // happens for a replaced connection as well.
  for (auto& slot : dropped) slot->put(false);
  if (!wasCurrent) return;
  logf("mqtt: %s disconnected", c->id);
  if (wasFull) changed(c->id);
}

// Takes the connection out of the not-signed-in count, at login or at its end, whichever comes
// first. An address that reaches zero is removed, so the map holds only addresses in use.
void mqttBroker::signedLocked(mqttConn& c) {
  if (!c.unsignedIn) return;
  c.unsignedIn = false;
  auto it = unsignedBy.find(c.addr);
  if (it != unsignedBy.end() && --it->second <= 0) unsignedBy.erase(it);
}

// Counts a wrong login and tells whether the address is now locked out. Addresses quiet for
// lockFor are dropped first, so their count starts again at 1; each new failure restarts that
// period.
bool mqttBroker::failed(const std::string& addr) {
  base::MonoTime t = mono();
  std::lock_guard lk(mu);
  std::erase_if(fails, [&](const auto& kv) { return t - kv.second.last >= lockFor; });
  mqttFail& f = fails[addr];
  f.n++;
  f.last = t;
  return f.n >= failsMax;
}

bool mqttBroker::lockedOut(const std::string& addr) {
  base::MonoTime t = mono();
  std::lock_guard lk(mu);
  auto it = fails.find(addr);
  // Checks the age itself, since old entries are removed only when some later login fails.
  return it != fails.end() && it->second.n >= failsMax && t - it->second.last < lockFor;
}

void mqttBroker::forgive(const std::string& addr) {
  std::lock_guard lk(mu);
  fails.erase(addr);
}

std::string mqttBroker::auth(const std::string& user, const std::string& password) {
  std::lock_guard lk(mu);
  std::string id;
  // Every login is compared in full, whatever matched before.
  for (const auto& [mid, login] : logins) {
    bool u = sameBytes(user, login.user);
    bool p = sameBytes(password, login.password);
    // Bitwise on purpose: no early exit tells which part matched.
    if (unsigned(u) & unsigned(p) & unsigned(!login.user.empty()) &
        unsigned(!login.password.empty()))
      id = mid;
  }
  return id;
}

bool mqttBroker::fullySubscribedLocked(const std::shared_ptr<mqttConn>& c) {
  auto cur = conns.find(c->id);
  if (cur == conns.end() || cur->second != c) return false;
  for (const char* t : mqttCommandTopics) {
    if (!c->subs.contains(c->prefix + "/" + t)) return false;
  }
  return true;
}

mqttBroker::atxReading mqttBroker::atxLocked(const std::string& id, base::MonoTime t) {
  auto it = last.find(id);
  if (it == last.end() || !it->second.atx) return {};
  const mqttATX& a = *it->second.atx;
  // A reading exactly fresh old still counts; an older one is reported as not ok.
  if (t - a.at > fresh) return {};
  return {a.power, a.hdd, true};
}

void mqttBroker::setLogins(const std::map<std::string, mqttLogin>& given) {
  std::vector<std::shared_ptr<mqttConn>> gone;
  {
    std::lock_guard lk(mu);
    logins = given;
    std::erase_if(last, [&](const auto& kv) { return !logins.contains(kv.first); });
    for (const auto& [id, c] : conns) {
      auto it = logins.find(id);
      if (it == logins.end() || it->second.user != c->login) gone.push_back(c);
    }
  }
  // Closed after mu is released. Each connection's own task then runs teardown, which takes it out
  // of conns.
  for (const auto& c : gone) c->nc->Close();
}

std::map<std::string, mqttLogin> mqttBroker::loginsCopy() {
  std::lock_guard lk(mu);
  return logins;
}

std::optional<mqttLogin> mqttBroker::loginOf(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = logins.find(id);
  if (it == logins.end()) return std::nullopt;
  return it->second;
}

std::string mqttBroker::status(const std::string& id) {
  std::lock_guard lk(mu);
  if (!l) return "off";
  auto cur = conns.find(id);
  // An open connection that has not yet subscribed to all the command topics is still
  // "not-connected".
  return cur != conns.end() && fullySubscribedLocked(cur->second) ? "connected" : "not-connected";
}

mqttBroker::atxReading mqttBroker::atx(const std::string& id) {
  base::MonoTime t = mono();
  std::lock_guard lk(mu);
  return atxLocked(id, t);
}

mqttBroker::sessionsReading mqttBroker::sessions(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = last.find(id);
  if (it == last.end()) return {};
  sessionsReading r;
  // Filled in even without a count, so a caller can note the number now and recognise the next
  // report.
  r.seq = it->second.sessionsSeq;
  if (conns.contains(id) && it->second.sessions) {
    r.count = *it->second.sessions;
    r.ok = true;
  }
  return r;
}

// Publishes with QoS 1 and blocks until the PUBACK, a teardown or pubackWait. Do not call it from
// a connection's own task, for example out of onDC: that task reads the PUBACK, so the wait could
// only run out.
base::Error mqttBroker::command(const std::string& id, const std::string& topic,
                                const std::string& payload) {
  std::shared_ptr<mqttConn> c;
  auto slot = std::make_shared<ackSlot>();
  uint16_t pid;
  {
    std::lock_guard lk(mu);
    auto cur = conns.find(id);
    if (cur == conns.end() || !cur->second->subs.contains(cur->second->prefix + "/" + topic)) {
      return errJetKVMNotConnected;
    }
    c = cur->second;
    pid = nextPacketID(c->nextPID, [&](uint16_t p) { return c->pending.contains(p); });
    if (pid == 0) return errJetKVMNoAcknowledge;  // every id is waiting already
    c->nextPID = pid;
    // Registered before the write, as the PUBACK may arrive before write returns.
    c->pending[pid] = slot;
  }
  auto forget = [&] {
    std::lock_guard lk(mu);
    auto it = c->pending.find(pid);
    // Compares the slot too, because the ID may already belong to a later command.
    if (it != c->pending.end() && it->second == slot) c->pending.erase(it);
  };
  if (c->write(publishPacket(c->prefix + "/" + topic, pid, payload))) {
    forget();
    return errJetKVMNoAcknowledge;
  }
  std::optional<bool> ok = slot->take(pubackWait);
  if (!ok) {
    forget();
    ok = slot->take(base::Duration::zero());  // a PUBACK that raced the time-out still counts
  }
  return ok.value_or(false) ? base::Error{} : errJetKVMNoAcknowledge;
}

}  // namespace vantoric
