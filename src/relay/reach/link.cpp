// link.cpp: the link to the backend, over which phones away from home reach the relay.
#include "relay/reach/link.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include "base/bytes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/version.h"
#include "channel/link.h"
#include "channel/session.h"

namespace vantoric {

const char* const defaultBackend = "https://backend.vantoric.app";

base::Result<std::string> linkURL(const std::string& backend) {
  auto unlike = [&] {
    return base::Result<std::string>{
        {}, base::Errorf("%q is not an address like %s", backend, defaultBackend)};
  };
  auto sep = backend.find("://");
  if (sep == std::string::npos || sep == 0) return unlike();
  std::string scheme = backend.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos)
    return unlike();
  if (scheme != "http" && scheme != "https")
    return {{}, base::Errorf("%q is not an http or https address", backend)};
  std::string rest = backend.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q);
    rest.resize(q);
  }
  std::string authority = rest, path;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  if (path != "" && path != "/") return unlike();
  std::string host =
      authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  if (host.empty() || host[0] == ':' || host.find_first_of(" \t\r\n") != std::string::npos)
    return unlike();
  return {(scheme == "http" ? "ws://" : "wss://") + authority + "/api/v1/relay/link" + query, {}};
}

// ---- The link multiplexer ----
//
// Messages after the opening exchange (integers big-endian):
//   byte 0      type: 0x10 open, 0x11 data, 0x12 closed (backend <-> relay)
//   bytes 1..4  connection id, chosen by the backend
//   bytes 5..   payload: for 0x11 one channel frame without its 4-byte length prefix
// and from the relay only 0x20 followed directly by the status JSON.

const base::Error errLinkUnwanted = base::Error::New("no account and no pairing, so no link");
const base::Error errNoChallenge =
    base::Error::New("the backend's first message is not a challenge");

namespace {

constexpr uint8_t msgChallenge = 0x01;
constexpr uint8_t msgHello = 0x02;
constexpr uint8_t msgOpen = 0x10;
constexpr uint8_t msgData = 0x11;
constexpr uint8_t msgClosed = 0x12;
constexpr uint8_t msgStatus = 0x20;
constexpr size_t challengeLen = 32;
constexpr size_t headerLen = 5;
// The header and the channel's largest frame.
constexpr int64_t wsMax = int64_t(channel::MaxFrame) + int64_t(headerLen);
// Payloads from the backend not yet taken by a connection's server.
constexpr size_t queueCap = 16;
// Bytes of messages to the backend waiting for the WebSocket before their writers wait too.
constexpr size_t outCap = size_t(wsMax);
// A connection's thread reading for the link looks at its own close this often.
constexpr base::Duration leadSlice = 2 * base::Second;
// How often the link's own reader looks whether anybody reads, while somebody might.
constexpr base::Duration backupEvery = 20 * base::Millisecond;

struct link;

// One carried connection, and the stream the relay's server reads and writes it through.
//
// The WebSocket is read by whichever thread needs a message and finds nobody reading: the
// server's reading thread of a connection with nothing queued reads for the whole link,
// queueing what is for others, until its own comes. A lone phone's frames so never change
// threads. While every such thread is busy, the link's own reader (readLoop) takes over. What
// the server writes goes out on the WebSocket from the writing thread itself.
struct linkConn final : base::Stream {
  std::shared_ptr<link> l;  // kept while a straggling writer may still reach for the socket
  uint32_t id = 0;
  std::string addr;

  std::mutex mu;  // guards everything below it; taken alone, never across a read or write
  std::condition_variable cv;  // the server's reading thread waits here
  std::deque<std::string> in;  // payloads from the backend the server has not begun to read
  std::string cur;             // the payload being read, after its 4-byte length
  size_t curOff = 4;           // bytes of its length and payload already read
  bool ended = false;          // the backend said the far side closed
  bool closed = false;
  bool dropping = false;  // closed for not keeping up; further data is dropped
  bool waiting = false;   // the server's reading thread waits in cv
  base::MonoTime readBy{};
  std::string part;  // the start of a frame written in pieces
  std::atomic<bool> gone{false};

