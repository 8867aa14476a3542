// code.h: the pairing code and the proofs with which a phone earns a place on the relay,
// each bound to the session's transcript hash th2 so it cannot be replayed elsewhere.
// The checks answer only yes or no.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantoric::channel {

// The alphabet of pairing codes: digits, then capitals without I, L, O and U.
inline constexpr std::string_view CodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view PairLabel = "vantoric relay 1 pair";      // phone's proof
inline constexpr std::string_view PairedLabel = "vantoric relay 1 paired";  // relay's answer
inline constexpr std::string_view JoinLabel = "vantoric relay 1 join";
inline constexpr std::string_view WriterLabel = "vantoric relay 1 writer";

// A fresh 10-character pairing code from the system's secure random source.
base::Result<std::string> NewCode();

// Unpadded base64url of HMAC-SHA256 keyed with the code's bytes over label ‖ data.
std::string codeMAC(std::string_view label, std::string_view code, std::string_view data);

// The relay's proof that it knew the code, sent in its answer to a successful pairing.
inline std::string AnswerProof(std::string_view code, std::string_view th2) {
  return codeMAC(PairedLabel, code, th2);
}

// True when proof is the phone's code proof for code (used exactly as stored) and th2.
// Compares in constant time.
bool CheckProof(std::string_view code, std::string_view th2, std::string_view proof);
// True when sig (unpadded base64url of r ‖ s) is key's signature over the join label ‖ th2.
bool CheckJoin(std::string_view key, std::string_view th2, std::string_view sig);
// True when cert (unpadded base64url of r ‖ s) is owner's signature over the writer label ‖
// admissionID ‖ deviceKey: the owner lets that one device manage under that admission key.
bool CheckWriter(std::string_view owner, std::string_view admissionID, std::string_view deviceKey,
                 std::string_view cert);
// True for exactly 65 bytes forming an uncompressed point on P-256.
bool ValidPoint(std::string_view b);

}  // namespace vantoric::channel
