// server.cpp: the connection server: places for connections, serving phones from accept to
// end, a connection's device fields and its watch, disconnecting removed devices, and
// answering finds.
#include "relay/server.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "channel/handshake.h"
#include "relay/reach/find.h"

namespace vantoric {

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
  for (;;) {
    // An unpaired peer has no business lingering: its one request comes within the handshake
    // limit.
    conn->SetReadDeadline(base::MonoNow() + (c->isKnown() ? idle : handshakeTimeout));
    auto [raw, rerr] = c->sess->Recv();
    if (rerr) {
      if (rerr.Is(base::ErrTimeout)) logf("%s idle, closing", c->label());
      break;
    }
    if (c->handle(raw) == after::close) break;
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

relay::placeCount relay::placesHeld() {
  std::lock_guard lk(connMu);
  placeCount n;
  n.active = active;
  for (const auto& [p, pl] : places) n.link += pl.held && pl.link;
  return n;
}

bool relay::start(std::string name, std::function<void(std::stop_token)> fn) {
  return tasks.Go(std::move(name), std::move(fn));
}

// ---- relay: a connection's device fields ----

void relay::becomeDevice(srvConn& c, const std::string& devID, const std::string& deviceName) {
  std::lock_guard lk(connMu);
  c.known = true;
  c.deviceID = devID;
  c.name = deviceName;
  if (c.unpairedPlace) {
    c.unpairedPlace = false;
    unpaired--;
  }
}

bool relay::holdUnpaired(srvConn& c) {
  std::lock_guard lk(connMu);
  if (unpaired >= maxUnpaired) return false;
  unpaired++;
  c.unpairedPlace = true;
  return true;
}

void relay::leaveUnpaired(srvConn& c) {
  std::lock_guard lk(connMu);
  if (c.unpairedPlace) {
    c.unpairedPlace = false;
    unpaired--;
  }
}

std::string relay::label(srvConn& c) {
  std::lock_guard lk(connMu);
  return c.known ? "device " + c.deviceID : "connection from " + c.remote;
}

bool relay::isKnown(srvConn& c) {
  std::lock_guard lk(connMu);
  return c.known;
}

std::string relay::deviceOf(srvConn& c) {
  std::lock_guard lk(connMu);
  return c.deviceID;
}

bool relay::startWatching(srvConn& c, int64_t id) {
  {
    std::lock_guard lk(connMu);
    c.watching = true;
  }
  if (c.ok(id)) return false;
  std::vector<std::string> cut;
  bool queued, start = false;
  {
    // Under pushMu, so a round's push built before this state is queued before it, not after.
    std::lock_guard order(pushMu);
    queued = c.push(stateText(&cut), &start);
  }
  if (start) queued = c.startWriter();
  logCut(cut);
  return queued;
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

}  // namespace vantoric
