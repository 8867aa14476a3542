// identity.h: the relay's long-lived P-256 identity, the two printable names of a public key
// (ID and fingerprint), and the seal key file kept beside the identity.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "channel/crypto.h"
#include "base/file.h"

namespace vantoric::channel {

extern const base::Error ErrNotPEM;   // "not a PEM file"
extern const base::Error ErrNotP256;  // "not a P-256 key"

// An ECDSA key pair on P-256. Copies share the key; safe to use from several threads.
class Identity {
 public:
  Identity() = default;
  // The ID of Public(): 26 characters of a-z and 2-7.
  std::string ID() const;
  // "SHA256:" and the unpadded base64 of SHA-256 of Public().
  std::string Fingerprint() const;
  // The public key as the 65-byte uncompressed point.
  const std::string& Public() const { return pub_; }
  // The private key as PKCS #8 in one PEM block of type "PRIVATE KEY".
  base::Result<std::string> PEM() const;
  const PrivateKey& Key() const { return key_; }

 private:
  friend base::Result<Identity> newIdentity(PrivateKey key);
  PrivateKey key_;
  std::string pub_;
};

// A value read from or created in a key file; created is true only when this call wrote it.
template <class T>
struct Loaded {
  T value{};
  bool created = false;
  base::Error err;
};

// A fresh identity from the system's secure random source.
base::Result<Identity> NewIdentity();
// Wraps a P-256 key; fails when its public point cannot be taken.
base::Result<Identity> newIdentity(PrivateKey key);
// Reads the first PEM block of data (its type unchecked) as a PKCS #8 P-256 key. Errors:
// ErrNotPEM, the PKCS #8 parser's error, ErrNotP256.
base::Result<Identity> ParseIdentity(std::string_view data);
// Reads the identity file at path, or creates it (mode 0600) when it does not exist. Read
// and parse errors are prefixed by the path and ": ". An existing file is never replaced, and
// a symbolic link in its place is refused, not followed.
Loaded<Identity> LoadOrCreate(const std::string& path);

// ID and fingerprint of any public key (the 65-byte point).
std::string ID(std::string_view pub);
std::string Fingerprint(std::string_view pub);

// The seal key (used for ECDH only) has the same file form as the identity.
base::Result<std::string> SealKeyPEM(const PrivateKey& key);
base::Result<PrivateKey> ParseSealKey(std::string_view data);
Loaded<PrivateKey> LoadOrCreateSealKey(const std::string& path);

}  // namespace vantoric::channel
