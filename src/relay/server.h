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
#include "relay/conn.h"
#include "relay/codes/codes.h"
#include "relay/kvm/jetkvm.h"
#include "relay/kvm/reader.h"
#include "relay/lock_order.h"
#include "relay/machines/watch.h"
#include "relay/power_actions.h"
#include "relay/reach/find.h"
#include "relay/reach/link.h"
#include "relay/store/history.h"
#include "relay/store/home.h"
#include "relay/store/sshkey.h"
#include "relay/store/store.h"

namespace vantoric {

// An operation's value, or its refusal.
template <class T>
struct outcome {
  T value{};
  std::optional<refusal> no;
};
// What a pairing or a join with an admission key gave: the pairing code the answer proves
// (pairing only), or a refusal, after which the connection ends when close is set.
struct joined {
  std::string code;
  std::optional<refusal> no;
  bool close = false;
};
// The members of a join request.
struct joinAsk {
  std::string admit, sig, name, account, sync, cert, role;
};
// The paired devices and which of them are connected now.
struct deviceList {
  std::vector<deviceRec> devices;
  std::set<std::string> connected;
};
// A JetKVM's MQTT login and where it reaches the broker.
struct mqttAccess {
  std::string user, password;
  int port = 0;
  std::vector<std::string> addresses;
};

// The relay: one per process, owning every long-lived component.
//
// Its settings (identity, address, limits, clocks, hooks) are public and set before run; its
// state and locks are private, and the operations below take the locks themselves. The lock
// order: pushMu, then homeMu, then applyMu, then the components' own locks, then pairMu,
// scanMu and connMu; each lock checks it (lock_order.h).
class relay {
 public:
  // ---- settings, set by newRelay or a test before run ----

  channel::Identity id;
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
  // Works out and stores the MQTT logins a new home's JetKVMs need; called by replaceHome under
  // homeMu. Unset while the relay has no JetKVM logins: a new home then changes none.
  std::function<base::Result<loginsChange>(const std::vector<machine>&)> homeLogins;
  findOKFunc findOK = findSourceAllowed;  // which sources a find is answered for
  // The backend link; its addr is empty with --no-backend. Wired to this server by newRelay.
  backendLink backend;

  // ---- the connection server (server.cpp) ----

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
  // The places held, in all and over the link. Takes connMu.
  struct placeCount {
    int active = 0;
    int link = 0;
  };
  placeCount placesHeld();
  // Starts fn on the relay's tasks; false when they are stopping.
  bool start(std::string name, std::function<void(std::stop_token)> fn);

  // Runs everything until stop: the round loop, the server on l, then saves.
  void run(std::stop_token stop, base::Listener& l);

  // ---- a connection's device fields, under connMu (server.cpp) ----

  // c is now the paired device devID; gives back its unpaired place.
  void becomeDevice(srvConn& c, const std::string& devID, const std::string& deviceName);
  // Takes one of the places for unpaired connections for c; false when all are taken.
  bool holdUnpaired(srvConn& c);
  // Gives c's unpaired place back, if it holds one.
  void leaveUnpaired(srvConn& c);
  // "device <id>" or "connection from <address>".
  std::string label(srvConn& c);
  bool isKnown(srvConn& c);
  std::string deviceOf(srvConn& c);

  // ---- the home (ops_home.cpp; homeCopy in state.cpp) ----

  // A copy of the home. Takes homeMu.
  homeFile homeCopy();
  // resolveLogins (home.h) with the relay's seal key. Caller holds homeMu; current is the home
  // it guards.
  base::Error resolveLogins(std::vector<machine>& ms, const homeFile& current);
  // Replaces the home whole with hr, asked by the device labelled by: checks it, resolves its
  // logins, plans the JetKVMs' MQTT logins, writes home.json (putting the logins back when that
  // fails) and hands the machines to the watcher, the KVM reader and the pictures, in stored
  // order. Gives the new revision. Takes homeMu, then applyMu.
  outcome<int64_t> replaceHome(homeRequest hr, const std::string& by);
  // A machine's history since since (unix seconds), and whether more is kept. Takes homeMu.
  outcome<std::pair<std::vector<point>, bool>> machineHistory(const std::string& machineID,
                                                              int64_t since);
  // Lifts a machine's held verdicts so the next round tries it again.
  std::optional<refusal> liftMachine(const std::string& machineID);