  // Called by the thread reading the WebSocket. Returns false when the queue is full; woke
  // says whether a thread waiting here was woken.
  bool queue(std::string payload, bool* woke);
  // Called by the thread reading the WebSocket when the backend closed this connection.
  void remoteEnded();

  base::Result<size_t> Read(uint8_t* p, size_t n) override;
  base::Error Write(const uint8_t* p, size_t n) override;
  void Close() override;
  void SetReadDeadline(base::MonoTime t) override;
  void SetWriteDeadline(base::MonoTime) override {}  // a write is the socket's, see Write
  std::string RemoteAddr() const override { return addr; }

 private:
  bool drainedLocked() const { return in.empty() && curOff >= 4 + cur.size(); }
};

struct link : std::enable_shared_from_this<link> {
  backendLink* b = nullptr;
  std::unique_ptr<wsock::Conn> ws;
  std::mutex mu;  // guards conns and running; taken before the server's connMu (acquire)
  std::condition_variable_any cv;
  std::map<uint32_t, std::shared_ptr<linkConn>> conns;
  int running = 0;  // runs not yet finished
  // Messages waiting for the thread that is writing to the WebSocket, which sends them after
  // its own, so that a writer finding the socket busy goes on without waiting for it.
  std::mutex outMu;  // guards outQ, outBytes, sending and outFailed; never held across a write
  std::condition_variable outCv;
  std::deque<std::string> outQ;
  size_t outBytes = 0;
  bool sending = false;
  bool outFailed = false;
  std::atomic<bool> unwanted{false};
  std::atomic<bool> dead{false};
  // Who reads the WebSocket: taken up by a compare-and-swap of led, so that a connection's
  // reader asks with its own lock alone.
  std::atomic<bool> led{false};           // a thread is reading the WebSocket
  std::atomic<uint64_t> turns{0};         // times reading was taken up
  std::atomic<bool> handoff{true};        // readLoop is to take up reading at once
  std::atomic<bool> backupAsleep{false};  // readLoop waits to be told that reading was let go
  std::atomic<bool> readDone{false};      // reading failed with readErr: the link ends
  std::mutex readMu;  // guards readErr and readLoop's waits; never held across a read
  std::condition_variable backupCv;
  base::Error readErr;

