// codes.cpp: the wire text of each code.
#include "relay/codes/codes.h"

#include <array>

namespace vantoric {

namespace {

struct entry {
  errc code;
  std::string_view text;
};

// In errc's order, checked below.
constexpr std::array codeTexts = {
    entry{errc::badRequest, "bad-request"},
    entry{errc::notPaired, "not-paired"},
    entry{errc::notAllowed, "not-allowed"},
    entry{errc::busy, "busy"},
    entry{errc::failed, "failed"},
    entry{errc::badHome, "bad-home"},
    entry{errc::unknownMachine, "unknown-machine"},
    entry{errc::noKVM, "no-kvm"},
    entry{errc::noPicture, "no-picture"},
    entry{errc::mqttOff, "mqtt-off"},
    entry{errc::noPairing, "no-pairing"},
    entry{errc::wrongCode, "wrong-code"},
    entry{errc::unknownAdmit, "unknown-admit"},
    entry{errc::badProof, "bad-proof"},
    entry{errc::unknownDevice, "unknown-device"},
    entry{errc::tooMany, "too-many"},
    entry{errc::noMAC, "no-mac"},
    entry{errc::self, "self"},
    entry{errc::notSupported, "not-supported"},
    entry{errc::noUser, "no-user"},
    entry{errc::noPin, "no-pin"},
    entry{errc::hostKeyChanged, "host-key-changed"},
    entry{errc::refused, "refused"},
    entry{errc::unreachable, "unreachable"},
    entry{errc::ok, "ok"},
    entry{errc::waiting, "waiting"},
    entry{errc::notWritable, "not-writable"},
    entry{errc::kvmAlready, "kvm-already"},
    entry{errc::kvmBusy, "kvm-busy"},
    entry{errc::kvmHeld, "kvm-held"},
    entry{errc::kvmNoAnswer, "kvm-no-answer"},
    entry{errc::kvmNotConnected, "kvm-not-connected"},
    entry{errc::kvmNotWired, "kvm-not-wired"},
    entry{errc::reading, "reading"},
    entry{errc::notAnswering, "not-answering"},
    entry{errc::unexpected, "unexpected"},
    entry{errc::twoFactor, "two-factor"},
    entry{errc::noLogin, "no-login"},
    entry{errc::httpNotAllowed, "http-not-allowed"},
    entry{errc::certUnknown, "cert-unknown"},
    entry{errc::certChanged, "cert-changed"},
    entry{errc::badCharacters, "bad-characters"},
    entry{errc::signedOut, "signed-out"},
    entry{errc::lockedOut, "locked-out"},
    entry{errc::noFFmpeg, "no-ffmpeg"},
    entry{errc::needsMQTT, "needs-mqtt"},
};

// Every code has its entry in its place, and every text is a lower-case word or words joined by
// hyphens, told apart from every other: a phone tells codes by their text alone.
constexpr bool wellFormed() {
  for (size_t i = 0; i < codeTexts.size(); i++) {
    if (size_t(codeTexts[i].code) != i) return false;
    std::string_view t = codeTexts[i].text;
    if (t.empty() || t.front() == '-' || t.back() == '-') return false;
    for (size_t j = 0; j < t.size(); j++) {
      char ch = t[j];
      if (!((ch >= 'a' && ch <= 'z') || (ch == '-' && t[j - 1] != '-'))) return false;
    }
    for (size_t j = 0; j < i; j++)
      if (codeTexts[j].text == t) return false;
  }
  return true;
}
static_assert(codeTexts.size() == size_t(errc::needsMQTT) + 1, "a code without its text");
static_assert(wellFormed(), "codes out of order, malformed or texts twice");

}  // namespace

std::string_view codeText(errc c) { return codeTexts[size_t(c)].text; }

std::string_view codeText(const std::optional<errc>& c) { return c ? codeText(*c) : ""; }

}  // namespace vantoric
