// relay_records_command.cpp: relay key, relay devices and relay remove, printing what the
// store holds and changes.
#include "cli/relay_records_command.h"

#include "base/encoding.h"
#include "base/format.h"
#include "channel/identity.h"
#include "cli/system.h"
#include "relay/machines/phonekeys.h"

namespace vantoric {

using base::Error;
using base::Errorf;

namespace {

// What people see of an admission key's owner: the channel id of its key.
std::string ownerFingerprint(const std::string& owner) {
  auto [pub, err] = base::DecodeBase64RawURL(owner);
  if (err) return "invalid";
  return channel::ID(pub);
}

}  // namespace

Error cmdRelayKey(relayStore& st, const base::WriteFunc& out) {
  auto [keys, err] = st.prepare();
  if (err) return err;
  out(base::Sprintf("%s\n\nRelay fingerprint: %s\n", keys.sshLine, keys.id.Fingerprint()));
  return {};
}

Error cmdRelayDevices(relayStore& st, const base::WriteFunc& out) {
  auto [devs, err] = st.loadDevices();
  if (err) return err;
  auto [admits, aerr] = st.loadAdmits();
  if (aerr) return aerr;
  std::string text;
  if (devs.empty()) text += "no devices are paired\n";
  for (const auto& d : devs) {
    text += base::Sprintf("%s  %s  paired %s", d.ID, d.Name, localMinuteText(d.PairedAt));
    if (!d.Admit.empty()) {
      text += base::Sprintf("  joined with admission key %s", d.Admit);
      if (!d.Sync.empty()) text += base::Sprintf("  sync %s", d.Sync);
    }
    text += d.right() == "use" ? "  uses" : "  manages";
    if (std::string fp = sshFingerprint(d.SSHKey); !fp.empty())
      text += base::Sprintf("  SSH key %s", fp);
    text += "\n";
  }
  if (!admits.empty()) {
    text += "\nAdmission keys (devices of a sync join with them):\n";
    for (const auto& a : admits) {
      text += base::Sprintf("%s  added %s  by %s", a.ID, localMinuteText(a.AddedAt),
                            a.By.empty() ? "unknown" : a.By);
      if (!a.Owner.empty()) text += base::Sprintf("  owner %s", ownerFingerprint(a.Owner));
      text += "\n";
    }
  }
  out(text);
  return {};
}

Error cmdRelayRemove(relayStore& st, const std::string& id, const base::WriteFunc& out) {
  auto [removed, err] = st.removeDevice(id);
  if (err) return err;
  if (removed) {
    out(base::Sprintf("Removed %s. It is disconnected within a round and has to pair again.\n",
                      id));
    return {};
  }
  auto [gone, aerr] = st.removeAdmit(id);
  if (aerr) return aerr;
  if (gone) {
    out(
        base::Sprintf("Removed admission key %s. It admits no more devices; the devices that "
                      "joined with it stay, and each is removed by its own id.\n",
                      id));
    return {};
  }
  return Errorf("no device or admission key %q is listed", id);
}

}  // namespace vantoric
