// records.cpp: the JSON records of the paired devices, admission keys, removed ids, the
// open pairing and the link flag.
#include <algorithm>
#include <ctime>
#include <set>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/net.h"
#include "relay/store/sshkey.h"
#include "relay/store/store.h"

namespace vantoric {

using base::Error;
using base::Errorf;
using base::OJson;

const Error errTooManyAccounts = Error::New("too many different accounts");
const Error errTooManyAdmits = Error::New("too many admission keys");

namespace {

// The limits are inclusive: 64 different accounts, 8 admission keys and 256 removed ids are still
// accepted, and what happens to one more differs. Accounts and admission keys are refused with an
// error, while the removed list drops its oldest entry.
constexpr size_t maxAccounts = 64;
constexpr size_t maxAdmits = 8;
constexpr size_t maxRemoved = 256;
constexpr int maxTries = 5;
constexpr size_t codeLen = 10;

const char* devicesFile = "devices.json";
const char* admitsFile = "admits.json";
const char* removedFile = "removed.json";
const char* pairingFile = "pairing.json";
const char* linkFileName = "link.json";

// Runs the store's unlock function when the operation's scope ends, whatever the path out.
class unlocker {
 public:
  explicit unlocker(std::function<void()> f) : f_(std::move(f)) {}
  ~unlocker() {
    if (f_) f_();
  }
  // A copy would hold the same function and run the unlock a second time.
  unlocker(const unlocker&) = delete;
  unlocker& operator=(const unlocker&) = delete;

 private:
  std::function<void()> f_;
};

// The records of a decoded JSON array; null reads as empty.
template <class T, class Read>
base::Result<std::vector<T>> listOf(const OJson& v, const char* name, Read read) {
  // A file holding null counts as an empty list, but any other value that is not an array is an
  // error.
  if (v.is_null()) return {{}, {}};
  if (!v.is_array()) return {{}, Errorf("%s: wrong type", name)};
  std::vector<T> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    // The record's index, counted from 0, is the reader's path, so an error can tell which record
    // is wrong. One bad record fails the whole list; none is skipped, since the next write would
    // then drop it from the file.
    base::JSONReader r(v[i], std::to_string(i));
    T item{};
    read(r, item);
    if (Error e = r.err()) return {{}, Errorf("%s: %w", name, e)};
    out.push_back(std::move(item));
  }
  return {std::move(out), {}};
}

// Reads a file holding a JSON array of records; missing and null read as empty.
template <class T, class Read>
base::Result<std::vector<T>> readList(relayStore& st, const char* name, Read read) {
  OJson v;
  auto [found, err] = st.readJSON(name, v);
  if (err) return {{}, err};
  if (!found) return {{}, {}};
  return listOf<T>(v, name, read);
}

template <class T>
void recordFrom(base::JSONReader& r, T& item) {
  if (r.expectObject()) fromJSON(r, item);
}

// Devices do not come through here: loadDevices needs the raw bytes for its cache and calls listOf
// itself.
template <class T>
base::Result<std::vector<T>> readRecords(relayStore& st, const char* name) {
  return readList<T>(st, name, recordFrom<T>);
}

// Reads a file holding one JSON object; found is false for a missing file or null.
template <class T>
lookup<T> readRecord(relayStore& st, const char* name) {
  OJson v;
  auto [found, err] = st.readJSON(name, v);
  if (err) return {{}, false, err};
  if (!found || v.is_null()) return {};
  base::JSONReader r(v);
  T rec{};
  // Checked before fromJSON, which expects an object. Unlike a missing file, a value of the wrong
  // type is an error and not just "not found".
  if (!v.is_object()) return {{}, false, Errorf("%s: wrong type", name)};
  fromJSON(r, rec);
  if (Error e = r.err()) return {{}, false, Errorf("%s: %w", name, e)};
  return {std::move(rec), true, {}};
}

template <class T>
Error writeRecords(relayStore& st, const char* name, const std::vector<T>& list) {
  // Starting from an explicit array makes an empty list go to the file as [] and not as null.
  OJson arr = OJson::array();
  for (const auto& item : list) arr.push_back(toJSON(item));
  return st.writeJSON(name, arr);
}

Error removeFile(relayStore& st, const char* name) {
  std::string p = st.path(name);
  Error err = base::RemoveFile(p);
  // A file that is already gone counts as removed, so the call can be repeated.
  return base::IsNotExist(err) ? Error() : err;
}

// The account limit counts account together with every device's account.
Error checkAccounts(const std::vector<deviceRec>& devs, const std::string& account) {
  // Setting no account adds none, so it passes whatever the list holds.
  if (account.empty()) return {};
  // Seeding the set with the new account means one already in use costs nothing: with 64 accounts
  // listed, one of those leaves the set at 64 and passes, while a new one makes 65 and is refused.
  std::set<std::string> seen{account};
  for (const auto& d : devs)
    if (!d.Account.empty()) seen.insert(d.Account);
  if (seen.size() > maxAccounts) return errTooManyAccounts;
  return {};
}

// The pointer is into devs, so it holds only until that vector grows, shrinks or goes away. Null
// when no device has the id.
deviceRec* byID(std::vector<deviceRec>& devs, const std::string& id) {
  for (auto& d : devs)
    if (d.ID == id) return &d;
  return nullptr;
}

}  // namespace

