// codes.h: every word the relay puts on the wire as a code, each defined once, here: the error
// codes of its replies, and the status words and verdicts that stand beside them (a held press's
// status, the state message's ssh, kvm and picture words). Components hold these values; the
// server turns them into text only where a reply or the state message is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantoric {

enum class errc {
  // Refusals of the server's own requests.
  badRequest,      // bad-request: not a request, an unknown type, or a member that does not fit
  notPaired,       // not-paired: the device is not (or no longer) paired with the relay
  notAllowed,      // not-allowed: the device lacks the right for this request
  busy,            // busy: too many requests running, a scan under way, or a JetKVM in use
  failed,          // failed: the relay could not do it (a file, a device, a KVM, a command)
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
  // Wake and scan.
  noMAC,         // no-mac: the machine has no usable MAC address
  self,          // self: the MAC is one of the relay's own
  notSupported,  // not-supported: the relay's (or the machine's) system cannot do this
  // SSH to a machine: the watcher's words and the power actions' refusals.
  noUser,          // no-user: the machine has no user to sign in as
  noPin,           // no-pin: no host key is pinned for the machine
  hostKeyChanged,  // host-key-changed: the machine's host key is not a pinned one
  refused,         // refused: the machine or the KVM does not accept the relay's key or login
  unreachable,     // unreachable: connecting to the machine failed
  ok,              // ok: signed in and read; a KVM read; a picture may be tried
  // Phone keys on a machine.
  waiting,      // waiting: a change is due but the machine is not signed in this round
  notWritable,  // not-writable: the machine's authorized keys cannot be written
  // A KVM's press or command.
  kvmAlready,       // kvm-already: the power LED already shows the wanted state
  kvmBusy,          // kvm-busy: the KVM is doing another ATX operation
  kvmHeld,          // kvm-held: the KVM is not in a state to press
  kvmNoAnswer,      // kvm-no-answer: no answer; the press or command may have gone
  kvmNotConnected,  // kvm-not-connected: the JetKVM is not on the relay's MQTT
  kvmNotWired,      // kvm-not-wired: the board is not the one the action is for
  // A KVM's status words and holds.
  reading,         // reading: a new or lifted KVM, not read yet
  notAnswering,    // not-answering: the last exchange got no answer
  unexpected,      // unexpected: the last answer was not the one expected
  twoFactor,       // two-factor: a PiKVM with two-factor sign-in; not signed in to
  noLogin,         // no-login: no login, or the sealed login does not open
  httpNotAllowed,  // http-not-allowed: a plain http origin without the http flag
  certUnknown,     // cert-unknown: an untrusted certificate and no pin
  certChanged,     // cert-changed: an untrusted certificate that is not the pinned one
  badCharacters,   // bad-characters: the PiKVM answered the sign-in with 400
  // A JetKVM's verdicts and picture words.
  signedOut,  // signed-out: the JetKVM refused the stored token
  lockedOut,  // locked-out: the JetKVM has locked the relay's address out for a while
  noFFmpeg,   // no-ffmpeg: ffmpeg is not found, so no pictures
  needsMQTT,  // needs-mqtt: the JetKVM is not connected to the relay's MQTT
};

// The code's text on the wire.
std::string_view codeText(errc c);
// The text of a code that may be absent: empty when it is.
std::string_view codeText(const std::optional<errc>& c);

// A refusal an operation of the relay gives: the code the phone gets and its message.
struct refusal {
  refusal(errc c, std::string msg) : code(c), message(std::move(msg)) {}
  errc code;
  std::string message;
};

}  // namespace vantoric
