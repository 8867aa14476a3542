// ops_machines.cpp: the relay's operations on single machines and their KVMs: waking one, the
// neighbour scan, a JetKVM's MQTT login, pictures, power actions and the console.
#include <algorithm>
#include <mutex>

#include "base/capped.h"
#include "base/format.h"
#include "relay/kvm/mqtt_logins.h"
#include "relay/machines/power.h"
#include "relay/machines/scan.h"
#include "relay/server.h"

namespace vantoric {

namespace {

// The pointer leads into h and is good only as long as h lives. Callers keep their copy of the
// home in a local variable, or, as latestPicture does, test the pointer within the expression that
// made the copy.
const machine* machineIn(const homeFile& h, const std::string& machineID) {
  auto m = std::find_if(h.machines.begin(), h.machines.end(),
                        [&](const machine& x) { return x.id == machineID; });
  return m == h.machines.end() ? nullptr : &*m;
}

refusal notInHome() { return refusal{errc::unknownMachine, "no such machine in the home"}; }

}  // namespace

outcome<wakeResult> relay::wakeMachine(const std::string& machineID, const std::string& by) {
  std::vector<ifaceInfo> ifs;
  if (ifaces) {
    auto [list, err] = ifaces();
    // A failed listing leaves ifs empty and the wake goes on; wakeTarget then cannot tell that the
    // machine is this computer.
    if (!err) ifs = std::move(list);
  }
  auto [mac, err] = wakeTarget(homeCopy().machines, machineID, ifs);
  if (err) {
    const wakeRefused* why = err.As<wakeRefused>();
    return {{}, refusal{why->code, why->message}};
  }
  // No context: the pauses are short and the task must finish to answer.
  wakeResult res =
      sendWake(ifs, mac, wakeSend, [this](base::Duration d) { sleep(std::stop_token(), d); });
  // One packet sent is enough for success; targets that failed are reported inside the result.
  if (res.sent.empty())
    return {{}, refusal{errc::failed, "no packet went out: " + oneLine(res.lastErr.Text())}};
  logf("wake %s for %s: %d targets", machineID, by, res.sent.size());
  return {std::move(res), {}};
}

outcome<base::OJson> relay::scanNeighbours(const std::string& by) {
  // Tried, never waited for: a phone asking twice gets an answer at once, not a queue.
  std::unique_lock lk(scanMu, std::try_to_lock);
  if (!lk.owns_lock()) return {{}, refusal{errc::busy, "a scan is running"}};
  auto res = scanHosts(scanLimit);
  // Released as soon as the scan ends, so the next request need not wait for this answer to be put
  // together.
  lk.unlock();
  scanReply rep = scanAnswer(res, now());
  if (rep.code) {
    // Only a real failure is logged; the other refusals go to the phone alone.
    if (rep.code == errc::failed) logf("scan for %s: %v", by, res.err);
    return {{}, refusal{*rep.code, rep.message}};
  }
  logf("scan for %s: %d hosts", by, res.value.hosts.size());
  return {std::move(rep.members), {}};
}

outcome<mqttAccess> relay::jetkvmLogin(const std::string& machineID, const std::string& by) {
  homeFile h = homeCopy();
  const machine* m = machineIn(h, machineID);
  if (!m) return {{}, notInHome()};
  if (!isJetKVM(*m)) return {{}, refusal{errc::noKVM, "this machine has no JetKVM"}};
  // The port, or 0 when the broker is not listening. It is checked before the login, which is of
  // no use without a port.
  int mport = mqtt->listening();
  if (!mport) return {{}, refusal{errc::mqttOff, "the relay is not listening for MQTT"}};
  auto login = mqtt->loginOf(machineID);
  if (!login) return {{}, refusal{errc::failed, "the relay has no MQTT login for this machine"}};
  // Names the machine and the asker but keeps the login itself out of the log.
  logf("mqtt login of %s asked by %s", machineID, by);
  std::vector<ifaceInfo> ifs;
  if (auto [list, ierr] = ifaces(); !ierr) ifs = std::move(list);
  return {mqttAccess{login->user, login->password, mport, mqttAddresses(ifs, host)}, {}};
}

// Tells three cases apart, from the outside in: the machine is unknown, it has no KVM, or its KVM
// has no picture yet.
outcome<kvmReader::picture> relay::latestPicture(const std::string& machineID) {
  if (!machineIn(homeCopy(), machineID)) return {{}, notInHome()};
  if (!kv->find(machineID)) return {{}, refusal{errc::noKVM, "this machine has no KVM"}};
  auto pic = kv->latest(machineID);
  if (!pic) return {{}, refusal{errc::noPicture, "the KVM has given no picture yet"}};
  return {std::move(*pic), {}};
}

powerAnswer relay::powerAction(const std::string& machineID, const std::string& action,
                               const std::string& by) {
  // The parts are lent as plain pointers for the length of this call. Any of them may be null
  // where the relay runs without that part, so powerRequest tests kv and mqtt before use.
  powerDeps d{homeCopy().machines, w.get(), kv.get(), mqtt.get(), logf};
  return powerRequest(d, machineID, action, by);
}

std::optional<refusal> relay::watchPictures(const std::string& machineID) {
  homeFile h = homeCopy();
  const machine* m = machineIn(h, machineID);
  if (!m) return notInHome();
  if (!m->kvm) return refusal{errc::noKVM, "this machine has no KVM"};
  // Other kinds of KVM need nothing done here and get the same success.
  if (m->kvm->kind == "jetkvm" && jp) jp->watch(machineID);
  return {};
}

outcome<jetPics::consoleResult> relay::console(const std::string& machineID,
                                               const std::string& by) {
  homeFile h = homeCopy();
  const machine* m = machineIn(h, machineID);
  if (!m) return {{}, notInHome()};
  if (!m->kvm || m->kvm->kind != "jetkvm" || !jp)
    return {{}, refusal{errc::noKVM, "this machine has no JetKVM"}};
  logf("console of %s asked by %s", machineID, by);
  jetPics::consoleResult c = jp->console(machineID);
  // A console that could not be given still returns as a result without a refusal; the caller must
  // look at fail inside it.
  if (c.fail) logf("jetkvm of %s: console not given, %s", machineID, codeText(c.fail->code));
  return {std::move(c), {}};
}

}  // namespace vantoric