// Records.

std::string deviceRec::right() const { return Role == "use" ? "use" : "manage"; }

// An explicit Asked decides alone; Role counts only when Asked is empty. Asked "manage" with Role
// "use" gives false, and an empty Asked with Role "use" gives true.
bool deviceRec::askedUse() const { return Asked == "use" || (Asked.empty() && Role == "use"); }

OJson toJSON(const deviceRec& d) {
  OJson j = OJson::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["key"] = d.Key;
  j["paired_at"] = d.PairedAt;
  // These fields are written only when set; the four above are written even when empty.
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("account", d.Account);
  opt("admit", d.Admit);
  opt("sync", d.Sync);
  opt("role", d.Role);
  opt("asked", d.Asked);
  opt("ssh_key", d.SSHKey);
  return j;
}

OJson toJSON(const admitRec& a) {
  OJson j = OJson::object();
  j["id"] = a.ID;
  j["key"] = a.Key;
  j["added_at"] = a.AddedAt;
  j["by"] = a.By;
  if (!a.Owner.empty()) j["owner"] = a.Owner;
  return j;
}

OJson toJSON(const pairing& p) {
  OJson j = OJson::object();
  j["code"] = p.Code;
  j["expires"] = p.Expires;
  j["tries"] = p.Tries;
  return j;
}

OJson toJSON(const linkFile& l) {
  OJson j = OJson::object();
  j["up"] = l.Up;
  j["at"] = l.At;
  return j;
}

void fromJSON(base::JSONReader& r, deviceRec& d) {
  r.str("id", d.ID);
  r.str("name", d.Name);
  r.str("key", d.Key);
  r.integer("paired_at", d.PairedAt);
  r.str("account", d.Account);
  r.str("admit", d.Admit);
  r.str("sync", d.Sync);
  r.str("role", d.Role);
  r.str("asked", d.Asked);
  r.str("ssh_key", d.SSHKey);
}

void fromJSON(base::JSONReader& r, admitRec& a) {
  r.str("id", a.ID);
  r.str("key", a.Key);
  r.integer("added_at", a.AddedAt);
  r.str("by", a.By);
  r.str("owner", a.Owner);
}

void fromJSON(base::JSONReader& r, pairing& p) {
  r.str("code", p.Code);
  r.integer("expires", p.Expires);
  r.integer("tries", p.Tries);
}

void fromJSON(base::JSONReader& r, linkFile& l) {
  r.boolean("up", l.Up);
  r.integer("at", l.At);
}

// Devices.

