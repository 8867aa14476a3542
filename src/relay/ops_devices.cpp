// ops_devices.cpp: the relay's operations on its devices: pairing with a code, pairing again,
// joining with an admission key, the devices' accounts, roles and SSH keys, removing one, and
// the admission keys.
#include <set>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"
#include "base/version.h"
#include "channel/code.h"
#include "relay/store/sshkey.h"
#include "relay/server.h"

namespace vantoric {

using base::Error;
using base::Json;

namespace {

// The texts sent with badRequest by pairing, joining and account changes, shared so that a mistake
// reads the same on each path. They restate the limits held in validName, validAccount and
// validSyncID, so a limit changed there must be changed here too.
const char* const badName = "name: 1 to 64 printable characters";
const char* const badAccount = "account: 1 to 20 digits";
const char* const badSync = "sync: a UUID";

// What a pairing decided under pairMu: the log lines and the refusal it then gives, once the
// lock is let go.
struct decision {
  std::vector<std::string> lines;
  std::optional<refusal> no;
  // Set when the device could not be saved. For errTooManyAccounts it is the only sign of failure,
  // because no stays unset then; pairWithCode must therefore look at it before it takes an unset
  // no for success.
  Error accountErr;
  void log(std::string line) { lines.push_back(std::move(line)); }
  void refuse(errc c, std::string msg) { no = refusal{c, std::move(msg)}; }
  // Each line is passed as an argument, not as the format, so a percent sign inside a logged text
  // is printed as it is.
  void logTo(const base::LogFunc& logf) const {
    for (const auto& l : lines) logf("%s", l);
  }
};

bool validName(const std::string& n) { return base::PrintableRunes(n, 1, 64); }

// Empty passes because it means no account was given. "12345" passes; "12a" and a string of 21
// digits do not.
bool validAccount(const std::string& a) {
  if (a.empty()) return true;
  return a.size() <= 20 && a.find_first_not_of("0123456789") == std::string::npos;
}

// Whether the phone may manage under the admission key: yes without an owner, else only with
// the owner's certificate for this phone's key.
bool mayManage(const std::string& cert, const admitRec& a, const std::string& phoneKey) {
  if (a.Owner.empty()) return true;
  auto [owner, err] = base::DecodeBase64RawURL(a.Owner);
  // An owner that does not decode and a missing certificate both count as no, so a damaged record
  // takes rights away and does not give them.
  if (err || cert.empty()) return false;
  return channel::CheckWriter(owner, a.ID, phoneKey, cert);
}

// A refusal with no code and the last member true. pairAgain fills that member with false for a
// bad account, a bad sync ID or a failed save.
joined refusedClosing(refusal no) { return joined{"", std::move(no), true}; }

}  // namespace

// Empty, or a UUID in its 36-character text form with hex digits of either case.
bool validSyncID(const std::string& s) {
  if (s.empty()) return true;
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // The dashes of the 8-4-4-4-12 grouping. The length was checked first, so these four positions
    // exist in the string.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      // The cast is needed: isxdigit is undefined for a negative value, which a plain char above
      // 127 can be.
      return false;
    }
  }
  return true;
}

Json relay::pairedBody(const std::string& deviceID) {
  return Json{{"device", deviceID},
              {"relay", Json{{"id", id.ID()}, {"host", host}, {"version", version}}}};
}

// Only the account limit is told to the phone in its own words; any other error goes to the log
// and the phone gets a general text. It writes that log line itself, so a caller need not log the
// error again.
refusal relay::accountRefusal(const Error& err) {
  if (err.Is(errTooManyAccounts))
    return refusal{errc::failed, "the relay already serves 64 different accounts"};
  logf("devices.json: %v", err);
  return refusal{errc::failed, "the relay could not save the account"};
}

