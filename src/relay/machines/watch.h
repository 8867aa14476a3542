// watch.h: the machine watcher: every round it looks at each machine of the home over SSH
// (reachability, sign-in with pinned host keys, numbers and Claude Code sessions) and keeps
// what it saw for the state message, the history and the phone keys.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task.h"
#include "base/time.h"
#include "relay/codes/codes.h"
#include "relay/store/home.h"
#include "relay/machines/sshclient.h"
#include "relay/store/sshkey.h"
#include "machine/status.h"

namespace vantoric {

struct history;

// What the watcher shows of one machine: the last round's reading and the phone keys. claude is
// the machine's own session list, passed through as it gave it.
struct machineState {
  std::string id;
  bool reachable = false;
  int64_t since = 0;
  std::optional<errc> ssh;
  std::string error;
  std::optional<double> cpuPercent;
  std::optional<int64_t> memUsedBytes, memTotalBytes, netRxBytesPerSec, netTxBytesPerSec;
  std::optional<base::OJson> claude;
  bool takesPhoneKeys = false;
  std::optional<errc> phoneKeys;
  int64_t phoneKeysAt = 0;
  std::string phoneKeysError;
};

struct watchSnapshot {
  int64_t rounds = 0;
  base::Time last{};  // when the last round finished; zero before the first
  std::vector<machineState> machines;
};

// What one round saw of one machine.
struct machineResult {
  bool reachable = false;
  int64_t since = 0;  // Unix seconds when reachable last changed
  // The verdict: none, noUser, noPin, hostKeyChanged, refused, failed or ok.
  std::optional<errc> ssh;
  std::string err;  // one line for people
  Status status;
  std::optional<base::OJson> claude;  // the machine's `claude --json` array as it gave it
};

// Reading state of one connection; forgotten when the connection is replaced.
struct connState {
  sample prev;
  base::MonoTime prevAt{};
  bool havePrev = false;
  bool fallback = false;   // numbers come from `vantoric status --json`
  bool noNumbers = false;  // this connection gives none; stop asking
  bool noHook = false;     // no usable `claude` command; stop asking
};

// What the phones see of a machine's phone keys, and the phone-key step's record of its runs.
struct phoneState {
  bool took = false;    // a run succeeded for tookSum
  std::string tookSum;  // 32 bytes
  bool failed = false;  // the last run failed, at failAt, for failSum and the settings failEntry
  base::MonoTime failAt{};
  std::string failSum, failEntry;
  std::optional<errc> shown;
  std::string shownErr;
  int64_t shownAt = 0;
  int64_t at = 0;  // the last success
  // Outcome of the last run (ok, failed, notWritable) and its text.
  errc last = errc::failed;
  std::string lastErr;
};

// One watched machine.
struct target {
  machine m;
  std::vector<pinKey> pins;

  // Set once, before the target is shared: the old settings of a machine that left the home,
  // or whose user or host changed, kept only until the relay's lines there are removed.
  bool leaving = false;

  std::mutex mu;        // guards verdict, client, dropped, res, phone
  sshVerdict verdict = sshVerdict::none;  // held until the settings change or a check
  std::shared_ptr<sshClient> client;
  bool dropped = false;
  machineResult res;
  phoneState phone;

  connState cs;  // only the round's worker for this target touches it

  sshVerdict getVerdict();
  void setVerdict(sshVerdict v);
  // Takes the connection out and closes it (safe from any thread).
  void closeClient();
  // Marks the target as gone from the home and closes its connection.
  void drop();
};

// "host:port", the host in brackets when it holds a colon.
std::string hostPort(const machine& m);

// This computer's SSH server host keys: the first line of each ssh_host_*_key.pub in dir, in
// name order, trimmed; empty ones left out.
std::vector<std::string> readLocalHostKeys(const std::string& dir);
// Where the local SSH server keeps its host keys.
std::string sshServerDir();
// Every address of every local network interface.
base::Result<std::vector<std::string>> interfaceIPs();
// Whether host is a literal IP address, and if so whether it is a loopback one; ip gets its
// bytes (IPv4-mapped IPv6 as IPv4).
bool parseIP(const std::string& host, std::string* ip, bool* loopback);

// Reads the home's machines round after round and brings their authorized_keys in line with the
// paired phones (the phone-key step, phonekeys.cpp); hands out what it saw as values.
class watcher {
 public:
  sshSigner signer;
  history* hist = nullptr;
  base::LogFunc logf;
  // The wall clock for what is shown and stored; the monotonic one for holds and intervals.
  std::function<base::Time()> now = base::Now;
  std::function<base::MonoTime()> mono = base::MonoNow;
  std::function<bool(std::stop_token, base::Duration)> sleep = base::SleepCtx;
  dialFunc dial = dialSocket;
  // This computer's addresses and SSH host keys: a machine at one of them is this computer,
  // whose own host keys are trusted. Empty: none.
  std::function<base::Result<std::vector<std::string>>()> localAddrs = interfaceIPs;
  std::function<std::vector<std::string>()> localHostKeys = [] {
    return readLocalHostKeys(sshServerDir());
  };
  base::Duration probeTimeout = 2 * base::Second;
  base::Duration connectTimeout = 5 * base::Second;
  base::Duration cmdTimeout = 10 * base::Second;
  // Phone keys: the lines machines should hold, and where the pending removals are saved: the
  // ids of machines in the home with phone_keys off, and the old settings of the leaving ones.
  // Empty: no lines, and nothing saved. usePhoneKeyStore (phonekeys.h) sets both to the store's.
  std::function<base::Result<std::vector<std::string>>()> wanted;
  std::function<base::Error(const std::vector<std::string>&, const std::vector<machine>&)>
      savePending;