  // Waits for the end of reading, taking it up whenever it was let go for a while.
  base::Error readLoop();
  // Takes up reading; false when somebody reads or reading is over.
  bool takeReading();
  // Lets reading go; now: readLoop takes it up at once, else once it was left for a while.
  void letGo(bool now);
  // Reads and dispatches messages, having taken up reading: for self until one came for it,
  // it closed or its deadline passed; for readLoop (self null) until a message went to a
  // waiting reader, which will read next. Or until reading failed.
  void lead(linkConn* self);
  // Dispatches one message; whether it woke a waiting reader.
  bool dispatch(const std::vector<uint8_t>& m);
  void open(uint32_t id);
  bool deliver(uint32_t id, std::string payload);
  void remoteGone(uint32_t id);
  std::shared_ptr<linkConn> lookup(uint32_t id);
  base::Error send(uint8_t type, uint32_t id, std::string_view payload);
  void watch(std::stop_token stop, linkStatus last);
  void run(std::shared_ptr<linkConn> c);
  void shutdown();
};

std::string message(uint8_t type, uint32_t id, std::string_view payload) {
  std::string m;
  m.reserve(headerLen + payload.size());
  m.push_back(char(type));
  base::AppendBE(m, id, 4);
  m.append(payload);
  return m;
}

base::Error writeMsg(wsock::Conn& ws, std::string_view m) {
  return ws.WriteMessage({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
}

bool linkConn::queue(std::string payload, bool* woke) {
  std::lock_guard lk(mu);
  *woke = false;
  if (dropping || closed) return true;
  if (in.size() >= queueCap) {
    dropping = true;
    return false;
  }
  in.push_back(std::move(payload));
  if (waiting) {
    *woke = true;
    cv.notify_all();
  }
  return true;
}

void linkConn::remoteEnded() {
  std::lock_guard lk(mu);
  ended = true;
  // What arrived before the backend's close still reaches the server: the end comes after it.
  if (drainedLocked()) closed = true;
  cv.notify_all();
}

base::Result<size_t> linkConn::Read(uint8_t* p, size_t n) {
  std::unique_lock lk(mu);
  for (;;) {
    if (closed) return {0, base::ErrClosed};
    if (curOff >= 4 + cur.size() && !in.empty()) {
      cur = std::move(in.front());
      in.pop_front();
      curOff = 0;
    }
    if (curOff < 4 + cur.size()) break;
    if (ended) {
      closed = true;
      continue;
    }
    if (readBy != base::MonoTime{} && base::MonoNow() >= readBy) return {0, base::ErrTimeout};
    // Nobody reads the WebSocket: this thread does, until something comes for it.
    if (l->takeReading()) {
      lk.unlock();
      l->lead(this);
      lk.lock();
      continue;
    }
    waiting = true;
    if (readBy == base::MonoTime{}) cv.wait(lk);
    else cv.wait_until(lk, base::MonoTime(readBy));
    waiting = false;
  }
  // The length first, then as much of the payload as fits, in one read.
  size_t k = 0;
  if (curOff < 4) {
    uint8_t hdr[4];
    base::PutBE(hdr, uint32_t(cur.size()), 4);
    k = std::min(n, 4 - curOff);
    std::memcpy(p, hdr + curOff, k);
    curOff += k;
  }
  if (k < n && curOff >= 4) {
    size_t m = std::min(n - k, 4 + cur.size() - curOff);
    std::memcpy(p + k, cur.data() + (curOff - 4), m);
    curOff += m;
    k += m;
  }
  if (ended && drainedLocked()) closed = true;
  return {k, {}};
}

// A write goes to the WebSocket on the calling thread. It is bounded by the socket's own
// write limit, as the relay's send limit is no shorter; a write that fails there ends the
// whole link.
base::Error linkConn::Write(const uint8_t* p, size_t n) {
  std::string_view data(reinterpret_cast<const char*>(p), n);
  std::string joined;
  {
    std::lock_guard lk(mu);
    if (closed) return base::ErrClosed;
    if (!part.empty()) {
      part.append(data);
      joined.swap(part);
      data = joined;
    }
  }
  // Whole frames go out as they are; a frame's start waits for the rest of it.
  while (!data.empty()) {
    if (data.size() < 4) break;
    uint32_t len = base::GetBE32(reinterpret_cast<const uint8_t*>(data.data()));
    if (len == 0 || len > channel::MaxFrame) {
      Close();
      return base::Errorf("a frame of %d bytes", int64_t(len));
    }
    if (data.size() < 4 + size_t(len)) break;
    if (l->dead) return base::ErrClosed;
    if (base::Error err = l->send(msgData, id, data.substr(4, len))) {
      Close();
      return err;
    }
    data.remove_prefix(4 + size_t(len));
  }
  if (!data.empty()) {
    std::lock_guard lk(mu);
    part.assign(data);
  }
  return {};
}

// A connection reading for the link sees its close when its turn at the WebSocket runs out.
void linkConn::Close() {
  std::lock_guard lk(mu);
  closed = true;
  cv.notify_all();
}

void linkConn::SetReadDeadline(base::MonoTime t) {
  std::lock_guard lk(mu);
  readBy = t;
  cv.notify_all();
}

// A connection's thread that got its own message lets reading go without waking anybody: it
// usually comes back for the next before anything else arrives. Should it stay away, this
// loop takes reading up once it has seen it let go for a whole backupEvery. While one thread
// reads on for long, the loop sleeps until told that reading was let go.
base::Error link::readLoop() {
  std::unique_lock lk(readMu);
  uint64_t seen = 0;
  bool freeSeen = false;
  int quiet = 0;
  for (;;) {
    if (readDone) return readErr;
    if (!led && (handoff || (freeSeen && seen == turns))) {
      if (takeReading()) {
        handoff = false;
        lk.unlock();
        lead(nullptr);
        lk.lock();
      }
      freeSeen = false;
      quiet = 0;
      seen = turns;
      continue;
    }
    if (led) {
      quiet = seen == turns ? quiet + 1 : 0;
      freeSeen = false;
    } else {
      freeSeen = true;
    }
    seen = turns;
    if (quiet < 3) {
      backupCv.wait_for(lk, backupEvery);
      continue;
    }
    backupAsleep = true;
    backupCv.wait(lk, [&] { return !led || readDone || handoff; });
    backupAsleep = false;
    quiet = 0;
  }
}

bool link::takeReading() {
  bool was = false;
  if (readDone || !led.compare_exchange_strong(was, true)) return false;
  // Reading ends with readDone set before led is let go.
  if (readDone) {
    led = false;
    return false;
  }
  turns++;
  return true;
}

void link::letGo(bool now) {
  if (now) handoff = true;
  led = false;
  // Under readMu, so that readLoop, between looking and waiting, cannot miss it.
  if (now || backupAsleep) {
    std::lock_guard lk(readMu);
    backupCv.notify_all();
  }
}

void link::lead(linkConn* self) {
  for (;;) {
    base::MonoTime giveUp{};
    if (self) {
      giveUp = base::MonoNow() + leadSlice;
      std::lock_guard lk(self->mu);
      if (self->readBy != base::MonoTime{} && self->readBy < giveUp) giveUp = self->readBy;
    }
    auto [m, err] = ws->ReadMessageBy(giveUp);
    if (err && !err.Is(wsock::ErrWaitOver)) {
      {
        std::lock_guard lk(readMu);
        readErr = err;
        readDone = true;
      }
      letGo(true);
      return;
    }
    bool woke = !err && dispatch(m);
    if (!self) {
      if (!woke) continue;
      letGo(false);
      return;
    }
    std::lock_guard lk(self->mu);
    bool late = self->readBy != base::MonoTime{} && base::MonoNow() >= self->readBy;
    if (self->closed || self->ended || late) {
      // This thread goes on to end its connection, which may take a while.
      letGo(true);
      return;
    }
    if (!self->in.empty()) {
      letGo(false);
      return;
    }
  }
}

bool link::dispatch(const std::vector<uint8_t>& m) {
  if (m.size() < headerLen) return false;
  uint32_t id = base::GetBE32(m.data() + 1);
  switch (m[0]) {
    case msgOpen:
      open(id);
      return false;
    case msgData:
      return deliver(id, std::string(m.begin() + headerLen, m.end()));
    case msgClosed:
      remoteGone(id);  // its reader, if woken, ends rather than reads on
      return false;
    default:
      return false;
  }
}

void link::open(uint32_t id) {
  // Only this reader adds connections, so an id absent here stays absent until it is added.
  if (lookup(id)) {
    b->logf("link: the backend opened connection %d twice", id);
    return;
  }
  auto c = std::make_shared<linkConn>();
  c->l = shared_from_this();
  c->id = id;
  c->addr = "backend/" + std::to_string(id);
  if (int limit = b->srv.acquire(c)) {
    b->strangerLog.Log(
        b->logf, "refused",
        base::Sprintf("%d connections, refusing a connection through the backend", limit));
    (void)send(msgClosed, id, {});
    return;
  }
  {
    std::lock_guard lk(mu);
    conns[id] = c;
    running++;
  }
  if (b->tasks->Go("link connection " + std::to_string(id), [this, c](std::stop_token) { run(c); }))
    return;
  // The relay is stopping: undo.
  {
    std::lock_guard lk(mu);
    conns.erase(id);
    running--;
    cv.notify_all();
  }
  c->Close();
  b->srv.release(c.get());
}

bool link::deliver(uint32_t id, std::string payload) {
  auto c = lookup(id);
  bool woke = false;
  if (!c || c->queue(std::move(payload), &woke)) return woke;
  b->logf("link: connection %d is not keeping up, closing it", id);
  c->Close();
  return false;
}

void link::remoteGone(uint32_t id) {
  auto c = lookup(id);
  if (!c || c->gone.exchange(true)) return;
  c->remoteEnded();
}

std::shared_ptr<linkConn> link::lookup(uint32_t id) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : it->second;
}

base::Error link::send(uint8_t type, uint32_t id, std::string_view payload) {
  std::string m = message(type, id, payload);
  std::unique_lock lk(outMu);
  if (sending) {
    // Queued behind the others; a full queue holds its writers back until the socket catches
    // up.
    outCv.wait(lk, [&] { return !sending || outBytes < outCap || outFailed; });
    if (outFailed) return base::ErrClosed;
    if (sending) {
      outBytes += m.size();
      outQ.push_back(std::move(m));
      return {};
    }
  }
  if (outFailed) return base::ErrClosed;
  sending = true;
  lk.unlock();
  base::Error err = writeMsg(*ws, m);
  for (;;) {
    lk.lock();
    if (err) {
      outFailed = true;
      outQ.clear();
    }
    std::deque<std::string> batch;
    batch.swap(outQ);
    outBytes = 0;
    if (batch.empty()) sending = false;
    outCv.notify_all();
    lk.unlock();
    if (batch.empty()) break;
    for (const auto& b : batch)
      if (!err) err = writeMsg(*ws, b);
  }
  // A failed write ends the whole link: the reader then fails on the closed WebSocket.
  if (err) (void)ws->Close();  // its close frame may fail too
  return err;
}

void link::watch(std::stop_token stop, linkStatus last) {
  while (b->sleep(stop, b->poll)) {
    auto [cur, err] = b->status();
    if (err) continue;
    if (!cur.wanted()) {
      unwanted = true;
      (void)ws->Close();  // the link ends whether or not the backend hears the close
      return;
    }
    if (cur == last) continue;
    std::string m(1, char(msgStatus));
    m += linkStatusJSON(cur);
    if (writeMsg(*ws, m)) {
      (void)ws->Close();  // already failing: the reader reports the end
      return;
    }
    last = std::move(cur);
  }
}

void link::run(std::shared_ptr<linkConn> c) {
  b->srv.track(c);
  b->srv.handleConn(c);
  c->Close();
  b->srv.untrack(c.get());
  {
    std::lock_guard lk(mu);
    if (auto it = conns.find(c->id); it != conns.end() && it->second == c) conns.erase(it);
  }
  b->srv.release(c.get());
  if (!c->gone && !dead) (void)send(msgClosed, c->id, {});
  std::lock_guard lk(mu);
  running--;
  cv.notify_all();
}

void link::shutdown() {
  dead = true;
  std::vector<std::shared_ptr<linkConn>> all;
  {
    std::lock_guard lk(mu);
    for (auto& [id, c] : conns) all.push_back(c);
  }
  for (auto& c : all) c->Close();
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return running == 0; });
}

}  // namespace

