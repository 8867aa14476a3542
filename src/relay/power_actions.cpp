// power_actions.cpp: the power actions a phone asks for: reboot and shutdown over SSH, ATX presses
// on a PiKVM, ATX and DC commands to a JetKVM over MQTT.
#include "relay/power_actions.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "mqtt/broker.h"
#include "relay/kvm/reader.h"
#include "relay/kvm/mqtt_logins.h"
#include "base/capped.h"
#include "relay/codes/codes.h"
#include "relay/machines/watch.h"

namespace vantoric {

namespace {

// Bytes of command output kept in memory; powerText cuts what the phone sees further.
constexpr size_t outputMax = 4096;

// The status is left empty except where powerATX passes on the one from a held KVM.
powerAnswer refuse(errc code, std::string message, std::optional<errc> status = std::nullopt) {
  return {code, std::move(message), status};
}

// Must not be called with none: whatever is not refused reads as a host key mismatch.
std::string verdictMessage(sshVerdict v) {
  return v == sshVerdict::refused ? "the machine does not accept the relay's key"
                                  : "the machine's host key is not one of the pinned keys";
}

}  // namespace

// The empty answer doubles as a test: powerRequest takes a non-empty word as the sign of an ATX
// action, also when the machine turns out to have a JetKVM.
std::string pikvmWord(const std::string& action) {
  if (action == "atx-on") return "on";
  if (action == "atx-off") return "off";
  if (action == "atx-off-hard") return "off_hard";
  if (action == "atx-reset-hard") return "reset_hard";
  return "";
}

bool knownPowerAction(const std::string& action) {
  return action == "reboot" || action == "shutdown" || action == "dc-on" || action == "dc-off" ||
         !pikvmWord(action).empty();
}

// Makes one short line of a command's output: the first three lines that are not blank, trimmed
// and joined by spaces. "a\n\n b \nc\nd" gives "a b c".
std::string powerText(std::string_view out) {
  std::string joined;
  int kept = 0;
  size_t pos = 0;
  while (kept < 3 && pos <= out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line(base::Trim(
        out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
    // After the last line pos is set past the end, which stops the loop; a plain out.size() would
    // pass the test once more.
    pos = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
    if (line.empty()) continue;
    if (kept++ > 0) joined += ' ';
    joined += line;
  }
  // Cut at 300 code points: count lead bytes, never split a character.
  size_t points = 0;
  for (size_t i = 0; i < joined.size(); i++) {
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    // The cut falls where the 301st character begins. With two-byte characters that is index 600,
    // so 600 bytes stay; exactly 300 characters pass whole.
    if (points++ == 300) return joined.substr(0, i);
  }
  return joined;
}

std::string sshPowerCommand(const std::string& os, const std::string& action) {
  if (os == "windows") return action == "reboot" ? "shutdown /r /t 0" : "shutdown /s /t 0";
  std::string verb = action == "reboot" ? "reboot" : "poweroff";
  // Tries as the signed-in user first, then through sudo, where -n makes it fail at once instead
  // of waiting for a password nobody can type. Error output is merged in so that powerText has
  // something to show. If sudo succeeds, the exit status is 0 despite the first failure.
  return "sh -c 'systemctl " + verb + " 2>&1 || sudo -n systemctl " + verb + " 2>&1'";
}

// Chooses the route by action and KVM kind. Reboot and shutdown go over SSH even when the machine
// has a KVM; ATX actions go to whichever KVM is there; DC actions need a JetKVM, so on a PiKVM
// they are refused.
powerAnswer powerRequest(const powerDeps& d, const std::string& machineID,
                         const std::string& action, const std::string& label) {
  if (!knownPowerAction(action))
    return refuse(errc::badRequest,
                  "action is \"reboot\", \"shutdown\", \"atx-on\", \"atx-off\", \"atx-off-hard\", "
                  "\"atx-reset-hard\", \"dc-on\" or \"dc-off\"");
  auto m = std::find_if(d.machines.begin(), d.machines.end(),
                        [&](const machine& x) { return x.id == machineID; });
  if (m == d.machines.end()) return refuse(errc::unknownMachine, "no such machine in the home");
  std::string word = pikvmWord(action);
  bool dcAction = action == "dc-on" || action == "dc-off";
  if (!word.empty() || dcAction) {
    std::shared_ptr<kvmTarget> t = d.kv ? d.kv->find(machineID) : nullptr;
    if (t && t->cfg.kind == "jetkvm") return powerJetKVM(d, *t, action, machineID, label);
    if (dcAction) return refuse(errc::noKVM, "this machine has no JetKVM");
    return powerATX(d, action, word, machineID, label);
  }
  d.logf("%s of %s asked by %s", action, machineID, label);
  return sshPower(*d.w, d.logf, *m, action);
}

powerAnswer powerATX(const powerDeps& d, const std::string& action, const std::string& word,
                     const std::string& machineID, const std::string& label) {
  std::shared_ptr<kvmTarget> t = d.kv ? d.kv->find(machineID) : nullptr;
  // Refused before the log line, so an action is logged as asked only when there is a board to
  // press.
  if (!t || t->cfg.kind != "pikvm" || t->cfg.board != "atx")
    return refuse(errc::noKVM, "this machine has no PiKVM with an ATX board");
  d.logf("%s of %s asked by %s", action, machineID, label);
  pressResult r = t->press(word);
  if (!r.code) {
    d.logf("kvm of %s: %s pressed", machineID, action);
    return {};
  }
  d.logf("kvm of %s: %s not pressed, %s", machineID, action, codeText(r.code));
  // The KVM's own code and text go to the phone; the extra status goes along only when the KVM is
  // held, because it explains the hold.
  return refuse(*r.code, r.message, r.code == errc::kvmHeld ? r.status : std::nullopt);
}

powerAnswer powerJetKVM(const powerDeps& d, kvmTarget& t, const std::string& action,
                        const std::string& machineID, const std::string& label) {
  const jetCommand* cmd = jetCommandOf(action);
  d.logf("%s of %s asked by %s", action, machineID, label);
  auto notSent = [&](errc code, const std::string& message) {
    d.logf("kvm of %s: %s not sent, %s", machineID, action, codeText(code));
    return refuse(code, message);
  };
  // Tested before anything is sent, as a board of the other type cannot carry out the command.
  if (!cmd || t.cfg.board != cmd->board)
    return notSent(errc::kvmNotWired,
                   "this JetKVM's power board is not the one this action is for");
  // Only the two soft actions look at the LED; the hard ones go out whatever it shows. With the
  // LED lit, atx-on is refused as already done while atx-off goes on. An LED without a fresh
  // report refuses both, since the state is not known.
  if (action == "atx-on" || action == "atx-off") {
    mqttBroker::atxReading leds = d.mqtt ? d.mqtt->atx(machineID) : mqttBroker::atxReading{};
    if (!leds.ok)
      return notSent(errc::kvmNotConnected,
                     "the JetKVM has not reported its power LED in the last 45 seconds");
    if (leds.power == (action == "atx-on"))
      return notSent(errc::kvmAlready, "the power LED already says so");
  }
  base::Error err = d.mqtt ? d.mqtt->command(machineID, cmd->topic, cmd->payload)
                           : errJetKVMNotConnected;
  if (err.Is(errJetKVMNotConnected))
    return notSent(errc::kvmNotConnected,
                   "the JetKVM is not connected to the relay's MQTT, or has not subscribed to "
                   "this command");
  // Comes after the not-connected check, where nothing was sent, but before the check for other
  // errors: a command without an acknowledgement may still have worked, so the readings are wanted
  // then too. kv is set here because t was found through it.
  if (cmd->board == "dc") d.kv->startFast(t.shared_from_this());
  if (err)
    return notSent(errc::kvmNoAnswer,
                   "the JetKVM did not acknowledge; the command may or may not have gone");
  d.logf("kvm of %s: %s sent", machineID, action);
  return {};
}

powerAnswer sshPower(watcher& w, const base::LogFunc& logf, const machine& m,
                     const std::string& action) {
  if (m.user.empty())
    return refuse(errc::noUser, "the relay has no user to sign in as on this machine");
  std::shared_ptr<target> t = w.find(m.id);
  if (!t) return refuse(errc::unknownMachine, "no such machine in the home");
  if (t->pins.empty()) return refuse(errc::noPin, "the relay has no host key for this machine");
  // A verdict already standing ends the action before any connection is made.
  if (sshVerdict v = t->getVerdict(); v != sshVerdict::none)
    return refuse(*verdictCode(v), verdictMessage(v));
  connectResult cr = w.connect(t->pins, m);
  if (cr.verdict != sshVerdict::none) {
    // Stored on the shared target, so the next power action stops at the check above instead of
    // connecting again.
    t->setVerdict(cr.verdict);
    logf("machine %s: ssh %s", m.id, codeText(verdictCode(cr.verdict)));
    return refuse(*verdictCode(cr.verdict), verdictMessage(cr.verdict));
  }
  if (cr.err) return refuse(errc::unreachable, oneLine(cr.err.Text()));
  // Our own connection, never the watcher's; dropped (and closed) on every way out.
  std::shared_ptr<sshClient> c = std::move(cr.client);
  lockedBuf out(outputMax);
  execResult r = sshExec(
      *c, sshPowerCommand(m.os, action), [&](const char* p, size_t n) { out.write(p, n); },
      w.cmdTimeout);
  c->shutdown();
  if (r.startErr) return refuse(errc::failed, oneLine(r.startErr.Text()));
  if (r.timedOut) return refuse(errc::failed, "the command did not finish in time");
  // Only a positive status is the command's own failure. A missing exit status passes on to the
  // success below, since a machine that goes down can cut the session before reporting.
  if (r.status > 0) {
    std::string text = powerText(out.bytes());
    if (text.empty()) text = "the command exited with status " + std::to_string(r.status);
    return refuse(errc::failed, text);
  }
  powerAnswer ok;
  ok.hasGone = true;
  // 0 means that the command returned normally and gives false; a negative status gives true.
  ok.gone = r.status != 0;  // the session ended without an exit status: the machine went
  return ok;
}

}  // namespace vantoric