  // Builds the targets for a new home; drops the old ones and closes their connections. A
  // machine that may hold the relay's lines and leaves the home, or changes its user or host,
  // becomes a leaving target with its old settings, until a machine of the home with phone_keys
  // on takes over that host and user.
  void setHome(const std::vector<machine>& ms);
  // Sets the pending removals saved by an earlier run: the ids of machines whose lines are to be
  // removed, and the old settings of the leaving targets; notes them as saved. Call before the
  // first home.
  void setPending(const std::set<std::string>& ids, const std::vector<machine>& gone);
  // One round over all targets, at most 8 at once, each read and then given the phone-key
  // step, on workers kept from one round to the next. The round loop calls it from one task.
  void round(std::stop_token stop);
  // What the last rounds saw, one entry per machine in home order. Safe from any task.
  watchSnapshot snapshot();
  // Clears a held verdict; false when no target has that id.
  bool lift(const std::string& id);
  std::shared_ptr<target> find(const std::string& id);

  // Signs in to m over a fresh connection, checking its host key against pins.
  connectResult connect(const std::vector<pinKey>& pins, const machine& m);

 private:
  friend struct watcherPeek;  // tests/support/watcher.h: drives and reads the parts below

  // One round's targets, handed to the kept workers.
  struct roundJob {
    const std::vector<std::shared_ptr<target>>* ts = nullptr;
    std::stop_token stop;
    std::atomic<size_t> next{0};
    int active = 0;  // workers inside the job; guarded by poolMu
  };
  // Takes the job's targets one after the other until none is left.
  void drain(roundJob& j);
  // A kept worker: waits for each round's job and takes part in it.
  void poolWorker(std::stop_token st);

  void work(target& t, std::stop_token stop);
  // A leaving target's round: sign in with its old settings, the removal, and close again.
  void leave(target& t);
  // Signs in unless held or already connected; false (with r.ssh and r.err set) when c is
  // not open afterwards.
  bool signIn(target& t, std::shared_ptr<sshClient>& c, sshVerdict held, machineResult& r);
  void signInAndRead(target& t, std::shared_ptr<sshClient>& c, sshVerdict held,
                     machineResult& r, std::stop_token stop);
  base::Result<Status> numbers(target& t, sshClient& c, std::stop_token stop);
  // Status from `vantoric status --json`; ok false when it gave no usable number.
  base::Error readFallback(sshClient& c, Status* st, bool* ok);
  void readClaude(target& t, std::shared_ptr<sshClient>& c, machineResult& r);
  // Closes t's connection and forgets our reference to it.
  void dropClient(target& t, std::shared_ptr<sshClient>& c);
  // Runs cmd on c (from c's owner thread) within cmdTimeout; a time-out or broken connection
  // shuts c down and is returned as the error.
  runResult run(sshClient& c, const std::string& cmd, size_t limit);
  runResult runStdin(sshClient& c, const std::string& cmd, const std::string& input, size_t limit);
  // Whether addr takes a TCP connection within probeTimeout.
  bool probe(const std::string& addr);

  // The phone-key step (phonekeys.cpp). Brings t's authorized_keys in line after a round that
  // gave r at tm: decides from the machine's settings, the held verdict and the record of
  // earlier runs whether to run the script on the open connection, and what the phones see.
  // Runs on the round's worker for t.
  void phoneStep(target& t, base::Time tm, const machineResult& r);
  // Forgets t's phone-key record and its pending removal (a leaving target leaves the watcher),
  // saving the pending removals.
  void finishRemoval(target& t);

  // The pending ids, sorted; call with mu held.
  std::vector<std::string> pendingIDsLocked();
  // The settings of the leaving targets, oldest first; call with mu held.
  std::vector<machine> leavingLocked();
  // Saves the pending ids unless they are what was saved last. Saves are serialised, and each
  // takes the ids current once it is its turn, so the file ends with the newest list.
  void savePendingIDs();

  // Serialises savePendingIDs' compare-and-write. Taken before mu and held across savePending
  // (the file write), never across anything else; mu is not held while writing.
  std::mutex saveMu;
  // Guards targets, leaving, rounds, at, pending, savedPending and savedLeaving; taken before
  // a target's.
  std::mutex mu;
  std::vector<std::shared_ptr<target>> targets;
  // Not in the home and never shown; each round runs the phone-key removal on them.
  std::vector<std::shared_ptr<target>> leaving;
  int64_t rounds = 0;
  base::Time at{};
  std::set<std::string> pending;
  std::vector<std::string> savedPending;
  std::vector<std::string> savedLeaving;  // the compact JSON of each, as last saved

  // The round's workers. poolMu guards job, jobSeq and poolSize; taken alone.
  std::mutex poolMu;
  std::condition_variable_any poolCv;  // a job was posted, or one ended
  roundJob* job = nullptr;
  uint64_t jobSeq = 0;  // counts the jobs posted, so that a worker takes each once
  int poolSize = 0;
  // Made at the first round (it logs through logf); last, so that its workers are stopped and
  // joined before the rest goes.
  std::unique_ptr<base::TaskGroup> pool;
};

}  // namespace vantoric
