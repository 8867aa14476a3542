// seal.h: opening KVM logins that phones sealed to the relay's seal key, bound to the machine,
// the KVM's origin and its user.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "channel/crypto.h"

namespace vantoric::channel {

extern const base::Error ErrLoginOpen;  // "the sealed login does not open"

inline constexpr std::string_view SealLabel = "vantoric relay 1 seal";

// From Z = ECDH(e, S), the sealer's ephemeral point E and the seal point S: the AES-256-GCM key
// K = HKDF-SHA256(Z, salt SHA-256(E ‖ S), info SealLabel, 32 bytes), and the additional data
// SealLabel, 0, machine, 0, origin, 0, user.
struct SealKeys {
  std::string key, ad;
};
base::Result<SealKeys> sealKeys(std::string_view z, std::string_view e, std::string_view s,
                                std::string_view machine, std::string_view origin,
                                std::string_view user);

// The login sealed in text (unpadded base64url of 1 ‖ E ‖ ciphertext and tag) for this machine,
// origin and user. Every failure is ErrLoginOpen.
base::Result<std::string> OpenLogin(const PrivateKey& sealKey, std::string_view machine,
                                    std::string_view origin, std::string_view user,
                                    std::string_view text);

}  // namespace vantoric::channel