// Checks run in a fixed order: an open pairing, then the proof, then the fields. A peer without
// the code thus learns nothing about its fields, and a right code sent with a bad name costs no
// try and stays open. On success the code itself is handed back in joined.
joined relay::pairWithCode(srvConn& c, const std::string& proof, const std::string& name,
                           const std::string& account, const std::string& sync) {
  decision d;
  deviceRec stored;
  std::string code;
  {
    // Held from reading the pairing to clearing it, so two connections cannot both use one code
    // and wrong tries are counted one after another.
    std::lock_guard lk(pairMu);
    auto [p, open, perr] = st->loadPairing(now());
    if (perr) {
      d.log(base::Sprintf("pairing.json: %v", perr));
      d.refuse(errc::failed, "the relay could not read its pairing");
    } else if (!open) {
      d.refuse(errc::noPairing, "no pairing is open on the relay, or it has run out");
    } else if (proof.empty() || !channel::CheckProof(p.Code, c.sess->TH2(), proof)) {
      // The store does the counting, and an empty proof counts as a wrong try here. With 2 left
      // the phone is told so; with 0 it is told that the code is void. The 5 in the log line below
      // is only text and does not set the limit.
      auto [left, werr] = st->wrongTry(p.Code, now());
      if (werr) d.log(base::Sprintf("pairing.json: %v", werr));
      if (left > 0) {
        d.log(base::Sprintf("wrong pairing code from %s, %d tries left", c.remote, left));
        d.refuse(errc::wrongCode, base::Sprintf("wrong code; %d tries left", left));
      } else {
        d.log(base::Sprintf("pairing voided after %d wrong tries", 5));
        d.refuse(errc::wrongCode, "wrong code; no tries left, the code is void");
      }
    } else if (!validName(name)) {
      d.refuse(errc::badRequest, badName);
    } else if (!validAccount(account)) {
      d.refuse(errc::badRequest, badAccount);
    } else if (!validSyncID(sync)) {
      d.refuse(errc::badRequest, badSync);
    } else {
      deviceRec rec;
      rec.Name = name;
      rec.Account = account;
      rec.Sync = sync;
      auto [added, aerr] = st->addDeviceWith(c.sess->Peer(), now(), rec);
      if (aerr) {
        d.accountErr = aerr;
        // The account limit is left out of the refusal here, since accountRefusal words it after
        // the lock is released.
        if (!aerr.Is(errTooManyAccounts)) {
          d.log(base::Sprintf("devices.json: %v", aerr));
          d.refuse(errc::failed, "the relay could not save the device");
        }
      } else {
        // The device is saved before the code is spent. If clearing fails, the device is still
        // paired, so the failure is logged and the phone gets its success.
        if (Error cerr = st->clearPairing()) d.log(base::Sprintf("pairing.json: %v", cerr));
        stored = added;
        code = p.Code;
      }
    }
  }
  d.logTo(logf);
  if (d.accountErr.Is(errTooManyAccounts)) return refusedClosing(accountRefusal(d.accountErr));
  if (d.no) return refusedClosing(*d.no);
  // Reached only with a stored device, so a refused peer never becomes one. The ID and name come
  // from the record the store gave back, not from the request.
  becomeDevice(c, stored.ID, stored.Name);
  logf("paired device %s (%q)", stored.ID, stored.Name);
  return joined{code, {}, false};
}

