// crypto.h: the primitives the channel is built from. Only crypto.cpp knows the library
// behind them. Byte strings are held in std::string; points are 65-byte uncompressed P-256
// points (0x04, X, Y) and signatures are 64 bytes, r then s.
#pragma once

#include <cstddef>
#include <cstdint>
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
  bool IsP256() const { return !pub_.empty(); }
  // The key's public point; empty when the key is not on P-256.
  const std::string& PublicPoint() const { return pub_; }

 private:
  friend struct keyAccess;
  struct signer;
  std::shared_ptr<void> k_;
  std::string pub_;  // found once when the key is made: the handshake asks for it every time
  // A signing context set up at the first signature and copied for each one after, shared by
  // the copies of the key.
  std::shared_ptr<signer> sign_;
};

// A peer's P-256 point, imported and checked on the curve once, so that ECDH and verification
// reuse the check and the library's key. Copies share one immutable key.
class PublicKey {
 public:
  PublicKey() = default;
  // Fails unless point is exactly 65 bytes, uncompressed, and on P-256.
  static base::Result<PublicKey> FromPoint(std::string_view point);
  explicit operator bool() const { return k_ != nullptr; }
  const std::string& Point() const { return point_; }

 private:
  friend struct keyAccess;
  std::shared_ptr<void> k_;
  std::string point_;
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
base::Result<std::string> ECDH(const PrivateKey& key, const PublicKey& peer);
// ECDSA with SHA-256 of msg; the signature is r ‖ s, each 32 bytes big-endian.
base::Result<std::string> SignP256(const PrivateKey& key, std::string_view msg);
// False for a bad point, a signature other than 64 bytes, or one that does not verify.
bool VerifyP256(std::string_view point, std::string_view msg, std::string_view sig);
bool VerifyP256(const PublicKey& key, std::string_view msg, std::string_view sig);

std::string SHA256(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);
// HKDF (extract and expand) with SHA-256, n bytes of output.
base::Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt,
                                     std::string_view info, size_t n);
// n bytes from the system's secure random source.
base::Result<std::string> RandomBytes(size_t n);
// Compares without an early exit; different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// AES-256-GCM with 12-byte nonces and 16-byte tags appended to the ciphertext. Stateless and
// safe to share between threads; see GCM for one direction of a stream of frames.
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

// AES-256-GCM keeping its key schedule between messages: one direction of a session. Movable,
// not copyable, and for one thread at a time.
class GCM {
 public:
  static constexpr size_t NonceSize = AEAD::NonceSize, TagSize = AEAD::TagSize;
  GCM();
  ~GCM();
  GCM(GCM&&) noexcept;
  GCM& operator=(GCM&&) noexcept;
  // key must be 32 bytes.
  static base::Result<GCM> New(std::string_view key);
  // Writes n bytes of ciphertext to out and the tag to tag; out may equal in.
  void Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag);
  // Opens n bytes of ciphertext into out's n bytes; out may equal in. False when the tag does
  // not match; out then holds nothing usable.
  bool Open(const uint8_t* nonce, const uint8_t* in, size_t n, const uint8_t* tag, uint8_t* out);

 private:
  struct ctxs;
  std::unique_ptr<ctxs> c_;
};

}  // namespace vantoric::channel