std::string linkStatusJSON(const linkStatus& s) {
  base::OJson accounts = base::OJson::array();
  for (const auto& a : s.Accounts) accounts.push_back(a);
  return base::JSONCompact(
      base::OJson{{"version", s.Version}, {"accounts", accounts}, {"pairing", s.Pairing}});
}

base::Duration jittered(base::Duration d) {
  if (d <= base::Duration::zero()) return d;
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, d.count() / 4);
  return d + base::Duration(extra(gen));
}

base::Result<linkStatus> backendLink::status() {
  auto [accounts, err] = st->accounts();
  if (err) return {{}, err};
  auto p = st->loadPairing(now());
  if (p.err) return {{}, p.err};
  return {{version, std::move(accounts), p.found}, {}};
}

void backendLink::setLinkUp(bool up) {
  if (base::Error err = st->writeJSON("link.json", toJSON(linkFile{up, base::Unix(now())})))
    logf("link.json: %v", err);
}

base::Result<std::string> backendLink::linkHelloMsg(std::string_view challenge,
                                                    const linkStatus& s) {
  auto [sig, err] = channel::SignLink(*id, challenge);
  if (err) return {{}, err};
  std::string m(1, char(msgHello));
  m += id->Public();
  m += sig;
  m += linkStatusJSON(s);
  return {m, {}};
}

