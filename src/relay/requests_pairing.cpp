// requests_pairing.cpp: the pairing, joining and device management requests.
#include <vector>

#include "base/encoding.h"
#include "channel/code.h"
#include "relay/machines/phonekeys.h"
#include "relay/server.h"

namespace vantoric {

using base::Json;
using base::OJson;

namespace {

// The text members of a request. ok is false when a member is present with another type.
struct members {
  // Never set back to true, so a single check after several get calls covers them all.
  bool ok = true;
  // Absent and null both read as "" and leave ok alone. With {"name": 5} the result is also "",
  // but ok turns false.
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

}  // namespace

// Splits three ways: a known device with a text proof goes to pairAgain, a known one without it to
// knownAgain, and only an unknown phone tries the code here.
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
  joined j = r->pairWithCode(*this, proof, name, account, sync);
  if (j.no) return refuseAndClose(id, *j.no);
  // The device ID is read only after pairWithCode has succeeded, as the phone was not a known
  // device before.
  Json body = r->pairedBody(currentDeviceID());
  // Derived from the pairing code and this session's TH2, which ties the answer to this
  // connection.
  body["proof"] = channel::AnswerProof(j.code, sess->TH2());
  return answer(id, body);
}

// For a device already known that sends a proof. An empty result from the relay means the proof
// leads to no pairing, and the request is then handled as if it had none.
after srvConn::pairAgain(int64_t id, const OJson& req) {
  members m;
  std::string proof = m.get(req, "proof"), account = m.get(req, "account"),
              sync = m.get(req, "sync");
  std::optional<joined> j = r->pairAgain(*this, proof, account, sync);
  if (!j) return knownAgain(id, req);
  // Unlike a stranger's failed pair, a refusal here closes the connection only when the relay asks
  // for it.
  if (j->no) return j->close ? refuseAndClose(id, *j->no) : refuse(id, *j->no);
  Json body = r->pairedBody(currentDeviceID());
  body["proof"] = channel::AnswerProof(j->code, sess->TH2());
  return answer(id, body);
}

// Updates the account and sync of a known device and repeats the paired body. No code takes part,
// so the answer has no "proof".
after srvConn::knownAgain(int64_t id, const OJson& req) {
  members m;
  std::string account = m.get(req, "account"), sync = m.get(req, "sync");
  if (auto no = r->setAccount(currentDeviceID(), account, sync)) return refuse(id, *no);
  return answer(id, r->pairedBody(currentDeviceID()));
}

after srvConn::join(int64_t id, const OJson& req) {
  // Settles how a bad request ends: a known device keeps its connection, a stranger loses it.
  bool wasKnown = isKnown();
  members m;
  joinAsk ask;
  ask.admit = m.get(req, "admit");
  ask.sig = m.get(req, "sig");
  ask.name = m.get(req, "name");
  ask.account = m.get(req, "account");
  ask.sync = m.get(req, "sync");
  ask.cert = m.get(req, "cert");
  ask.role = m.get(req, "role");
  if (!m.ok) {
    after next =
        refuse(id, errc::badRequest, "join needs an admission key, a signature and a name");
    // The refusal has already been sent at this point; for a stranger its result is dropped and
    // replaced by close.
    return wasKnown ? next : after::close;
  }
  // A join cannot ask for more than the use right: "" and "use" pass, while a role such as
  // "manage" is refused before the relay sees the request.
  if (!ask.role.empty() && ask.role != "use") {
    after next = refuse(id, errc::badRequest, "role: use, or none");
    return wasKnown ? next : after::close;
  }
  // A known device goes through rejoin and stays connected even when refused; joinWithAdmit is for
  // strangers, and its refusal closes.
  if (wasKnown) {
    if (auto no = r->rejoin(*this, ask)) return refuse(id, *no);
    return answer(id, r->pairedBody(currentDeviceID()));
  }
  joined j = r->joinWithAdmit(*this, ask);
  if (j.no) return refuseAndClose(id, *j.no);
  return answer(id, r->pairedBody(currentDeviceID()));
}

// The key is always stored for the asking device, as the request has no member to name another. An
// empty line is passed on too, since only a missing or non-text one is refused here.
after srvConn::sshKey(int64_t id, const OJson& req) {
  const OJson* line = base::Field(req, "line");
  if (!line || !line->is_string()) return refuse(id, errc::badRequest, "ssh-key needs a line");
  if (auto no = r->setSSHKey(currentDeviceID(), line->get<std::string>(), label()))
    return refuse(id, *no);
  return answer(id);
}

after srvConn::devices(int64_t id, const OJson&) {
  auto [l, no] = r->listDevices();
  if (no) return refuse(id, *no);
  std::string me = currentDeviceID();
  Json list = Json::array();
  for (const auto& d : l.devices) {
    Json e{{"id", d.ID},
           {"name", d.Name},
           {"paired_at", d.PairedAt},
           {"connected", l.connected.count(d.ID) > 0},
           {"role", d.right()}};
    // This and the members below appear only when they apply, so a phone must read a missing one
    // as not set.
    if (d.ID == me) e["this"] = true;
    if (!d.Admit.empty()) e["admit"] = d.Admit;
    if (!d.Sync.empty()) e["sync"] = d.Sync;
    // The phone gets the key's fingerprint, not the key line. A line that yields no fingerprint is
    // left out as if no key were set.
    if (!d.SSHKey.empty())
      if (std::string fp = sshFingerprint(d.SSHKey); !fp.empty()) e["ssh_key"] = fp;
    list.push_back(std::move(e));
  }
  return answer(id, Json{{"devices", list}});
}

after srvConn::removeDevice(int64_t id, const OJson& req) {
  members m;
  std::string target = m.get(req, "device");
  // A refusal returns before closeDevice, so a removal that failed cuts no connection.
  if (auto no = r->removeDevice(target, label())) return refuse(id, *no);
  // Its connections close after the answer, so that a device removing itself gets it.
  after next = answer(id);
  r->closeDevice(target);
  return next;
}

after srvConn::admits(int64_t id, const OJson&) {
  auto [list, no] = r->listAdmits();
  if (no) return refuse(id, *no);
  Json out = Json::array();
  for (const auto& a : list) {
    Json e{{"id", a.ID}, {"added_at", a.AddedAt}, {"by", a.By}};
    if (!a.Owner.empty()) e["owner"] = a.Owner;
    out.push_back(std::move(e));
  }
  return answer(id, Json{{"admits", out}});
}

// Both keys are decoded and checked here, so addAdmit on the relay receives raw bytes, never the
// base64 text.
after srvConn::addAdmit(int64_t id, const OJson& req) {
  members m;
  std::string keyText = m.get(req, "key"), ownerText = m.get(req, "owner"),
              replaces = m.get(req, "replaces");
  auto [key, kerr] = base::DecodeBase64RawURL(keyText);
  // The decode error is tested first, so ValidPoint sees only decoded bytes. An uncompressed P-256
  // point has 65 bytes (1 + 32 + 32), which makes 87 base64url characters without padding.
  if (kerr || !channel::ValidPoint(key))
    return refuse(id, errc::badRequest, "key: an uncompressed P-256 point, base64url");
  std::string owner;
  // The owner is optional: when missing it stays empty, and admits later leaves it out of its
  // list. One that is given must pass the same check as the key.
  if (!ownerText.empty()) {
    auto [o, oerr] = base::DecodeBase64RawURL(ownerText);
    if (oerr || !channel::ValidPoint(o))
      return refuse(id, errc::badRequest, "owner: an uncompressed P-256 point, base64url");
    owner = o;
  }
  auto [admitID, no] = r->addAdmit(key, owner, replaces, currentDeviceID(), label());
  if (no) return refuse(id, *no);
  return answer(id, Json{{"admit", admitID}});
}

after srvConn::removeAdmit(int64_t id, const OJson& req) {
  members m;
  std::string admit = m.get(req, "admit");
  if (auto no = r->removeAdmit(admit, label())) return refuse(id, *no);
  return answer(id);
}

}  // namespace vantoric
