// watch.cpp: the machine watcher: every round it looks at each machine of the home over SSH
// (reachability, sign-in with pinned host keys, numbers and Claude Code sessions) and keeps what it
// saw for the state message, the history and the phone keys.
#include "relay/machines/watch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/format.h"
#include "base/net.h"
#include "base/netif.h"
#include "base/text.h"
#include "base/task.h"
#include "relay/store/history.h"
#include "base/capped.h"

namespace vantoric {

using base::Error;
using base::Errorf;

namespace {

// Upper bound for the kept workers. A round asks for the smaller of this and its number of
// targets, so 3 targets want 3 workers and 20 want 8.
constexpr int maxWorkers = 8;
constexpr size_t procLimit = 1 << 20;  // counters: 1 MiB
constexpr size_t claudeLimit = 65536;  // sessions: 64 KiB
const char* const procCmd = "cat /proc/stat /proc/meminfo /proc/net/dev";
const char* const statusCmd = "vantoric status --json";
const char* const claudeCmd = "vantoric claude --json";

// Whether every number fits what the phones and the history take: a CPU share of 0 to 100 and
// counts that are signed 64-bit integers. A machine reporting more is refused, not converted.
bool fits(const Status& s) {
  // snapshot() casts these counts to int64_t, so a value above this limit would turn negative
  // there.
  constexpr uint64_t most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (s.cpuPercent && !(*s.cpuPercent >= 0 && *s.cpuPercent <= 100)) return false;
  for (const auto& v : {s.memUsedBytes, s.memTotalBytes, s.netRxBytesPerSec, s.netTxBytesPerSec})
    if (v && *v > most) return false;
  return true;
}

// Gives the key type of a host key line for the log, so "ssh-ed25519 AAAA" becomes "ssh-ed25519".
// The cut at 64 bytes keeps a line without spaces from flooding the log.
std::string firstWord(const std::string& line) {
  std::string t(base::Trim(line));
  size_t sp = t.find(' ');
  if (sp != std::string::npos) t.resize(sp);
  if (t.size() > 64) t.resize(64);
  return t;
}

}  // namespace

// ---- target ----

sshVerdict target::getVerdict() {
  std::lock_guard lk(mu);
  return verdict;
}

void target::setVerdict(sshVerdict v) {
  std::lock_guard lk(mu);
  verdict = v;
}

void target::closeClient() {
  std::shared_ptr<sshClient> c;
  {
    std::lock_guard lk(mu);
    // Moving the pointer out under the lock means that of two concurrent callers only one gets the
    // connection, and the shutdown below runs without holding mu.
    c = std::move(client);
  }
  // Only the socket is touched here; the session itself is freed by its last holder.
  if (c) c->shutdown();
}

void target::drop() {
  {
    std::lock_guard lk(mu);
    // Must be set before closeClient(). signIn() tests this flag and stores its new client under
    // the same lock, so either it sees the flag and shuts its connection down itself, or the
    // client is already stored and closeClient() finds it.
    dropped = true;
  }
  closeClient();
}

std::string hostPort(const machine& m) {
  return base::JoinHostPort(m.host, std::to_string(m.port));
}

std::vector<std::string> readLocalHostKeys(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a directory that cannot be opened gives an empty list instead
  // of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    const std::string pre = "ssh_host_", suf = "_key.pub";
    // The name must be longer than both parts together, or they could overlap: "ssh_host_key.pub"
    // has 16 characters and matches the 9 of the prefix and the 8 of the suffix by sharing one
    // underscore.
    if (n.size() > pre.size() + suf.size() && n.compare(0, pre.size(), pre) == 0 &&
        n.compare(n.size() - suf.size(), suf.size(), suf) == 0)
      names.push_back(n);
  }
  // Directory order is unspecified; sorting makes the result the same on every call.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::ifstream f(std::filesystem::path(dir) / n);
    std::string line;
    if (!f || !std::getline(f, line)) continue;
    line = std::string(base::Trim(line));
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

base::Result<std::vector<std::string>> interfaceIPs() {
  auto [ifs, err] = listIfaces();
  if (err) return {{}, err};
  std::vector<std::string> out;
  for (const auto& i : ifs)
    for (const auto& a : i.Addrs)
      if (std::string t = base::IPText(a.ip); !t.empty()) out.push_back(t);
  return {out, {}};
}

bool parseIP(const std::string& host, std::string* ip, bool* loopback) {
  std::vector<uint8_t> b = base::ParseIP(host);
  if (b.empty()) return false;
  if (std::vector<uint8_t> v4 = base::IPv4Of(b); !v4.empty()) b = v4;
  ip->assign(b.begin(), b.end());
  // The length is given because the literal holds zero bytes; without it the string would end at
  // the first one.
  static const std::string v6loop("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16);
  *loopback = (ip->size() == 4 && static_cast<unsigned char>((*ip)[0]) == 127) || *ip == v6loop;
  return true;
}

// ---- home ----

namespace {

// This computer's addresses and host keys, asked for once when a machine needs them.
struct localView {
  // Set before the lookups and whatever they return, so a failed lookup is not repeated for each
  // further machine of the same home.
  bool asked = false;
  std::vector<std::string> ips, keys;
};

// Whether two settings of a machine lead to the same authorized_keys.
bool sameKeysFile(const machine& a, const machine& b) {
  // The port is left out on purpose: a machine that only changes its port counts as having the
  // same file, and no removal is started for it.
  return a.host == b.host && a.user == b.user;
}

// A target for m, its pins from its host keys and, when m is this computer, its own keys.
std::shared_ptr<target> newTarget(watcher& w, const machine& m, localView& local) {
  auto t = std::make_shared<target>();
  t->m = m;
  for (const auto& line : m.hostKeys) {
    if (auto k = parsePinLine(line)) {
      t->pins.push_back(*k);
    } else {
      w.logf("machine %s: host key of type %s is one the relay cannot check", m.id,
             firstWord(line));
    }
  }
  std::string ip;
  bool loopback = false;
  // Only a literal address is compared with this computer's own. A machine given by host name gets
  // just the pins from its settings.
  if (parseIP(m.host, &ip, &loopback)) {
    if (!local.asked) {
      local.asked = true;
      if (w.localAddrs) {
        auto [addrs, err] = w.localAddrs();
        if (!err) {
          for (const auto& a : addrs) {
            std::string b;
            bool lb;
            // Both sides go through parseIP(), so the comparison is between address bytes and
            // different spellings of one address still match.
            if (parseIP(a, &b, &lb)) local.ips.push_back(b);
          }
        }
      }
      if (w.localHostKeys) local.keys = w.localHostKeys();
    }
    if (loopback || std::find(local.ips.begin(), local.ips.end(), ip) != local.ips.end()) {
      w.logf("machine %s: is this computer, its own host keys are trusted", m.id);
      for (const auto& line : local.keys) {
        auto k = parsePinLine(line);
        if (!k) continue;
        // A local key that is also listed in the machine's settings is pinned once.
        bool have = std::any_of(t->pins.begin(), t->pins.end(),
                                [&](const pinKey& p) { return p.blob == k->blob; });
        if (!have) t->pins.push_back(*k);
      }
    }
  }
  return t;
}

}  // namespace

void watcher::setHome(const std::vector<machine>& ms) {
  std::vector<std::shared_ptr<target>> next;
  localView local;
  // Built before mu is taken, because this may list interfaces, read key files and log, and
  // snapshot() and the rounds need that lock.
  for (const auto& m : ms) next.push_back(newTarget(*this, m, local));

  std::vector<std::shared_ptr<target>> old;
  {
    std::lock_guard lk(mu);
    auto oldOf = [&](const std::string& id) -> std::shared_ptr<target> {
      for (auto& o : targets)
        if (o->m.id == id) return o;
      return nullptr;
    };
    std::set<std::string> keep;
    for (auto& t : next) {
      // Without an old target of this id the new one keeps since at 0, which work() takes as never
      // looked at: it sets the time and logs no change of reachability.
      auto o = oldOf(t->m.id);
      // A pending id without a target is one read at start, for a machine of the same id.
      if (!t->m.phoneKeys && pending.count(t->m.id) && (!o || sameKeysFile(o->m, t->m)))
        keep.insert(t->m.id);
      if (!o) continue;
      // A worker may be writing the old target's result right now. The new target is not shared
      // yet, so its own lock is not needed.
      std::lock_guard olk(o->mu);
      t->res.reachable = o->res.reachable;
      t->res.since = o->res.since;
      if (o->m.phoneKeys) {
        // Only what is shown and the time of the last success carry over. The record of runs
        // (took, failed and their sums) starts empty in the new target.
        if (t->m.phoneKeys) {
          t->phone.shown = o->phone.shown;
          t->phone.shownAt = o->phone.shownAt;
          t->phone.shownErr = o->phone.shownErr;
          t->phone.at = o->phone.at;
        } else if (sameKeysFile(o->m, t->m)) {
          // Phone keys were on and are now off for the same account, so the lines written there
          // still have to be removed.
          keep.insert(t->m.id);
        }
      }
    }
    // Settings under which the relay may have written lines that no machine of the new home
    // will look after: the removal goes on with them.
    std::vector<std::shared_ptr<target>> still;
    for (auto& o : targets) {
      // pending still holds the previous home's ids here; it is replaced by keep only after this
      // loop, and that order matters.
      if (!o->m.phoneKeys && !pending.count(o->m.id)) continue;
      // Without a user or a pin signIn() never opens a connection, so a removal could not be
      // carried out there.
      if (o->m.user.empty() || o->m.os == "windows" || o->pins.empty()) continue;
      bool stays = std::any_of(next.begin(), next.end(), [&](const std::shared_ptr<target>& t) {
        return t->m.id == o->m.id && sameKeysFile(o->m, t->m);
      });
      if (stays) continue;
      // A fresh target is needed because the old one is dropped at the end, and signIn() refuses
      // to store a connection in a dropped target.
      auto l = std::make_shared<target>();
      l->m.id = o->m.id;
      l->m.host = o->m.host;
      l->m.port = o->m.port;
      l->m.user = o->m.user;
      l->m.os = o->m.os;
      l->m.hostKeys = o->m.hostKeys;
      l->pins = o->pins;
      l->leaving = true;
      still.push_back(std::move(l));
    }
    // Older leaving targets first; one per machine id, host and user.
    std::vector<std::shared_ptr<target>> merged;
    // The earlier leaving targets come first so that they win over a new duplicate and keep their
    // open state.
    for (auto* list : {&leaving, &still})
      for (auto& l : *list) {
        // The id plays no part here: any machine with phone keys on at the same host and user now
        // looks after that file, and a removal running beside it would work against it.
        bool taken = std::any_of(next.begin(), next.end(), [&](const std::shared_ptr<target>& t) {
          return t->m.phoneKeys && sameKeysFile(t->m, l->m);
        });
        bool twice =
            std::any_of(merged.begin(), merged.end(), [&](const std::shared_ptr<target>& x) {
              return x->m.id == l->m.id && sameKeysFile(x->m, l->m);
            });
        if (taken || twice) {
          // Only the earlier ones have been shared with the rounds and may hold a connection;
          // those in still were made just above.
          if (list == &leaving) old.push_back(l);
        } else {
          merged.push_back(l);
        }
      }
    pending = std::move(keep);
    leaving = std::move(merged);
    for (auto& o : targets) old.push_back(o);
    targets = std::move(next);
  }
  // Called after mu is released, since it takes saveMu first and then mu.
  savePendingIDs();
  // Also outside mu, as each drop takes the target's lock and shuts a socket down. A round still
  // working on an old target holds its own reference, so the target outlives this.
  for (auto& o : old) o->drop();
}

void watcher::setPending(const std::set<std::string>& ids, const std::vector<machine>& gone) {
  std::vector<std::shared_ptr<target>> ls;
  std::vector<std::string> texts;
  localView local;
  for (const auto& m : gone) {
    auto l = newTarget(*this, m, local);
    l->m.phoneKeys = false;
    l->leaving = true;
    // Turned into text after the flag is cleared, so that it equals what savePendingIDs() later
    // builds from the same target; otherwise an unchanged list would look new.
    texts.push_back(base::JSONCompact(toJSON(l->m)));
    ls.push_back(std::move(l));
  }
  std::lock_guard lk(mu);
  leaving = std::move(ls);
  savedLeaving = std::move(texts);
  pending = ids;
  // Noting the loaded state as saved lets the first setHome() skip the file write when nothing has
  // changed.
  savedPending = pendingIDsLocked();
}

std::vector<machine> watcher::leavingLocked() {
  std::vector<machine> out;
  for (const auto& l : leaving) out.push_back(l->m);
  return out;
}

std::vector<std::string> watcher::pendingIDsLocked() {
  // The set is sorted, so two lists with the same ids compare equal element by element.
  return std::vector<std::string>(pending.begin(), pending.end());
}

void watcher::savePendingIDs() {
  // The ids are read after saveMu is taken, so of two saves the later writes the newer list.
  Error err;
  {
    std::lock_guard wlk(saveMu);
    std::vector<std::string> ids, texts;
    std::vector<machine> gone;
    {
      std::lock_guard lk(mu);
      ids = pendingIDsLocked();
      // Copies are taken so that the file write below runs without mu and does not hold up
      // snapshot() or setHome().
      gone = leavingLocked();
      for (const auto& m : gone) texts.push_back(base::JSONCompact(toJSON(m)));
      if (ids == savedPending && texts == savedLeaving) return;
      savedPending = ids;
      savedLeaving = texts;
    }
    if (!savePending) return;
    err = savePending(ids, gone);
  }
  if (err) logf("phone_keys.json: %v", err);
}

// ---- rounds ----

void watcher::drain(roundJob& j) {
  const auto& ts = *j.ts;
  for (;;) {
    // The atomic increment hands each index to exactly one thread. The counter may run past the
    // end: 3 targets drained by 2 threads leave it at 5.
    size_t i = j.next++;
    if (i >= ts.size()) return;
    // An exception from one machine is logged and the thread goes on with the next, so one bad
    // machine does not end the round or its worker.
    try {
      work(*ts[i], j.stop);
    } catch (const std::exception& e) {
      logf("machine %s: %s", ts[i]->m.id, e.what());
    }
  }
}

void watcher::poolWorker(std::stop_token st) {
  std::unique_lock lk(poolMu);
  uint64_t seen = 0;
  for (;;) {
    // The wait returns false when a stop is requested and no new job is there, which ends the
    // worker. jobSeq is raised before a job is posted, so a new worker with seen at 0 takes the
    // first one it finds.
    if (!poolCv.wait(lk, st, [&] { return job && jobSeq != seen; })) return;
    seen = jobSeq;
    roundJob* j = job;
    // Counted in while poolMu is still held, because round() keeps j on its stack and waits for
    // active to reach 0 before letting it go.
    j->active++;
    lk.unlock();
    drain(*j);
    lk.lock();
    if (--j->active == 0) poolCv.notify_all();
  }
}

void watcher::round(std::stop_token stop) {
  // The round works on its own references, so setHome() can replace both lists meanwhile without
  // freeing a target in use.
  std::vector<std::shared_ptr<target>> ts;
  {
    std::lock_guard lk(mu);
    ts = targets;
    ts.insert(ts.end(), leaving.begin(), leaving.end());
  }
  roundJob j;
  j.ts = &ts;
  j.stop = stop;
  {
    // Workers are made only as the rounds need them and kept for the next rounds; starting
    // and joining threads every round cost more than some of the reads.
    std::unique_lock lk(poolMu);
    if (!pool) pool = std::make_unique<base::TaskGroup>(logf);
    int want = int(std::min<size_t>(maxWorkers, ts.size()));
    // If a worker cannot be started the loop ends and the round runs with those it has; the next
    // round tries again.
    while (poolSize < want &&
           pool->Go("round worker", [this](std::stop_token st) { poolWorker(st); }))
      poolSize++;
    if (poolSize > 0) {
      job = &j;
      jobSeq++;
      poolCv.notify_all();
      // Every target taken and every worker out of the job: none touches j after this.
      poolCv.wait(lk, [&] { return j.next >= ts.size() && j.active == 0; });
      job = nullptr;
    }
  }
  // Not one worker could start: the round still happens, one machine after the other.
  drain(j);
  {
    std::lock_guard lk(mu);
    rounds++;
    at = now();
  }
}

void watcher::work(target& t, std::stop_token stop) {
  if (t.leaving) return leave(t);
  base::Time tm = now();
  std::shared_ptr<sshClient> c;
  sshVerdict held;
  machineResult prev;
  {
    std::lock_guard lk(t.mu);
    // State is copied out and the lock released, so the slow network work below never blocks
    // snapshot() or a lifted verdict.
    c = t.client;
    held = t.verdict;
    prev = t.res;
  }
  machineResult r;
  r.since = prev.since;
  bool hadConn = c != nullptr;
  std::string addr = hostPort(t.m);
  // An open connection counts as reachable without a probe; if it turns out to be dead, the check
  // after the reading corrects that.
  r.reachable = hadConn || probe(addr);
  if (r.reachable) signInAndRead(t, c, held, r, stop);
  c.reset();
  if (r.ssh == errc::failed && hadConn && !probe(addr)) {
    // The machine went away under an open connection: that is not a sign-in failure.
    r = machineResult{};
    r.since = prev.since;
  }
  // The time moves only on the first look or when reachability flips, so it tells how long the
  // present state has lasted.
  if (r.since == 0 || r.reachable != prev.reachable) r.since = base::Unix(tm);
  {
    std::lock_guard lk(t.mu);
    t.res = r;
  }
  phoneStep(t, tm, r);
  if (hist) {
    const Status& s = r.status;
    hist->add(t.m.id, tm, r.reachable, s.cpuPercent, s.memUsedBytes, s.memTotalBytes,
              s.netRxBytesPerSec, s.netTxBytesPerSec);
  }
  // Nothing is logged for the first look. setHome() carries since and reachable over, so a new
  // home does not repeat this line for a known machine.
  if (r.reachable != prev.reachable && prev.since != 0)
    logf("machine %s: %s", t.m.id, r.reachable ? "answers" : "does not answer");
  if (r.ssh != prev.ssh)
    logf("machine %s: ssh %s", t.m.id, r.ssh ? codeText(*r.ssh) : std::string_view("none"));
}

void watcher::dropClient(target& t, std::shared_ptr<sshClient>& c) {
  if (c) c->shutdown();
  {
    std::lock_guard lk(t.mu);
    // Cleared only if it is still this connection, since closeClient() on another thread may
    // already have taken it out.
    if (t.client == c) t.client.reset();
  }
  c.reset();
}

void watcher::leave(target& t) {
  base::Time tm = now();
  std::shared_ptr<sshClient> c;
  sshVerdict held;
  {
    std::lock_guard lk(t.mu);
    c = t.client;
    held = t.verdict;
  }
  machineResult r;
  r.reachable = c != nullptr || probe(hostPort(t.m));
  // signIn() sets r.ssh only on failure, so success is recorded here.
  if (r.reachable && signIn(t, c, held, r)) r.ssh = errc::ok;
  // Gives up only the local reference; t.client still holds the connection open for the phone-key
  // step.
  c.reset();
  phoneStep(t, tm, r);
  // No connection stays open to a machine that the home no longer holds.
  t.closeClient();
}

bool watcher::signIn(target& t, std::shared_ptr<sshClient>& c, sshVerdict held, machineResult& r) {
  if (t.m.user.empty()) {
    r.ssh = errc::noUser;
    return false;
  }
  if (t.pins.empty()) {
    r.ssh = errc::noPin;
    return false;
  }
  // A held verdict stops every further attempt without touching the network, until lift() clears
  // it or setHome() builds a new target.
  if (held != sshVerdict::none) {
    r.ssh = verdictCode(held);
    return false;
  }
  if (c) return true;
  connectResult cr = connect(t.pins, t.m);
  if (cr.verdict != sshVerdict::none) {
    t.setVerdict(cr.verdict);
    // Once per verdict: the owner compares it with the machine's own key before pinning it.
    if (cr.verdict == sshVerdict::hostKeyChanged && !cr.offered.empty())
      logf("machine %s: it offered the host key %s, which is not pinned", t.m.id, cr.offered);
    r.ssh = verdictCode(cr.verdict);
    return false;
  }
  // An error without a verdict is not held, so the next round dials again.
  if (cr.err) {
    r.ssh = errc::failed;
    r.err = oneLine(cr.err.Text());
    return false;
  }
  // What was learnt about the previous connection, such as a missing command or the last sample,
  // must not be applied to the new one.
  t.cs = connState{};
  bool gone;
  {
    std::lock_guard lk(t.mu);
    gone = t.dropped;
    if (!gone) t.client = cr.client;
  }
  if (gone) {
    cr.client->shutdown();
    r.ssh = errc::failed;
    r.err = "the home changed";
    return false;
  }
  c = std::move(cr.client);
  return true;
}

void watcher::signInAndRead(target& t, std::shared_ptr<sshClient>& c, sshVerdict held,
                            machineResult& r, std::stop_token stop) {
  if (!signIn(t, c, held, r)) return;
  auto [st, err] = numbers(t, *c, stop);
  if (err) {
    dropClient(t, c);
    r.ssh = errc::failed;
    r.err = oneLine(err.Text());
    return;
  }
  // Numbers out of range are left out as a whole, but the sign-in still counts as ok.
  if (fits(st)) r.status = st;
  r.ssh = errc::ok;
  if (!t.cs.noHook) readClaude(t, c, r);
}

void watcher::readClaude(target& t, std::shared_ptr<sshClient>& c, machineResult& r) {
  runResult rr = run(*c, claudeCmd, claudeLimit);
  if (rr.err) {
    dropClient(t, c);
    r.ssh = errc::failed;
    r.err = oneLine(rr.err.Text());
    return;
  }
  // 127 is the shell's status for a command that was not found. It is remembered for this
  // connection, so a later sign-in asks again.
  if (rr.status == 127) {
    t.cs.noHook = true;
    return;
  }
  if (rr.over) {
    r.err = "claude: more than 64 KiB, dropped";
    return;
  }
  // Any other failure only leaves the sessions out of this round; the command is run again in the
  // next.
  if (rr.status != 0) return;
  auto [v, perr] = base::ParseJSON(base::Trim(rr.out), {.depth = machineJSONDepth});
  // An array or null is passed on as it came. Anything else means the command is not usable, and
  // it is not asked again on this connection.
  if (perr || !(v.is_array() || v.is_null())) {
    t.cs.noHook = true;
    return;
  }
  r.claude = std::move(v);
}

// ---- numbers ----

namespace {

// The text is the three proc files in one piece, and each parser is given all of it. any turns
// false only when none of them found its part.
sample parseSample(const std::string& text, bool* any) {
  cpuTimes cpu = parseProcStat(text);
  memory mem = parseMeminfo(text);
  netBytes net = parseNetDev(text);
  *any = cpu.ok || mem.ok || net.ok;
  sample s;
  s.c.cpuBusy = cpu.cpuBusy;
  s.c.cpuTotal = cpu.cpuTotal;
  s.c.hasCPU = cpu.ok;
  s.c.rx = net.rx;
  s.c.tx = net.tx;
  s.c.hasNet = net.ok;
  s.m = mem;
  return s;
}

}  // namespace

base::Result<Status> watcher::numbers(target& t, sshClient& c, std::stop_token stop) {
  connState& cs = t.cs;
  // An empty status without an error: the machine stays signed in and simply shows no numbers.
  if (cs.noNumbers) return {};
  if (cs.fallback) {
    Status st;
    bool ok;
    if (Error err = readFallback(c, &st, &ok)) return {{}, err};
    return {st, {}};
  }
  runResult rr = run(c, procCmd, procLimit);
  // The exit status is not looked at, because cat goes on past a file it cannot open and the
  // others are still worth reading.
  if (rr.err) return {{}, rr.err};
  bool any;
  sample s = parseSample(rr.out, &any);
  if (!any) {
    Status st;
    bool ok;
    if (Error err = readFallback(c, &st, &ok)) return {{}, err};
    if (!ok) {
      // Neither source gave a number, so later rounds on this connection skip both commands.
      cs.noNumbers = true;
      return {};
    }
    cs.fallback = true;
    return {st, {}};
  }
  if (!cs.havePrev) {
    // A fresh connection has nothing to compare with: take a second sample a second later.
    cs.prev = s;
    cs.prevAt = mono();
    cs.havePrev = true;
    sleep(stop, base::Second);
    rr = run(c, procCmd, procLimit);
    if (rr.err) return {{}, rr.err};
    s = parseSample(rr.out, &any);
  }
  base::MonoTime tm = mono();
  // The counters only ever grow, so shares and rates come from the difference to the previous
  // sample and the time between. In later rounds that spans the whole gap since the last round.
  Status st = computeStatus(cs.prev.c, tm - cs.prevAt, s.c, s.m);
  cs.prev = s;
  cs.prevAt = tm;
  return {st, {}};
}

// An error means the command could not be completed, and the caller drops the connection. A
// non-zero exit or unreadable output is no error and just leaves ok false.
Error watcher::readFallback(sshClient& c, Status* st, bool* ok) {
  *ok = false;
  *st = Status{};
  runResult rr = run(c, statusCmd, procLimit);
  if (rr.err) return rr.err;
  if (rr.status != 0) return {};
  auto [s, perr] = parseStatus(rr.out);
  if (perr) return {};
  *ok = s.cpuPercent || s.memUsedBytes || s.netRxBytesPerSec;
  if (*ok) *st = s;
  return {};
}

// ---- connections ----

bool watcher::probe(const std::string& addr) {
  auto [sock, err] = dial("tcp", addr, probeTimeout);
  return !err;
}

connectResult watcher::connect(const std::vector<pinKey>& pins, const machine& m) {
  auto [sock, err] = dial("tcp", hostPort(m), connectTimeout);
  if (err) return {nullptr, sshVerdict::none, err};
  // The host key algorithms are taken from the pins, as a key of another type could not be
  // matched. The timeout is given afresh after the dial, so with 5 seconds each the two steps may
  // take about 10.
  return sshConnect(std::move(sock), m.user, pins, hostKeyAlgorithms(pins), signer, connectTimeout);
}

runResult watcher::run(sshClient& c, const std::string& cmd, size_t limit) {
  return sshRun(c, cmd, nullptr, limit, cmdTimeout);
}

runResult watcher::runStdin(sshClient& c, const std::string& cmd, const std::string& input,
                            size_t limit) {
  return sshRun(c, cmd, &input, limit, cmdTimeout);
}

// ---- requests from phones ----

watchSnapshot watcher::snapshot() {
  std::lock_guard lk(mu);
  watchSnapshot s;
  s.rounds = rounds;
  s.last = at;
  for (const auto& t : targets) {
    // Same order as in setHome(): mu first, then the target's lock. Taking them the other way
    // round could deadlock.
    std::lock_guard tlk(t->mu);
    const machineResult& r = t->res;
    machineState st;
    st.id = t->m.id;
    st.reachable = r.reachable;
    st.since = r.since;
    st.ssh = r.ssh;
    st.error = r.err;
    st.cpuPercent = r.status.cpuPercent;
    // The cast cannot overflow, as fits() let through only values up to the int64_t maximum.
    if (r.status.memUsedBytes) st.memUsedBytes = static_cast<int64_t>(*r.status.memUsedBytes);
    if (r.status.memTotalBytes) st.memTotalBytes = static_cast<int64_t>(*r.status.memTotalBytes);
    if (r.status.netRxBytesPerSec)
      st.netRxBytesPerSec = static_cast<int64_t>(*r.status.netRxBytesPerSec);
    if (r.status.netTxBytesPerSec)
      st.netTxBytesPerSec = static_cast<int64_t>(*r.status.netTxBytesPerSec);
    st.claude = r.claude;
    st.takesPhoneKeys = t->m.phoneKeys;
    if (t->m.phoneKeys) {
      st.phoneKeys = t->phone.shown;
      st.phoneKeysAt = t->phone.shownAt;
      st.phoneKeysError = t->phone.shownErr;
    }
    s.machines.push_back(std::move(st));
  }
  return s;
}

// Searches only the home's machines, not the leaving ones. The returned reference keeps the target
// alive even if the home changes right after.
std::shared_ptr<target> watcher::find(const std::string& id) {
  std::lock_guard lk(mu);
  for (const auto& t : targets)
    if (t->m.id == id) return t;
  return nullptr;
}

bool watcher::lift(const std::string& id) {
  std::shared_ptr<target> t = find(id);
  if (!t) return false;
  // The next round then tries to sign in again. If setHome() replaces the target in between,
  // nothing is lost, since a new target starts without a verdict.
  t->setVerdict(sshVerdict::none);
  return true;
}

}  // namespace vantoric