base::Result<std::vector<deviceRec>> relayStore::loadDevices() {
  // Every request checks that its device is still listed, so the decoded list is kept for as
  // long as the file holds the same bytes; reading them is cheap, decoding is not.
  auto [stamp, serr] = base::StatFile(path(devicesFile));
  // Read after the stat above, and the order matters. If the file is replaced in between, an old
  // stamp is kept with new bytes, which costs one more read later; the other way round, a new
  // stamp would vouch for old bytes.
  auto [data, err] = readFile(path(devicesFile), maxStateFile);
  if (err) {
    if (base::IsNotExist(err)) return {{}, {}};
    return {{}, err};
  }
  {
    std::lock_guard lk(devCacheMu_);
    if (devCached_ && devCacheBytes_ == data) {
      // The bytes are the same but the file may have been rewritten, so the stamp is refreshed for
      // deviceByID. After a failed stat the stamp is marked unusable.
      devStamped_ = !serr;
      devStamp_ = stamp;
      return {devCache_, {}};
    }
  }
  auto [v, perr] = base::ParseJSON(data, base::fileJSONLimits);
  if (perr) return {{}, Errorf("%s: %w", devicesFile, perr)};
  auto [devs, lerr] = listOf<deviceRec>(v, devicesFile, recordFrom<deviceRec>);
  if (lerr) return {{}, lerr};
  // Decoding ran without the mutex, so it does not hold up other readers. The cache is replaced
  // only now that parsing and reading have both succeeded, and bytes, list and stamp change
  // together.
  std::lock_guard lk(devCacheMu_);
  devCached_ = true;
  devCacheBytes_ = std::move(data);
  devCache_ = devs;
  devStamped_ = !serr;
  devStamp_ = stamp;
  return {std::move(devs), {}};
}

// Tries the cheapest source first: the cached list when the watch reports no change, then a stat
// compared with the cached stamp, then a full load. On an unchanging file with a working watch,
// the first call loads, the second confirms the stamp by a stat, and the third answers from
// memory.
lookup<deviceRec> relayStore::deviceByID(std::string_view id) {
  // Call with devCacheMu_ held; it reads the shared list.
  auto fromCache = [&]() -> lookup<deviceRec> {
    for (const auto& d : devCache_)
      if (d.ID == id) return {d, true, {}};
    return {};
  };
  uint64_t seq;
  {
    std::lock_guard lk(devCacheMu_);
    // The watch is set up once and before the first stat, so that changes after that stat can be
    // reported. If there is none, devWatch_ stays empty and each call goes on to the stat below.
    if (!devWatchTried_) {
      devWatchTried_ = true;
      if (watchChanges) devWatch_ = watchChanges(dir, devicesFile);
    }
    if (devWatch_ && devWatch_->changed()) {
      devChecked_ = false;
      // Tells a lookup whose stat is still under way in another thread that its result may be out
      // of date.
      devSeq_++;
    }
    // The stamps are compared because another loadDevices may have replaced the cache since the
    // check; the check vouches only for the list it was made on.
    if (devWatch_ && devChecked_ && devCached_ && devStamped_ && devStamp_ == devCheckedStamp_)
      return fromCache();
    // Taken before the stat and compared after it. If it was 7 here and another thread saw a
    // change and made it 8 meanwhile, the stat still answers this call but does not set
    // devChecked_.
    seq = devSeq_;
  }
  auto [stamp, serr] = base::StatFile(path(devicesFile));
  if (serr && base::IsNotExist(serr)) return {};
  // A stat that failed for another reason than a missing file falls through to loadDevices, which
  // reports its own error if the read fails too.
  if (!serr) {
    std::lock_guard lk(devCacheMu_);
    if (devCached_ && devStamped_ && devStamp_ == stamp) {
      // The stat came after the watch had told all it knew: until it tells more, this is it.
      if (devWatch_ && seq == devSeq_) {
        devChecked_ = true;
        devCheckedStamp_ = stamp;
      }
      return fromCache();
    }
  }
  auto [devs, err] = loadDevices();
  if (err) return {{}, false, err};
  for (auto& d : devs)
    if (d.ID == id) return {std::move(d), true, {}};
  return {};
}

lookup<deviceRec> relayStore::findDevice(std::string_view pub) {
  auto [devs, err] = loadDevices();
  if (err) return {{}, false, err};
  // The file keeps keys as unpadded base64url, so the raw key is encoded once and compared as
  // text.
  std::string key = base::Base64RawURL(pub);
  for (auto& d : devs)
    if (d.Key == key) return {std::move(d), true, {}};
  return {};
}

