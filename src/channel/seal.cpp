// seal.cpp: opening KVM logins that phones sealed to the relay's seal key, bound to the machine,
// the KVM's origin and its user.
#include "channel/seal.h"

#include "base/encoding.h"

namespace vantoric::channel {

using base::Error;
using base::Result;

const Error ErrLoginOpen = Error::New("the sealed login does not open");

Result<SealKeys> sealKeys(std::string_view z, std::string_view e, std::string_view s,
                          std::string_view machine, std::string_view origin,
                          std::string_view user) {
  auto [k, err] = HKDFSHA256(z, SHA256(std::string(e) + std::string(s)), SealLabel, 32);
  if (err) return {{}, err};
  std::string ad(SealLabel);
  for (std::string_view part : {machine, origin, user}) {
    // The zero byte marks where a part begins: "ab", "c" and "a", "bc" give different data.
    ad += '\0';
    ad += part;
  }
  return {{std::move(k), std::move(ad)}, {}};
}

// Sealed login bytes:
//   byte 0       version 1
//   bytes 1..65  E, the sealer's ephemeral point
//   bytes 66..   AES-256-GCM ciphertext with its 16-byte tag, nonce all zero
Result<std::string> OpenLogin(const PrivateKey& sealKey, std::string_view machine,
                              std::string_view origin, std::string_view user,
                              std::string_view text) {
  auto [b, err] = base::DecodeBase64RawURL(text);
  // 81 is version, point and tag (1 + 65 + 16), so an empty login is refused too.
  if (err || b.size() <= 81 || b[0] != 1) return {{}, ErrLoginOpen};
  std::string_view e = std::string_view(b).substr(1, 65);
  auto [z, zerr] = ECDH(sealKey, e);
  if (zerr) return {{}, ErrLoginOpen};
  auto [keys, kerr] = sealKeys(z, e, sealKey.PublicPoint(), machine, origin, user);
  if (kerr) return {{}, ErrLoginOpen};
  auto aead = AEAD::New(keys.key);
  if (aead.err) return {{}, ErrLoginOpen};
  auto [login, oerr] =
      aead.value.Open(std::string(12, '\0'), std::string_view(b).substr(66), keys.ad);
  if (oerr) return {{}, ErrLoginOpen};
  return {std::move(login), {}};
}

}  // namespace vantoric::channel
