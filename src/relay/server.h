// server.h: the running relay: its components, the connection server that serves phones,
// request dispatch, the state pushed to watching phones, and start-up and shutdown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "base/stream.h"
#include "base/task.h"
#include "base/time.h"
#include "channel/identity.h"
#include "channel/session.h"
#include "machine/wake.h"
#include "mqtt/broker.h"
#include "relay/reach/find.h"
#include "relay/store/history.h"
#include "relay/store/home.h"
#include "relay/kvm/jetkvm.h"
#include "relay/kvm/reader.h"
#include "relay/reach/link.h"
#include "relay/store/sshkey.h"
#include "relay/store/store.h"
#include "relay/machines/watch.h"
#include "relay/conn.h"

namespace vantoric {

// The relay: one per process, owning every long-lived component.
struct relay {
  relayStore* st = nullptr;
  channel::Identity id;
  std::string sshLine;
  sshSigner signer;
  std::string host;
  int port = 0;
  base::Duration every = 10 * base::Second;
  base::LogFunc logf;
  std::function<base::Time()> now = base::Now;
  std::function<base::MonoTime()> mono = base::MonoNow;  // for intervals and holds
  std::function<bool(std::stop_token, base::Duration)> sleep = base::SleepCtx;
  ifacesFunc ifaces = listIfaces;
  wakeSendFunc wakeSend = sendMagic;
  base::Duration handshakeTimeout = 10 * base::Second;
  base::Duration idle = 90 * base::Second;
  int maxConns = 64;
  // Of those, connections carried over the backend link hold at most this many, so that the
  // rest stay for the LAN.
  int maxLinkConns = 48;
  // Connections still in the handshake, which anyone can open without a key, at most, on the
  // LAN and on the link each; on the LAN at most maxHandshakesFrom of them from one address.
  // A newer one beyond them closes an older one rather than wait for the handshake limit.
  int maxHandshakes = 16;
  int maxHandshakesFrom = 4;
  // Called after a connection has taken or given back one of the places, with no lock held.
  std::function<void()> placesChanged = [] {};
  // Connections past the handshake whose key is not paired; the other places stay free for
  // paired devices.
  int maxUnpaired = 16;
  // Requests of one connection running on tasks of their own; more are answered "busy".
  int maxConnTasks = 4;
  base::Duration snapEvery = 10 * base::Minute;
  base::Duration sendTimeout = 10 * base::Second;

  std::unique_ptr<watcher> w;
  history hist;
  std::unique_ptr<mqttBroker> mqtt;
  std::unique_ptr<kvmReader> kv;  // after mqtt: it holds the broker and goes first
  std::unique_ptr<jetPics> jp;    // after kv: it holds the reader and the broker

  channel::PrivateKey seal;
  std::string sealPub;

  std::mutex homeMu;   // guards home; taken before applyMu
  std::mutex applyMu;  // orders hand-overs of the machine list to the components
  homeFile home;
  // Works out and stores the MQTT logins a new home's JetKVMs need; called by set-home under
  // homeMu. Unset while the relay has no JetKVM logins: a new home then changes none.
  std::function<base::Result<loginsChange>(const std::vector<machine>&)> homeLogins;
  std::mutex pairMu;  // serialises pairing with a code
  std::mutex scanMu;  // admits one neighbour scan

  // Orders state pushes; held while a state is built and queued, never across a write.
  // Taken before homeMu, the components' locks and connMu.
  std::mutex pushMu;
  std::set<std::string> cutLogged;  // under pushMu: machines whose cut sessions were logged
  std::mutex connMu;                // guards conns, places, active and each srvConn's device fields
  std::map<base::Stream*, std::shared_ptr<srvConn>> conns;
  std::map<base::Stream*, std::shared_ptr<base::Stream>> streams;
  // A connection from acquire to release.
  struct place {
    std::shared_ptr<base::Stream> s;
    std::string host;  // the peer's address without its port; empty over the link
    bool link = false;
    bool held = true;       // counted in active; false once a newer connection took it over
    bool handshake = true;  // the handshake is under way
    uint64_t seq = 0;       // order of arrival
  };
  std::map<base::Stream*, place> places;
  uint64_t placeSeq = 0;
  int active = 0;    // places held
  int unpaired = 0;  // connections holding an unpaired place