  // ---- machines and their KVMs (ops_machines.cpp) ----

  // Sends a machine's Wake-on-LAN packets, for the device labelled by. Takes homeMu.
  outcome<wakeResult> wakeMachine(const std::string& machineID, const std::string& by);
  // The neighbour scan, one at a time: a second while one runs is refused "busy". Takes
  // scanMu (tried, never waited for).
  outcome<base::OJson> scanNeighbours(const std::string& by);
  // The place a running scan holds, taken as a scan takes it: while it is held, scans are
  // answered "busy".
  std::unique_lock<rankedMutex> holdScan() { return std::unique_lock(scanMu); }
  // A JetKVM's MQTT login for its settings page. Takes homeMu.
  outcome<mqttAccess> jetkvmLogin(const std::string& machineID, const std::string& by);
  // The latest picture of a machine's KVM. Takes homeMu.
  outcome<kvmReader::picture> latestPicture(const std::string& machineID);
  // A power action on a machine, routed to its JetKVM, its PiKVM or SSH. Takes homeMu.
  powerAnswer powerAction(const std::string& machineID, const std::string& action,
                          const std::string& by);
  // Keeps a JetKVM's pictures coming for a while. Takes homeMu.
  std::optional<refusal> watchPictures(const std::string& machineID);
  // A JetKVM's console session for the device labelled by. Takes homeMu.
  outcome<jetPics::consoleResult> console(const std::string& machineID, const std::string& by);

  // ---- pairing and devices (ops_devices.cpp) ----

  // Pairs c's key under the open pairing code, with one try. Takes pairMu, then connMu.
  joined pairWithCode(srvConn& c, const std::string& proof, const std::string& name,
                      const std::string& account, const std::string& sync);
  // Pairs the known device of c again under the open code; none when proof does not prove it
  // (a wrong proof still costs a try). Takes pairMu.
  std::optional<joined> pairAgain(srvConn& c, const std::string& proof, const std::string& account,
                                  const std::string& sync);
  // Sets the account and sync id of a known device, when either is given.
  std::optional<refusal> setAccount(const std::string& deviceID, const std::string& account,
                                    const std::string& sync);
  // A known device's join: asks for use or manage, lowering or raising its role as the
  // admission key allows (errors there are logged only), then sets its account as setAccount.
  std::optional<refusal> rejoin(srvConn& c, const joinAsk& ask);
  // Pairs c's key with a listed admission key. Takes connMu.
  joined joinWithAdmit(srvConn& c, const joinAsk& ask);
  // Sets (or with an empty line removes) a device's SSH key, for the device labelled by.
  std::optional<refusal> setSSHKey(const std::string& deviceID, const std::string& line,
                                   const std::string& by);
  // The paired devices. Takes connMu.
  outcome<deviceList> listDevices();
  // Removes a device, for the device labelled by; closeDevice then ends its connections.
  std::optional<refusal> removeDevice(const std::string& deviceID, const std::string& by);
  // Closes the connections of a device. Takes connMu.
  void closeDevice(const std::string& deviceID);
  outcome<std::vector<admitRec>> listAdmits();
  // Adds an admission key (and its owner's key, if any) for the device byID labelled by; gives
  // its id.
  outcome<std::string> addAdmit(const std::string& key, const std::string& owner,
                                const std::string& replaces, const std::string& byID,
                                const std::string& by);
  std::optional<refusal> removeAdmit(const std::string& admitID, const std::string& by);
  // Whether a device is still in devices.json (true when the file cannot be read).
  bool listed(const std::string& deviceID);
  // "use" or "manage" for a device ("use" when unknown or unreadable).
  std::string role(const std::string& deviceID);
  // The relay's description for "info" with the asking device's members.
  base::Json infoFor(const std::string& deviceID);
  // The ok members of a pairing: the device and the relay.
  base::Json pairedBody(const std::string& deviceID);