// Adding a key that is already listed returns the stored record unchanged and ignores rec.
// Otherwise the id, key and pairing time are set here, over whatever rec carried.
base::Result<deviceRec> relayStore::addDeviceWith(std::string_view pub, base::Time now,
                                                  deviceRec rec) {
  auto [unlock, lerr] = lock();
  if (lerr) return {{}, lerr};
  unlocker u(std::move(unlock));
  // Loaded only once the lock is held: the whole list is written back below, so a change made by
  // another process between load and write would be lost.
  auto [devs, err] = loadDevices();
  if (err) return {{}, err};
  std::string key = base::Base64RawURL(pub);
  for (const auto& d : devs)
    if (d.Key == key) return {d, {}};
  if (Error e = checkAccounts(devs, rec.Account)) return {{}, e};
  rec.ID = channel::ID(pub);
  rec.Key = key;
  rec.PairedAt = base::Unix(now);
  devs.push_back(rec);
  if (Error e = writeRecords(*this, devicesFile, devs)) return {rec, e};
  // Only a device that is really listed again leaves the removed list: a failed write above
  // must not let a removed phone join with an admission key.
  return {rec, unmarkRemoved(rec.ID)};
}

// An empty account or sync means "leave as it is", so neither can be cleared here. An unknown id
// is not an error.
Error relayStore::setAccount(const std::string& id, const std::string& account,
                             const std::string& sync) {
  auto [unlock, lerr] = lock();
  if (lerr) return lerr;
  unlocker u(std::move(unlock));
  auto [devs, err] = loadDevices();
  if (err) return err;
  // The device's present account still counts beside the new one, and the check comes before the
  // id is looked up.
  if (Error e = checkAccounts(devs, account)) return e;
  deviceRec* d = byID(devs, id);
  if (!d) return {};
  bool sameAccount = account.empty() || account == d->Account;
  bool sameSync = sync.empty() || sync == d->Sync;
  if (sameAccount && sameSync) return {};
  if (!account.empty()) d->Account = account;
  if (!sync.empty()) d->Sync = sync;
  return writeRecords(*this, devicesFile, devs);
}

base::Result<bool> relayStore::pairAgain(const std::string& id, const std::string& account,
                                         const std::string& sync, base::Time now) {
  auto [unlock, lerr] = lock();
  if (lerr) return {false, lerr};
  unlocker u(std::move(unlock));
  auto [devs, err] = loadDevices();
  if (err) return {false, err};
  if (Error e = checkAccounts(devs, account)) return {false, e};
  deviceRec* d = byID(devs, id);
  if (!d) return {false, {}};
  // With both cleared, right() answers "manage" and askedUse() false, whatever was set before. The
  // name, key and SSH key are kept.
  d->Role.clear();
  d->Asked.clear();
  d->Admit.clear();
  d->PairedAt = base::Unix(now);
  if (!account.empty()) d->Account = account;
  if (!sync.empty()) d->Sync = sync;
  // True says the device is listed, not that the write succeeded; the error tells that.
  return {true, writeRecords(*this, devicesFile, devs)};
}

namespace {

// Sets one field of the device with id under the store's lock; an unchanged value is not
// written.
base::Result<bool> setField(relayStore& st, const std::string& id, std::string deviceRec::*field,
                            const std::string& value) {
  auto [unlock, lerr] = st.lock();
  if (lerr) return {false, lerr};
  unlocker u(std::move(unlock));
  auto [devs, err] = st.loadDevices();
  if (err) return {false, err};
  deviceRec* d = byID(devs, id);
  if (!d) return {false, {}};
  // True here too: the result tells whether the device exists, not whether anything changed.
  if ((*d).*field == value) return {true, {}};
  (*d).*field = value;
  return {true, writeRecords(st, devicesFile, devs)};
}

}  // namespace

base::Result<bool> relayStore::setAsked(const std::string& id, const std::string& asked) {
  return setField(*this, id, &deviceRec::Asked, asked);
}

