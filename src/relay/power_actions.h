// power_actions.h: the power actions a phone asks for: reboot and shutdown over SSH, ATX
// presses on a PiKVM, ATX and DC commands to a JetKVM over MQTT. Plain functions over the
// watcher, the KVM reader and the broker; the request handler only decodes and answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "relay/codes/codes.h"
#include "relay/store/home.h"

namespace vantoric {

class watcher;
class kvmReader;
class kvmTarget;
struct mqttBroker;

// What an action gave. No code is success; status is the word that stopped a kvmHeld press;
// gone (SSH success only, hasGone) says the session ended without an exit status.
struct powerAnswer {
  std::optional<errc> code;
  std::string message;
  std::optional<errc> status;
  bool gone = false;
  bool hasGone = false;
};

// The components an action reaches. mqtt may be null (no broker: JetKVMs are not connected).
struct powerDeps {
  std::vector<machine> machines;  // a copy of the home
  watcher* w = nullptr;
  kvmReader* kv = nullptr;
  mqttBroker* mqtt = nullptr;
  base::LogFunc logf;
};

// The phone's ATX word on a PiKVM ("on", "off", "off_hard", "reset_hard"); empty for the
// other actions. An ATX action is one with a word.
std::string pikvmWord(const std::string& action);
// Whether action is one of the eight.
bool knownPowerAction(const std::string& action);

// The whole request: checks the action, finds the machine and routes it to the JetKVM, the
// PiKVM or SSH. label names the asker in log lines.
powerAnswer powerRequest(const powerDeps& d, const std::string& machineID,
                         const std::string& action, const std::string& label);
// An ATX press on the machine's PiKVM.
powerAnswer powerATX(const powerDeps& d, const std::string& action, const std::string& word,
                     const std::string& machineID, const std::string& label);
// An ATX or DC command to the machine's JetKVM over the broker.
powerAnswer powerJetKVM(const powerDeps& d, kvmTarget& t, const std::string& action,
                        const std::string& machineID, const std::string& label);
// The relay's power over SSH: reboot or shutdown of m on a connection of its own, signed in
// with the watcher's pins and keeping its verdicts; waits at most the watcher's cmdTimeout.
powerAnswer sshPower(watcher& w, const base::LogFunc& logf, const machine& m,
                     const std::string& action);
// The command for the machine's system.
std::string sshPowerCommand(const std::string& os, const std::string& action);

// The first three non-empty trimmed lines of out joined by spaces, cut to 300 code points.
std::string powerText(std::string_view out);

}  // namespace vantoric