  // Marks c as watching, answers its watch (id) and then queues it the state, so that the ok
  // comes first. Takes connMu and lets it go before pushMu; false when the connection has ended
  // (server.cpp).
  bool startWatching(srvConn& c, int64_t id);

  // ---- keys and components ----

  // The relay's seal key, which phones seal KVM logins to.
  const channel::PrivateKey& sealKey() const { return seal; }
  void setSealKey(const channel::PrivateKey& k);
  // The KVM reader, whose clocks a test may replace before run.
  kvmReader& kvm() { return *kv; }
  // Puts back the home held in memory, for a fuzzer that has put its files back; the components
  // keep what they were given. Takes homeMu.
  void restoreHome(homeFile h);
  // Closes the connections of devices no longer in devices.json. Takes connMu.
  void pruneDevices();

 private:
  friend base::Result<std::unique_ptr<relay>> newRelay(relayStore&, const channel::Identity&,
                                                       sshSigner, const std::string&,
                                                       const std::string&, int, base::Duration,
                                                       base::LogFunc);
  friend base::Error runRelay(relayStore&, const std::string&, base::Duration,
                              const base::WriteFunc&, bool, bool, const std::string&,
                              const std::string&, std::optional<std::stop_token>,
                              const std::function<void()>&);

  // The refusal for a failed account change: 64 accounts already, or a failed save (logged).
  refusal accountRefusal(const base::Error& err);

  relayStore* st = nullptr;
  std::string sshLine;
  sshSigner signer;

  std::unique_ptr<watcher> w;
  history hist;
  std::unique_ptr<mqttBroker> mqtt;
  std::unique_ptr<kvmReader> kv;  // after mqtt: it holds the broker and goes first
  std::unique_ptr<jetPics> jp;    // after kv: it holds the reader and the broker

  channel::PrivateKey seal;
  std::string sealPub;

  rankedMutex homeMu{lockRank::home};    // guards home; taken before applyMu
  rankedMutex applyMu{lockRank::apply};  // orders hand-overs of the machine list to the components
  homeFile home;
  rankedMutex pairMu{lockRank::pair};  // serialises pairing with a code
  rankedMutex scanMu{lockRank::scan};  // admits one neighbour scan

  // Orders state pushes; held while a state is built and queued, never across a write.
  // Taken before homeMu, the components' locks and connMu.
  rankedMutex pushMu{lockRank::push};
  std::set<std::string> cutLogged;  // under pushMu: machines whose cut sessions were logged
  // Guards conns, places, active and each srvConn's device fields.
  rankedMutex connMu{lockRank::conn};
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

  std::unique_ptr<packetConn> find;  // answers finds; none with --no-find or when it failed
  rateLimit findLimit;               // 8 answers a second over all sources

  // Builds the state and queues it to every watching connection. Takes pushMu, then connMu.
  void pushState();
  // Closes every known connection whose device id which selects. Takes connMu.
  void disconnect(const std::function<bool(const std::string&)>& which);
  // The relay's description for "info", without the asking device's members.
  base::Json info();
  // The state message encoded, its sessions cut so that it fits one frame; newlyCut gets the
  // machines cut for the first time, to be given to logCut. Called under pushMu.
  std::string stateText(std::vector<std::string>* newlyCut);
  // Logs that the sessions of each machine in ids were cut; called without pushMu.
  void logCut(const std::vector<std::string>& ids);
  std::string selfMachine(const std::vector<machine>& ms);
  void afterRound();
  void maybeSnapshot();
  void saveHistory();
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