base::Result<bool> relayStore::setSSHKey(const std::string& id, const std::string& line) {
  return setField(*this, id, &deviceRec::SSHKey, line);
}

base::Result<bool> relayStore::setRole(const std::string& id, const std::string& role) {
  // Any role but "use" is stored as empty, which right() reads as "manage" and toJSON leaves out
  // of the file.
  return setField(*this, id, &deviceRec::Role, role == "use" ? "use" : "");
}

base::Result<bool> relayStore::removeDevice(const std::string& id) {
  auto [unlock, lerr] = lock();
  if (lerr) return {false, lerr};
  unlocker u(std::move(unlock));
  auto [devs, err] = loadDevices();
  if (err) return {false, err};
  std::vector<deviceRec> kept;
  for (auto& d : devs)
    if (d.ID != id) kept.push_back(std::move(d));
  // Moving records out leaves devs at its old length, so equal sizes mean that no device had the
  // id.
  if (kept.size() == devs.size()) return {false, {}};
  // Marked first: a device that is gone from the list but not marked could join again with
  // an admission key. When the mark cannot be saved the device stays listed.
  if (Error e = markRemoved(id)) return {false, e};
  return {true, writeRecords(*this, devicesFile, kept)};
}

base::Result<std::vector<std::string>> relayStore::accounts() {
  auto [devs, err] = loadDevices();
  if (err) return {{}, err};
  // The set gives each account once, in sorted order.
  std::set<std::string> seen;
  for (const auto& d : devs)
    if (!d.Account.empty()) seen.insert(d.Account);
  return {std::vector<std::string>(seen.begin(), seen.end()), {}};
}

// Removals.

base::Result<std::vector<std::string>> relayStore::loadRemoved() {
  return readList<std::string>(*this, removedFile, [](base::JSONReader& r, std::string& id) {
    if (r.value().is_string())
      id = r.value().get<std::string>();
    else
      r.fail("");
  });
}

// Takes no lock itself: the caller must hold the store's lock, as removeDevice does. An id already
// marked keeps its old place in the order.
Error relayStore::markRemoved(const std::string& id) {
  auto [ids, err] = loadRemoved();
  if (err) return err;
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return {};
  ids.push_back(id);
  // New ids go to the end, so the oldest are dropped from the front: at 257 entries the first one
  // goes and 256 stay.
  if (ids.size() > maxRemoved) ids.erase(ids.begin(), ids.end() - maxRemoved);
  return writeJSON(removedFile, OJson(ids));
}

// Like markRemoved, needs the store's lock held by the caller. Nothing is written when the id is
// not marked.
Error relayStore::unmarkRemoved(const std::string& id) {
  auto [ids, err] = loadRemoved();
  if (err) return err;
  auto end = std::remove(ids.begin(), ids.end(), id);
  if (end == ids.end()) return {};
  ids.erase(end, ids.end());
  return writeJSON(removedFile, OJson(ids));
}

base::Result<bool> relayStore::wasRemoved(const std::string& id) {
  auto [ids, err] = loadRemoved();
  // The false means nothing when there is an error, so callers must look at the error first.
  if (err) return {false, err};
  return {std::find(ids.begin(), ids.end(), id) != ids.end(), {}};
}

// Admission keys.

base::Result<std::vector<admitRec>> relayStore::loadAdmits() {
  return readRecords<admitRec>(*this, admitsFile);
}

lookup<admitRec> relayStore::findAdmit(const std::string& id) {
  auto [list, err] = loadAdmits();
  if (err) return {{}, false, err};
  for (auto& a : list)
    if (a.ID == id) return {std::move(a), true, {}};
  return {};
}

