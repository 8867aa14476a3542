// code.cpp: the pairing code and the proofs with which a phone earns a place on the relay, each
// bound to the session's transcript hash th2 so it cannot be replayed elsewhere.
#include "channel/code.h"

#include "base/encoding.h"
#include "channel/crypto.h"

namespace vantoric::channel {

base::Result<std::string> NewCode() {
  auto [b, err] = RandomBytes(10);
  if (err) return {{}, err};
  // 32 letters: the low five bits of each byte pick one without bias.
  std::string code;
  for (char c : b) code += CodeAlphabet[uint8_t(c) & 31];
  return {code, {}};
}

std::string codeMAC(std::string_view label, std::string_view code, std::string_view data) {
  return base::Base64RawURL(HMACSHA256(code, std::string(label) + std::string(data)));
}

bool CheckProof(std::string_view code, std::string_view th2, std::string_view proof) {
  return ConstantTimeEqual(codeMAC(PairLabel, code, th2), proof);
}

namespace {

bool checkSignature(std::string_view key, std::string_view msg, std::string_view text) {
  auto [sig, err] = base::DecodeBase64RawURL(text);
  return !err && VerifyP256(key, msg, sig);
}

}  // namespace

bool CheckJoin(std::string_view key, std::string_view th2, std::string_view sig) {
  return checkSignature(key, std::string(JoinLabel) + std::string(th2), sig);
}

bool CheckWriter(std::string_view owner, std::string_view admissionID, std::string_view deviceKey,
                 std::string_view cert) {
  return checkSignature(
      owner, std::string(WriterLabel) + std::string(admissionID) + std::string(deviceKey), cert);
}

bool ValidPoint(std::string_view b) { return IsP256Point(b); }

}  // namespace vantoric::channel