  // Lines that strangers can cause (failed handshakes, refused connections), limited by kind.
  base::LogLimiter strangerLog;

  base::MonoTime lastSnap{};  // when history.json was last saved
  // The backend link; its addr is empty with --no-backend. Wired to this server by newRelay.
  backendLink backend;

  std::unique_ptr<packetConn> find;  // answers finds; none with --no-find or when it failed
  findOKFunc findOK = findSourceAllowed;  // which sources a find is answered for
  rateLimit findLimit;               // 8 answers a second over all sources

  // Answers finds on pc until stop, which closes it.
  void serveFind(std::stop_token stop, packetConn& pc);

  // Serves connections from l until stop, each on a task of its own; on return every
  // connection has been closed (tasks.Wait waits for their ends).
  void serve(std::stop_token stop, base::Listener& l);
  // Serves one connection from its first byte to its end.
  void handleConn(std::shared_ptr<base::Stream> conn);
  // Takes a place for s, a new connection from the LAN or (link) over the backend link, among
  // the handshakes under way. When its road has no handshake place left, or no place is free,
  // the oldest handshake of the same road gives its place up and is closed: from the same
  // address when that address has its share, else from the address with the most. Returns 0,
  // or the limit that left no place (then nothing is taken). Takes connMu.
  int acquire(const std::shared_ptr<base::Stream>& s, bool link);
  // The handshake of s is over: it stops counting among the handshakes under way.
  void handshakeOver(base::Stream* s);
  // Gives s's place back, unless a newer connection took it over.
  void release(base::Stream* s);
  void track(const std::shared_ptr<base::Stream>& s, std::shared_ptr<srvConn> c);
  void untrack(base::Stream* s);

  // Runs everything until stop: the round loop, the server on l, then saves.
  void run(std::stop_token stop, base::Listener& l);

  // A copy of the home taken under homeMu.
  homeFile homeCopy();
  // resolveLogins (home.h) with the relay's seal key. Caller holds homeMu; current is the home
  // it guards.
  base::Error resolveLogins(std::vector<machine>& ms, const homeFile& current);
  // The relay's description for "info", without the asking device's members.
  base::Json info();
  // The state message encoded, its sessions cut so that it fits one frame; newlyCut gets the
  // machines cut for the first time, to be given to logCut. Called under pushMu.
  std::string stateText(std::vector<std::string>* newlyCut);
  // Logs that the sessions of each machine in ids were cut; called without pushMu.
  void logCut(const std::vector<std::string>& ids);
  std::string selfMachine(const std::vector<machine>& ms);
  void pushState();
  void afterRound();
  // The phone key lines that machines with phone_keys on should hold.
  base::Result<std::vector<std::string>> phoneLines();
  void maybeSnapshot();
  void saveHistory();
  // Closes every known connection whose device id which selects.
  void disconnect(const std::function<bool(const std::string&)>& which);
  void pruneDevices();
  // Makes or keeps the JetKVMs' MQTT logins, stores them when they changed and gives them to
  // the broker.
  base::Error loadLogins();

  // Every task the relay starts: connections, their writers, requests on tasks of their own,
  // the round loop, finds and the broker. run waits for all of them; a task's exception is
  // logged. Declared last, so it is joined before the rest goes.
  base::TaskGroup tasks{base::LogFunc([this](const std::string& line) { logf("%s", line); })};
};

// Whether mac is one of the hardware addresses of ifaces.
bool isOwnMAC(const std::vector<ifaceInfo>& ifaces, const std::string& mac);

// Builds the relay with its defaults and loads its files. logf, now and sleep are set by the
// caller before or after; the real ones are set by runRelay.
base::Result<std::unique_ptr<relay>> newRelay(relayStore& st, const channel::Identity& id,
                                              sshSigner signer, const std::string& sshLine,
                                              const std::string& host, int port,
                                              base::Duration every, base::LogFunc logf);

// The relay command: prepares the store, listens, builds the relay and runs it until ctx ends
// (or, without ctx, until SIGINT or SIGTERM). ready, when set, is called once it serves.
base::Error runRelay(relayStore& st, const std::string& listen, base::Duration every,
                     const base::WriteFunc& logw, bool noFind, bool noBackend,
                     const std::string& mqttAddr, const std::string& linkAddr,
                     std::optional<std::stop_token> ctx, const std::function<void()>& ready = {});

}  // namespace vantoric
