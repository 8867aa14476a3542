// Pairing, joining and device management requests.
#include <optional>
#include <set>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"
#include "channel/code.h"
#include "base/version.h"
#include "relay/machines/phonekeys.h"
#include "relay/server.h"

namespace vantoric {

using base::Error;
using base::Json;
using base::OJson;

namespace {

// The text members of a request. ok is false when a member is present with another type.
struct members {
  bool ok = true;
  std::string get(const OJson& req, const char* key) {
    const OJson* f = base::Field(req, key);
    if (!f || f->is_null()) return "";
    if (!f->is_string()) {
      ok = false;
      return "";
    }
    return f->get<std::string>();
  }
};

const char* const badName = "name: 1 to 64 printable characters";
const char* const badAccount = "account: 1 to 20 digits";
const char* const badSync = "sync: a UUID";

// What a pairing decided under pairMu: the log lines and the refusal (code set) it then gives,
// once the lock is let go.
struct decision {
  std::vector<std::string> lines;
  std::optional<errc> code;
  std::string message;
  Error accountErr;
  void log(std::string line) { lines.push_back(std::move(line)); }
  void refuse(errc c, std::string msg) {
    code = c;
    message = std::move(msg);
  }
  void logTo(const base::LogFunc& logf) const {
    for (const auto& l : lines) logf("%s", l);
  }
};

bool validName(const std::string& n) { return base::PrintableRunes(n, 1, 64); }

bool validAccount(const std::string& a) {
  if (a.empty()) return true;
  return a.size() <= 20 && a.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Empty, or a UUID in its 36-character text form with hex digits of either case.
bool validSyncID(const std::string& s) {
  if (s.empty()) return true;
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

Json srvConn::pairedBody() {
  return Json{{"device", currentDeviceID()},
              {"relay", Json{{"id", r->id.ID()}, {"host", r->host}, {"version", version}}}};
}

after srvConn::failAccount(int64_t id, const Error& err) {
  if (err.Is(errTooManyAccounts))
    return refuse(id, errc::failed, "the relay already serves 64 different accounts");
  r->logf("devices.json: %v", err);
  return refuse(id, errc::failed, "the relay could not save the account");
}

after srvConn::pair(int64_t id, const OJson& req) {
  if (isKnown()) {
    const OJson* proof = base::Field(req, "proof");
    if (proof && proof->is_string()) return pairAgain(id, req);
    return knownAgain(id, req);
  }
  // An unpaired phone gets one try per connection: every failure closes it.
  members m;
  std::string proof = m.get(req, "proof"), name = m.get(req, "name"),
              account = m.get(req, "account"), sync = m.get(req, "sync");
  if (!m.ok) {
    return refuseAndClose(id, errc::badRequest, "pair needs a proof and a name");
  }
  decision d;
  deviceRec stored;
  std::string code;
  {
    std::lock_guard lk(r->pairMu);
    auto [p, open, perr] = r->st->loadPairing(r->now());
    if (perr) {
      d.log(base::Sprintf("pairing.json: %v", perr));
      d.refuse(errc::failed, "the relay could not read its pairing");
    } else if (!open) {
      d.refuse(errc::noPairing, "no pairing is open on the relay, or it has run out");
    } else if (proof.empty() || !channel::CheckProof(p.Code, sess->TH2(), proof)) {
      auto [left, werr] = r->st->wrongTry(p.Code, r->now());
      if (werr) d.log(base::Sprintf("pairing.json: %v", werr));
      if (left > 0) {
        d.log(base::Sprintf("wrong pairing code from %s, %d tries left", remote, left));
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
      auto [added, aerr] = r->st->addDeviceWith(sess->Peer(), r->now(), rec);
      if (aerr) {
        d.accountErr = aerr;
        if (!aerr.Is(errTooManyAccounts)) {
          d.log(base::Sprintf("devices.json: %v", aerr));
          d.refuse(errc::failed, "the relay could not save the device");
        }
      } else {
        if (Error cerr = r->st->clearPairing()) d.log(base::Sprintf("pairing.json: %v", cerr));
        stored = added;
        code = p.Code;
      }
    }
  }
  d.logTo(r->logf);
  if (d.accountErr.Is(errTooManyAccounts)) return failAccount(id, d.accountErr), after::close;
  if (d.code) return refuseAndClose(id, *d.code, d.message);
  becomeDevice(stored.ID, stored.Name);
  r->logf("paired device %s (%q)", stored.ID, stored.Name);
  Json body = pairedBody();
  body["proof"] = channel::AnswerProof(code, sess->TH2());
  return answer(id, body);
}

after srvConn::pairAgain(int64_t id, const OJson& req) {
  members m;
  std::string proof = m.get(req, "proof"), account = m.get(req, "account"),
              sync = m.get(req, "sync");
  std::string me = currentDeviceID();
  std::string code;
  bool proved = false, found = false;
  Error rerr, cerr;
  decision d;
  {
    std::lock_guard lk(r->pairMu);
    auto [p, open, perr] = r->st->loadPairing(r->now());
    proved = !perr && open && channel::CheckProof(p.Code, sess->TH2(), proof);
    // A paired phone's guess costs a try like anyone's, or it could guess the code for ever.
    if (!perr && open && !proved && !proof.empty()) {
      auto [left, werr] = r->st->wrongTry(p.Code, r->now());
      if (werr) d.log(base::Sprintf("pairing.json: %v", werr));
      if (left > 0)
        d.log(base::Sprintf("wrong pairing code from %s, %d tries left", remote, left));
      else
        d.log(base::Sprintf("pairing voided after %d wrong tries", 5));
    }
    if (proved && validAccount(account) && validSyncID(sync)) {
      auto [f, err] = r->st->pairAgain(me, account, sync, r->now());
      found = f;
      rerr = err;
      if (!rerr && found) {
        cerr = r->st->clearPairing();
        code = p.Code;
      }
    }
  }
  d.logTo(r->logf);
  if (!proved) return knownAgain(id, req);
  if (!validAccount(account)) return refuse(id, errc::badRequest, badAccount);
  if (!validSyncID(sync)) return refuse(id, errc::badRequest, badSync);
  if (rerr) return failAccount(id, rerr);
  if (!found) {
    return refuseAndClose(id, errc::notPaired, "this device is not paired with the relay");
  }
  if (cerr) r->logf("pairing.json: %v", cerr);
  r->logf("device %s paired again", me);
  Json body = pairedBody();
  body["proof"] = channel::AnswerProof(code, sess->TH2());
  return answer(id, body);
}

after srvConn::knownAgain(int64_t id, const OJson& req) {
  members m;
  std::string account = m.get(req, "account"), sync = m.get(req, "sync");
  if (!validAccount(account)) return refuse(id, errc::badRequest, badAccount);
  if (!validSyncID(sync)) return refuse(id, errc::badRequest, badSync);
  if (!account.empty() || !sync.empty()) {
    if (Error err = r->st->setAccount(currentDeviceID(), account, sync))
      return failAccount(id, err);
  }
  return answer(id, pairedBody());
}

namespace {

// Whether the phone may manage under the admission key: yes without an owner, else only with
// the owner's certificate for this phone's key.
bool mayManage(const std::string& cert, const admitRec& a, const std::string& phoneKey) {
  if (a.Owner.empty()) return true;
  auto [owner, err] = base::DecodeBase64RawURL(a.Owner);
  if (err || cert.empty()) return false;
  return channel::CheckWriter(owner, a.ID, phoneKey, cert);
}

}  // namespace

after srvConn::join(int64_t id, const OJson& req) {
  bool wasKnown = isKnown();
  members m;
  std::string admit = m.get(req, "admit"), sig = m.get(req, "sig"), name = m.get(req, "name"),
              account = m.get(req, "account"), sync = m.get(req, "sync"),
              cert = m.get(req, "cert"), role = m.get(req, "role");
  if (!m.ok) {
    after next = refuse(id, errc::badRequest, "join needs an admission key, a signature and a name");
    return wasKnown ? next : after::close;
  }
  if (!role.empty() && role != "use") {
    after next = refuse(id, errc::badRequest, "role: use, or none");
    return wasKnown ? next : after::close;
  }
  std::string asked = role == "use" ? "use" : "manage";

  if (wasKnown) {
    std::string me = currentDeviceID();
    if (auto [f, err] = r->st->setAsked(me, asked); err) r->logf("devices.json: %v", err);
    if (role == "use") {
      auto [devs, derr] = r->st->loadDevices();
      bool isUse = false;
      for (const auto& d : devs)
        if (d.ID == me) isUse = d.Role == "use";
      if (!derr && !isUse) {
        if (auto [f, err] = r->st->setRole(me, "use"); err) r->logf("devices.json: %v", err);
        else r->logf("device %s lowered itself to use", me);
      }
    } else {
      auto [a, found, aerr] = r->st->findAdmit(admit);
      if (!aerr && found) {
        auto [key, kerr] = base::DecodeBase64RawURL(a.Key);
        bool joinedWithIt = false;
        auto [devs, derr] = r->st->loadDevices();
        for (const auto& d : devs)
          if (d.ID == me) joinedWithIt = d.Admit == a.ID;
        if (!kerr && !derr && channel::CheckJoin(key, sess->TH2(), sig) &&
            mayManage(cert, a, sess->Peer()) && joinedWithIt) {
          if (auto [f, err] = r->st->setRole(me, ""); err) r->logf("devices.json: %v", err);
        }
      }
    }
    return knownAgain(id, req);
  }

  auto [a, found, aerr] = r->st->findAdmit(admit);
  if (aerr) {
    r->logf("admits.json: %v", aerr);
    return refuseAndClose(id, errc::failed, "the relay could not read its admission keys");
  }
  if (!found) {
    return refuseAndClose(id, errc::unknownAdmit, "no such admission key is listed; pair with a code");
  }
  auto [key, kerr] = base::DecodeBase64RawURL(a.Key);
  if (kerr || !channel::CheckJoin(key, sess->TH2(), sig)) {
    r->logf("bad join signature from %s", remote);
    return refuseAndClose(id, errc::badProof, "the signature does not verify");
  }
  auto [removed, rerr] = r->st->wasRemoved(channel::ID(sess->Peer()));
  if (rerr) {
    r->logf("removed.json: %v", rerr);
    return refuseAndClose(id, errc::failed, "the relay could not read its removed devices");
  }
  if (removed) {
    return refuseAndClose(id, errc::unknownAdmit, "this device was removed from the relay; pair with a code");
  }
  if (!validName(name)) return refuseAndClose(id, errc::badRequest, badName);
  if (!validAccount(account)) return refuseAndClose(id, errc::badRequest, badAccount);
  if (!validSyncID(sync)) return refuseAndClose(id, errc::badRequest, badSync);
  deviceRec rec;
  rec.Name = name;
  rec.Account = account;
  rec.Sync = sync;
  rec.Admit = a.ID;
  rec.Asked = asked;
  if (asked == "use" || !mayManage(cert, a, sess->Peer())) rec.Role = "use";
  auto [stored, adderr] = r->st->addDeviceWith(sess->Peer(), r->now(), rec);
  if (adderr) {
    if (adderr.Is(errTooManyAccounts)) return failAccount(id, adderr), after::close;
    r->logf("devices.json: %v", adderr);
    return refuseAndClose(id, errc::failed, "the relay could not save the device");
  }
  becomeDevice(stored.ID, stored.Name);
  r->logf("device %s (%q) joined with admission key %s", stored.ID, stored.Name, a.ID);
  return answer(id, pairedBody());
}

after srvConn::sshKey(int64_t id, const OJson& req) {
  const OJson* line = base::Field(req, "line");
  if (!line || !line->is_string()) return refuse(id, errc::badRequest, "ssh-key needs a line");
  std::string me = currentDeviceID();
  auto [devs, err] = r->st->loadDevices();
  if (err) {
    r->logf("devices.json: %v", err);
    return refuse(id, errc::failed, "the relay could not read its devices");
  }
  const deviceRec* self = nullptr;
  for (const auto& d : devs)
    if (d.ID == me) self = &d;
  if (!self) return refuse(id, errc::unknownDevice, "no such device is paired");
  if (self->askedUse())
    return refuse(id, errc::notAllowed, "a device that asked to use only gives no SSH key");
  std::string value = line->get<std::string>();
  if (!value.empty()) {
    auto norm = parseSSHKeyLine(value);
    if (!norm)
      return refuse(id, errc::badRequest,
                   "line: <type> <base64> of an ssh-ed25519, ecdsa-sha2-nistp256/384/521 or "
                   "ssh-rsa key, with no comment");
    value = *norm;
  }
  if (auto [f, serr] = r->st->setSSHKey(me, value); serr) {
    r->logf("devices.json: %v", serr);
    return refuse(id, errc::failed, "the relay could not save the key");
  }
  r->logf("SSH key of %s %s", label(), value.empty() ? "removed" : "set");
  return answer(id);
}

after srvConn::devices(int64_t id, const OJson&) {
  auto [devs, err] = r->st->loadDevices();
  if (err) {
    r->logf("devices.json: %v", err);
    return refuse(id, errc::failed, "the relay could not read its devices");
  }
  std::set<std::string> connected;
  std::string me;
  {
    std::lock_guard lk(r->connMu);
    for (auto& [p, c] : r->conns)
      if (c && c->known) connected.insert(c->deviceID);
    me = deviceID;
  }
  Json list = Json::array();
  for (const auto& d : devs) {
    Json e{{"id", d.ID},
           {"name", d.Name},
           {"paired_at", d.PairedAt},
           {"connected", connected.count(d.ID) > 0},
           {"role", d.right()}};
    if (d.ID == me) e["this"] = true;
    if (!d.Admit.empty()) e["admit"] = d.Admit;
    if (!d.Sync.empty()) e["sync"] = d.Sync;
    if (!d.SSHKey.empty())
      if (std::string fp = sshFingerprint(d.SSHKey); !fp.empty()) e["ssh_key"] = fp;
    list.push_back(std::move(e));
  }
  return answer(id, Json{{"devices", list}});
}

after srvConn::removeDevice(int64_t id, const OJson& req) {
  members m;
  std::string target = m.get(req, "device");
  auto [removed, err] = r->st->removeDevice(target);
  if (err) {
    r->logf("devices.json: %v", err);
    return refuse(id, errc::failed, "the relay could not save its devices");
  }
  if (!removed) return refuse(id, errc::unknownDevice, "no such device is paired");
  r->logf("device %s removed by %s", target, label());
  after next = answer(id);
  r->disconnect([&](const std::string& dev) { return dev == target; });
  return next;
}

after srvConn::admits(int64_t id, const OJson&) {
  auto [list, err] = r->st->loadAdmits();
  if (err) {
    r->logf("admits.json: %v", err);
    return refuse(id, errc::failed, "the relay could not read its admission keys");
  }
  Json out = Json::array();
  for (const auto& a : list) {
    Json e{{"id", a.ID}, {"added_at", a.AddedAt}, {"by", a.By}};
    if (!a.Owner.empty()) e["owner"] = a.Owner;
    out.push_back(std::move(e));
  }
  return answer(id, Json{{"admits", out}});
}

after srvConn::addAdmit(int64_t id, const OJson& req) {
  members m;
  std::string keyText = m.get(req, "key"), ownerText = m.get(req, "owner"),
              replaces = m.get(req, "replaces");
  auto [key, kerr] = base::DecodeBase64RawURL(keyText);
  if (kerr || !channel::ValidPoint(key))
    return refuse(id, errc::badRequest, "key: an uncompressed P-256 point, base64url");
  std::string owner;
  if (!ownerText.empty()) {
    auto [o, oerr] = base::DecodeBase64RawURL(ownerText);
    if (oerr || !channel::ValidPoint(o))
      return refuse(id, errc::badRequest, "owner: an uncompressed P-256 point, base64url");
    owner = o;
  }
  auto [admitID, err] = r->st->addAdmit(key, owner, replaces, currentDeviceID(), r->now());
  if (err) {
    if (err.Is(errTooManyAdmits))
      return refuse(id, errc::tooMany, "the relay holds 8 admission keys already");
    r->logf("admits.json: %v", err);
    return refuse(id, errc::failed, "the relay could not save its admission keys");
  }
  r->logf("admission key %s added by %s", admitID, label());
  return answer(id, Json{{"admit", admitID}});
}

after srvConn::removeAdmit(int64_t id, const OJson& req) {
  members m;
  std::string admit = m.get(req, "admit");
  auto [removed, err] = r->st->removeAdmit(admit);
  if (err) {
    r->logf("admits.json: %v", err);
    return refuse(id, errc::failed, "the relay could not save its admission keys");
  }
  if (!removed) return refuse(id, errc::unknownAdmit, "no such admission key is listed");
  r->logf("admission key %s removed by %s", admit, label());
  return answer(id);
}

}  // namespace vantoric