backendLink::onceResult backendLink::linkOnce(std::stop_token stop, const linkStatus& s) {
  wsock::Options o;
  o.tls = tls;
  o.max = wsMax;
  o.idle = idle;
  o.ping = ping;
  auto [ws, derr] = wsock::Dial(stop, addr, o);
  if (derr) return {std::nullopt, derr};
  auto l = std::make_shared<link>();
  l->b = this;
  l->ws = std::move(ws);
  // Also ends the watch and, through the reader, every carried connection.
  std::stop_source linkStop;
  std::stop_callback onStop(stop, [&] {
    linkStop.request_stop();
    (void)l->ws->Close();  // stopping: the backend notices the end either way
  });

  l->ws->SetReadDeadline(base::MonoNow() + challengeWait);
  auto [first, rerr] = l->ws->ReadMessage();
  if (rerr.Is(base::ErrTimeout))
    return {std::nullopt, base::Errorf("the backend sent no challenge within %v", challengeWait)};
  if (rerr) return {std::nullopt, rerr};
  l->ws->SetReadDeadline({});
  if (first.size() != 1 + challengeLen || first[0] != msgChallenge)
    return {std::nullopt, errNoChallenge};
  std::string_view challenge(reinterpret_cast<const char*>(first.data()) + 1, challengeLen);
  auto [hello, herr] = linkHelloMsg(challenge, s);
  if (herr) return {std::nullopt, herr};
  if (base::Error err = writeMsg(*l->ws, hello)) return {std::nullopt, err};

  base::MonoTime up = mono();
  setLinkUp(true);
  logf("link up");

  // watch ends before the link does: no status goes out on a link already reported down.
  struct watchEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto we = std::make_shared<watchEnd>();
  bool watching = tasks->Go("link watch", [l, s, we, tok = linkStop.get_token()](std::stop_token) {
    l->watch(tok, s);
    std::lock_guard lk(we->mu);
    we->done = true;
    we->cv.notify_all();
  });
  base::Error err = watching ? l->readLoop() : base::ErrClosed;
  linkStop.request_stop();
  if (watching) {
    std::unique_lock lk(we->mu);
    we->cv.wait(lk, [&] { return we->done; });
  }
  l->shutdown();
  setLinkUp(false);
  (void)l->ws->Close();  // over either way; err already says why
  return {up, l->unwanted ? errLinkUnwanted : err};
}

void backendLink::runLink(std::stop_token stop) {
  base::Duration backoff = min;
  while (!stop.stop_requested()) {
    auto [s, err] = status();
    if (err) logf("link: %v", err);
    if (err || !s.wanted()) {
      if (!sleep(stop, poll)) return;
      continue;
    }
    auto [up, lerr] = linkOnce(stop, s);
    if (lerr.Is(errLinkUnwanted) || stop.stop_requested()) {
      backoff = min;
      continue;
    }
    if (up && mono() - *up >= stable) backoff = min;
    logf("link down: %v", lerr);
    if (!sleep(stop, jittered(backoff))) return;
    backoff = std::min(backoff * 2, max);
  }
}

}  // namespace vantoric