// Lets a device that already has an ID use a pairing code to renew its account and sync ID.
// Nothing returned means that the proof did not hold, which is not a refusal: the caller is left
// to decide how to go on. A joined result means the code was right, whether or not the rest
// worked.
std::optional<joined> relay::pairAgain(srvConn& c, const std::string& proof,
                                       const std::string& account, const std::string& sync) {
  std::string me = deviceOf(c);
  std::string code;
  bool proved = false, found = false;
  Error rerr, cerr;
  decision d;
  {
    std::lock_guard lk(pairMu);
    auto [p, open, perr] = st->loadPairing(now());
    // The order matters: the code is compared only once the pairing was read and is open.
    proved = !perr && open && channel::CheckProof(p.Code, c.sess->TH2(), proof);
    // A paired phone's guess costs a try like anyone's, or it could guess the code for ever.
    if (!perr && open && !proved && !proof.empty()) {
      // An empty proof does not get here and costs nothing, unlike in pairWithCode. The count is
      // only logged, since a failed proof gives no answer of its own.
      auto [left, werr] = st->wrongTry(p.Code, now());
      if (werr) d.log(base::Sprintf("pairing.json: %v", werr));
      if (left > 0)
        d.log(base::Sprintf("wrong pairing code from %s, %d tries left", c.remote, left));
      else
        d.log(base::Sprintf("pairing voided after %d wrong tries", 5));
    }
    // The fields are tested before the store is touched, so a bad account leaves the code usable.
    // The same tests run again below, outside the lock, to choose the refusal.
    if (proved && validAccount(account) && validSyncID(sync)) {
      auto [f, err] = st->pairAgain(me, account, sync, now());
      found = f;
      rerr = err;
      // The code is spent only when the device was found and its change saved; otherwise it stays
      // open for another try.
      if (!rerr && found) {
        cerr = st->clearPairing();
        code = p.Code;
      }
    }
  }
  d.logTo(logf);
  if (!proved) return std::nullopt;
  if (!validAccount(account)) return joined{"", refusal{errc::badRequest, badAccount}, false};
  if (!validSyncID(sync)) return joined{"", refusal{errc::badRequest, badSync}, false};
  if (rerr) return joined{"", accountRefusal(rerr), false};
  if (!found)
    return refusedClosing(refusal{errc::notPaired, "this device is not paired with the relay"});
  if (cerr) logf("pairing.json: %v", cerr);
  logf("device %s paired again", me);
  return joined{code, {}, false};
}

// With both values empty the store is left alone and the answer is success, so a device that sends
// neither keeps what it has. A malformed value is refused before anything is written.
std::optional<refusal> relay::setAccount(const std::string& deviceID, const std::string& account,
                                         const std::string& sync) {
  if (!validAccount(account)) return refusal{errc::badRequest, badAccount};
  if (!validSyncID(sync)) return refusal{errc::badRequest, badSync};
  if (!account.empty() || !sync.empty()) {
    if (Error err = st->setAccount(deviceID, account, sync)) return accountRefusal(err);
  }
  return {};
}

// Adjusts the role of a device that comes back, then its account. Lowering needs no proof; raising
// needs the admission key's signature. Role failures do not stop the device: it goes on with the
// role it has, and only setAccount can refuse.
std::optional<refusal> relay::rejoin(srvConn& c, const joinAsk& ask) {
  // Anything other than "use", an empty role included, counts as asking to manage.
  std::string asked = ask.role == "use" ? "use" : "manage";
  std::string me = deviceOf(c);
  if (auto [f, err] = st->setAsked(me, asked); err) logf("devices.json: %v", err);
  if (ask.role == "use") {
    auto [devs, derr] = st->loadDevices();
    bool isUse = false;
    // The stored role is looked up first so that a device already at "use" causes no write and no
    // log line at each return.
    for (const auto& d : devs)
      if (d.ID == me) isUse = d.Role == "use";
    if (!derr && !isUse) {
      if (auto [f, err] = st->setRole(me, "use"); err)
        logf("devices.json: %v", err);
      else
        logf("device %s lowered itself to use", me);
    }
    return setAccount(me, ask.account, ask.sync);
  }
  auto [a, found, aerr] = st->findAdmit(ask.admit);
  // An admission key that is gone or cannot be read is no error here; the device just gets no
  // raise.
  if (aerr || !found) return setAccount(me, ask.account, ask.sync);
  auto [key, kerr] = base::DecodeBase64RawURL(a.Key);
  bool joinedWithIt = false;
  auto [devs, derr] = st->loadDevices();
  for (const auto& d : devs)
    if (d.ID == me) joinedWithIt = d.Admit == a.ID;
  // All must hold: the key and the device list are readable, the signature fits this session, the
  // owner's certificate allows managing, and the device first joined with this same key. A device
  // that joined with key A cannot be raised through key B, and one paired by code has no key on
  // record, so it is not raised here either.
  if (!kerr && !derr && channel::CheckJoin(key, c.sess->TH2(), ask.sig) &&
      mayManage(ask.cert, a, c.sess->Peer()) && joinedWithIt) {
    // An empty role is the stored form of managing; role() reads it as "manage".
    if (auto [f, err] = st->setRole(me, ""); err) logf("devices.json: %v", err);
  }
  return setAccount(me, ask.account, ask.sync);
}