base::Result<std::string> relayStore::addAdmit(std::string_view pub, std::string_view owner,
                                               const std::string& replaces, const std::string& by,
                                               base::Time now) {
  auto [unlock, lerr] = lock();
  if (lerr) return {{}, lerr};
  unlocker u(std::move(unlock));
  auto [list, err] = loadAdmits();
  if (err) return {{}, err};
  std::string id = channel::ID(pub);
  bool replaced = false;
  // A key named as its own replacement is left alone; otherwise its record would be dropped and
  // added again with a new time and a new "by".
  if (!replaces.empty() && replaces != id) {
    auto end = std::remove_if(list.begin(), list.end(),
                              [&](const admitRec& a) { return a.ID == replaces; });
    replaced = end != list.end();
    list.erase(end, list.end());
  }
  if (std::any_of(list.begin(), list.end(), [&](const admitRec& a) { return a.ID == id; })) {
    // The key is already listed and its record stays as it is, but if the replaced key was taken
    // out, that still has to be saved.
    if (!replaced) return {id, {}};
    return {id, writeRecords(*this, admitsFile, list)};
  }
  // Counted after the replaced key has left, so with 8 keys a replacement fits (7 and then 8)
  // while a plain addition is refused.
  if (list.size() >= maxAdmits) return {{}, errTooManyAdmits};
  // The values are positional and must follow the order in which admitRec declares its fields. An
  // empty owner encodes to an empty string, which toJSON leaves out.
  list.push_back({id, base::Base64RawURL(pub), base::Unix(now), by, base::Base64RawURL(owner)});
  return {id, writeRecords(*this, admitsFile, list)};
}

base::Result<bool> relayStore::removeAdmit(const std::string& id) {
  auto [unlock, lerr] = lock();
  if (lerr) return {false, lerr};
  unlocker u(std::move(unlock));
  auto [list, err] = loadAdmits();
  if (err) return {false, err};
  auto end =
      std::remove_if(list.begin(), list.end(), [&](const admitRec& a) { return a.ID == id; });
  if (end == list.end()) return {false, {}};
  list.erase(end, list.end());
  return {true, writeRecords(*this, admitsFile, list)};
}

// Pairing.

lookup<pairing> relayStore::loadPairing(base::Time now) {
  auto got = readRecord<pairing>(*this, pairingFile);
  if (got.err || !got.found) return got;
  const pairing& p = got.value;
  // A pairing that is over reads as not found, though its file stays. With Expires 1000 it is open
  // at 999 and closed at 1000; 4 wrong tries leave it open and 5 close it. A code of any length
  // but 10 is never open.
  if (base::Unix(now) < p.Expires && p.Tries < maxTries && p.Code.size() == codeLen) return got;
  return {};
}

Error relayStore::openPairing(const std::string& code, int64_t expires, int tries) {
  auto [unlock, lerr] = lock();
  if (lerr) return lerr;
  unlocker u(std::move(unlock));
  // Replaces any earlier pairing. The values are not checked here; loadPairing judges them on each
  // read.
  return writeJSON(pairingFile, toJSON(pairing{code, expires, tries}));
}

base::Result<int> relayStore::wrongTry(const std::string& code, base::Time now) {
  auto [unlock, lerr] = lock();
  if (lerr) return {0, lerr};
  unlocker u(std::move(unlock));
  auto [p, open, err] = loadPairing(now);
  // The try counts only against the pairing whose code is given: if another has been opened since,
  // that one is not charged. The 0 returned here therefore does not mean that a pairing was used
  // up.
  if (err || !open || p.Code != code) return {0, err};
  if (p.Tries + 1 >= maxTries) return {0, removePairing()};
  // Worked out before Tries goes up. With Tries 0 it is 5 - 1 - 0 = 4 and 1 is saved; with Tries 3
  // it is 1. With Tries 4 the branch above has already removed the pairing and returned 0.
  int left = maxTries - 1 - p.Tries;
  p.Tries++;
  return {left, writeJSON(pairingFile, toJSON(p))};
}

Error relayStore::clearPairing() {
  auto [unlock, lerr] = lock();
  if (lerr) return lerr;
  unlocker u(std::move(unlock));
  return removePairing();
}

// Takes no lock, because wrongTry and clearPairing call it while holding the store's lock.
Error relayStore::removePairing() { return removeFile(*this, pairingFile); }

// Link.

bool relayStore::linkUp() {
  auto [l, found, err] = readRecord<linkFile>(*this, linkFileName);
  // A missing or unreadable file counts as a link that is down; the error is dropped and the age
  // in At is not looked at.
  return found && !err && l.Up;
}

}  // namespace vantoric
