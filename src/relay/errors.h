// errors.h: the error codes the server answers requests with, each defined once, here. A code
// that a component decides (wake's, scan's, power's, the console's) passes through as it is.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vantoric {

enum class errc {
  badRequest,      // bad-request: not a request, an unknown type, or a member that does not fit
  notPaired,       // not-paired: the device is not (or no longer) paired with the relay
  notAllowed,      // not-allowed: the device lacks the right for this request
  busy,            // busy: too many requests running, or a scan under way
  failed,          // failed: the relay could not read or save what the request needs
  badHome,         // bad-home: set-home's home does not validate
  unknownMachine,  // unknown-machine: no such machine in the home
  noKVM,           // no-kvm: the machine has no KVM (or no JetKVM)
  noPicture,       // no-picture: the KVM has given no picture yet
  mqttOff,         // mqtt-off: the relay does not listen for MQTT
  noPairing,       // no-pairing: no pairing code is open
  wrongCode,       // wrong-code: the pairing proof does not match the open code
  unknownAdmit,    // unknown-admit: no such admission key, or a removed device joining
  badProof,        // bad-proof: a join's signature does not verify
  unknownDevice,   // unknown-device: no such device is paired
  tooMany,         // too-many: the relay holds as many admission keys as it may
};

// The code's text on the wire.
std::string_view codeText(errc c);

// A refusal an operation of the relay gives: the code the phone gets and its message.
struct refusal {
  refusal(errc c, std::string msg) : code(codeText(c)), message(std::move(msg)) {}
  // A code a component decided (wake's, scan's), passed on as it is.
  static refusal passed(std::string c, std::string msg) {
    refusal r(errc::failed, std::move(msg));
    r.code = std::move(c);
    return r;
  }
  std::string code;
  std::string message;
};

}  // namespace vantoric