// Adds a device on the strength of a listed key instead of a code. The signature is checked before
// the removed list and the fields, so a peer that cannot sign learns nothing about either.
joined relay::joinWithAdmit(srvConn& c, const joinAsk& ask) {
  std::string asked = ask.role == "use" ? "use" : "manage";
  auto [a, found, aerr] = st->findAdmit(ask.admit);
  if (aerr) {
    logf("admits.json: %v", aerr);
    return refusedClosing(refusal{errc::failed, "the relay could not read its admission keys"});
  }
  if (!found) {
    return refusedClosing(
        refusal{errc::unknownAdmit, "no such admission key is listed; pair with a code"});
  }
  auto [key, kerr] = base::DecodeBase64RawURL(a.Key);
  if (kerr || !channel::CheckJoin(key, c.sess->TH2(), ask.sig)) {
    logf("bad join signature from %s", c.remote);
    return refusedClosing(refusal{errc::badProof, "the signature does not verify"});
  }
  // The ID is worked out from the peer's key, because the device need not have a record at this
  // point. Without this check a removed device could come straight back with the admission key it
  // still holds.
  auto [removed, rerr] = st->wasRemoved(channel::ID(c.sess->Peer()));
  if (rerr) {
    logf("removed.json: %v", rerr);
    return refusedClosing(refusal{errc::failed, "the relay could not read its removed devices"});
  }
  if (removed) {
    return refusedClosing(
        refusal{errc::unknownAdmit, "this device was removed from the relay; pair with a code"});
  }
  if (!validName(ask.name)) return refusedClosing(refusal{errc::badRequest, badName});
  if (!validAccount(ask.account)) return refusedClosing(refusal{errc::badRequest, badAccount});
  if (!validSyncID(ask.sync)) return refusedClosing(refusal{errc::badRequest, badSync});
  deviceRec rec;
  rec.Name = ask.name;
  rec.Account = ask.account;
  rec.Sync = ask.sync;
  // Recorded because rejoin later raises the device only through the key named here.
  rec.Admit = a.ID;
  rec.Asked = asked;
  // A device that may not manage is let in with the lower role and not refused. Asking for
  // "manage" under a key with an owner but without a certificate, for example, stores "use".
  if (asked == "use" || !mayManage(ask.cert, a, c.sess->Peer())) rec.Role = "use";
  auto [stored, adderr] = st->addDeviceWith(c.sess->Peer(), now(), rec);
  if (adderr) {
    if (adderr.Is(errTooManyAccounts)) return refusedClosing(accountRefusal(adderr));
    logf("devices.json: %v", adderr);
    return refusedClosing(refusal{errc::failed, "the relay could not save the device"});
  }
  becomeDevice(c, stored.ID, stored.Name);
  logf("device %s (%q) joined with admission key %s", stored.ID, stored.Name, a.ID);
  return joined{};
}

// An empty line removes the key. The asker in by is used only for the log.
std::optional<refusal> relay::setSSHKey(const std::string& deviceID, const std::string& line,
                                        const std::string& by) {
  auto [devs, err] = st->loadDevices();
  if (err) {
    logf("devices.json: %v", err);
    return refusal{errc::failed, "the relay could not read its devices"};
  }
  const deviceRec* self = nullptr;
  for (const auto& d : devs)
    if (d.ID == deviceID) self = &d;
  if (!self) return refusal{errc::unknownDevice, "no such device is paired"};
  // This stands before the line is looked at, so such a device cannot remove a key this way
  // either.
  if (self->askedUse())
    return refusal{errc::notAllowed, "a device that asked to use only gives no SSH key"};
  std::string value = line;
  if (!value.empty()) {
    auto norm = parseSSHKeyLine(value);
    if (!norm)
      return refusal{errc::badRequest,
                     "line: <type> <base64> of an ssh-ed25519, ecdsa-sha2-nistp256/384/521 or "
                     "ssh-rsa key, with no comment"};
    // The store gets the parsed form, not the text as the phone sent it.
    value = *norm;
  }
  if (auto [f, serr] = st->setSSHKey(deviceID, value); serr) {
    logf("devices.json: %v", serr);
    return refusal{errc::failed, "the relay could not save the key"};
  }
  logf("SSH key of %s %s", by, value.empty() ? "removed" : "set");
  return {};
}

