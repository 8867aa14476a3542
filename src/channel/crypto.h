// crypto.h: the primitives the channel is built from. Only crypto.cpp knows the library
// behind them. Byte strings are held in std::string; points are 65-byte uncompressed P-256
// points (0x04, X, Y) and signatures are 64 bytes, r then s.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantoric::channel {

// A private key of any type as read from PKCS #8; the channel uses only P-256 ones. Copies
// share one immutable key, safe to use from several threads.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit operator bool() const { return k_ != nullptr; }
  // True for an EC key on P-256.
  bool IsP256() const;
  // The key's public point; empty when the key is not on P-256.
  std::string PublicPoint() const;

 private:
  friend struct keyAccess;
  std::shared_ptr<void> k_;
};

// A fresh P-256 key from the system's secure random source.
base::Result<PrivateKey> GenerateP256();
// The key as PKCS #8 DER, and back (any key type the library reads).
base::Result<std::string> MarshalPKCS8(const PrivateKey& key);
base::Result<PrivateKey> ParsePKCS8(std::string_view der);
// One PEM block of type "PRIVATE KEY" in 64-character lines.
std::string EncodePEMKey(std::string_view der);
// The bytes of the first PEM block in data, whatever its type; false when there is none.
bool DecodeFirstPEM(std::string_view data, std::string* der);

// True when point is exactly 65 bytes, uncompressed, and on P-256.
bool IsP256Point(std::string_view point);
// ECDH: the 32-byte X coordinate of key times peer; fails for a peer that is not a point.
base::Result<std::string> ECDH(const PrivateKey& key, std::string_view peer);
// ECDSA with SHA-256 of msg; the signature is r ‖ s, each 32 bytes big-endian.
base::Result<std::string> SignP256(const PrivateKey& key, std::string_view msg);
// False for a bad point, a signature other than 64 bytes, or one that does not verify.
bool VerifyP256(std::string_view point, std::string_view msg, std::string_view sig);

std::string SHA256(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);
// HKDF (extract and expand) with SHA-256, n bytes of output.
base::Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt,
                                     std::string_view info, size_t n);
// n bytes from the system's secure random source.
base::Result<std::string> RandomBytes(size_t n);
// Compares without an early exit; different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// AES-256-GCM with 12-byte nonces and 16-byte tags appended to the ciphertext.
class AEAD {
 public:
  static constexpr size_t NonceSize = 12, TagSize = 16;
  AEAD() = default;
  // key must be 32 bytes.
  static base::Result<AEAD> New(std::string_view key);
  std::string Seal(std::string_view nonce, std::string_view plaintext,
                   std::string_view ad = {}) const;
  // Fails when the tag does not match (wrong key, nonce, data or additional data).
  base::Result<std::string> Open(std::string_view nonce, std::string_view sealed,
                                 std::string_view ad = {}) const;

 private:
  std::string key_;
};

}  // namespace vantoric::channel