outcome<deviceList> relay::listDevices() {
  auto [devs, err] = st->loadDevices();
  if (err) {
    logf("devices.json: %v", err);
    return {{}, refusal{errc::failed, "the relay could not read its devices"}};
  }
  deviceList l;
  l.devices = std::move(devs);
  // Taken only after the file was read, so connections are not held up by the disk. The two parts
  // are from slightly different moments, and a connected ID may be missing from the list.
  std::lock_guard lk(connMu);
  for (auto& [p, c] : conns)
    if (c && c->known) l.connected.insert(c->deviceID);
  return {std::move(l), {}};
}

// Takes the device out of the store and leaves its open connections alone; closing them is
// closeDevice's work, which the caller has to ask for separately.
std::optional<refusal> relay::removeDevice(const std::string& deviceID, const std::string& by) {
  auto [removed, err] = st->removeDevice(deviceID);
  if (err) {
    logf("devices.json: %v", err);
    return refusal{errc::failed, "the relay could not save its devices"};
  }
  if (!removed) return refusal{errc::unknownDevice, "no such device is paired"};
  logf("device %s removed by %s", deviceID, by);
  return {};
}

void relay::closeDevice(const std::string& deviceID) {
  disconnect([&](const std::string& dev) { return dev == deviceID; });
}

outcome<std::vector<admitRec>> relay::listAdmits() {
  auto [list, err] = st->loadAdmits();
  if (err) {
    logf("admits.json: %v", err);
    return {{}, refusal{errc::failed, "the relay could not read its admission keys"}};
  }
  return {std::move(list), {}};
}

// The limit of 8 is enforced by the store; the number here is only the text of the refusal.
outcome<std::string> relay::addAdmit(const std::string& key, const std::string& owner,
                                     const std::string& replaces, const std::string& byID,
                                     const std::string& by) {
  auto [admitID, err] = st->addAdmit(key, owner, replaces, byID, now());
  if (err) {
    if (err.Is(errTooManyAdmits))
      return {"", refusal{errc::tooMany, "the relay holds 8 admission keys already"}};
    logf("admits.json: %v", err);
    return {"", refusal{errc::failed, "the relay could not save its admission keys"}};
  }
  logf("admission key %s added by %s", admitID, by);
  return {admitID, {}};
}

std::optional<refusal> relay::removeAdmit(const std::string& admitID, const std::string& by) {
  auto [removed, err] = st->removeAdmit(admitID);
  if (err) {
    logf("admits.json: %v", err);
    return refusal{errc::failed, "the relay could not save its admission keys"};
  }
  if (!removed) return refusal{errc::unknownAdmit, "no such admission key is listed"};
  logf("admission key %s removed by %s", admitID, by);
  return {};
}

// An unreadable device list counts as listed, so a passing read failure does not make paired
// devices look removed. role() errs the other way: during the same failure the device stays listed
// but may only use.
bool relay::listed(const std::string& deviceID) {
  auto [rec, found, err] = st->deviceByID(deviceID);
  return err || found;
}

std::string relay::role(const std::string& deviceID) {
  auto [rec, found, err] = st->deviceByID(deviceID);
  if (err || !found) return "use";
  // Any stored value except "use" means managing, the empty one included.
  return rec.Role == "use" ? "use" : "manage";
}

Json relay::infoFor(const std::string& deviceID) {
  Json rel = info();
  rel["roles"] = true;
  auto [devs, err] = st->loadDevices();
  // Stands when the list cannot be read or the device is not in it, so the phone is told the lower
  // role, as role() would say.
  std::string myRole = "use";
  if (!err) {
    for (const auto& d : devs) {
      if (d.ID != deviceID) continue;
      myRole = d.Role == "use" ? "use" : "manage";
      if (!d.SSHKey.empty()) {
        // Left out when no fingerprint can be made, so the member is either absent or filled.
        if (std::string fp = sshFingerprint(d.SSHKey); !fp.empty()) rel["device_ssh_key"] = fp;
      }
    }
  }
  rel["role"] = myRole;
  return rel;
}

}  // namespace vantoric
