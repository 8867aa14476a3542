// identity.cpp: the relay's long-lived P-256 identity, the two printable names of a public key (ID
// and fingerprint), and the seal key file kept beside the identity.
#include "channel/identity.h"

#include <cctype>
#include <functional>

#include "base/encoding.h"
#include "base/format.h"

namespace vantoric::channel {

using base::Error;
using base::Result;

const Error ErrNotPEM = Error::New("not a PEM file");
const Error ErrNotP256 = Error::New("not a P-256 key");

namespace {

// A PEM key takes a few hundred bytes; anything near this is not one.
constexpr int64_t maxKeyFile = 1 << 20;

Result<PrivateKey> parseP256(std::string_view data) {
  std::string der;
  if (!DecodeFirstPEM(data, &der)) return {{}, ErrNotPEM};
  auto [key, err] = ParsePKCS8(der);
  if (err) return {{}, err};
  // PKCS #8 can carry other kinds of key too, so a well-formed file still has to pass the curve
  // check.
  if (!key.IsP256()) return {{}, ErrNotP256};
  return {key, {}};
}

Result<std::string> keyPEM(const PrivateKey& key) {
  auto [der, err] = MarshalPKCS8(key);
  if (err) return {{}, err};
  return {EncodePEMKey(der), {}};
}

// The bytes to store alongside a newly made value.
template <class T>
struct made {
  T value;
  std::string bytes;
};

// Reads path and parses it, or creates it when it does not exist. When another writer wins
// the race to create it, its file is read and used instead of ours.
template <class T>
Loaded<T> loadOrCreate(const std::string& path,
                       const std::function<Result<T>(std::string_view)>& parse,
                       const std::function<Result<made<T>>()>& create) {
  bool tried = false;
  for (;;) {
    auto [data, readErr] = base::ReadFileNoFollow(path, maxKeyFile);
    if (!readErr) {
      auto [v, err] = parse(data);
      if (err) return {{}, false, base::Errorf("%s: %w", path, err)};
      return {std::move(v), false, {}};
    }
    if (!base::IsNotExist(readErr) || tried) return {{}, false, readErr};
    tried = true;
    auto [m, err] = create();
    if (err) return {{}, false, err};
    auto [created, werr] = base::WriteFileNew(path, m.bytes, 0600);
    if (werr) return {{}, false, werr};
    if (created) return {std::move(m.value), true, {}};
  }
}

}  // namespace

Result<Identity> newIdentity(PrivateKey key) {
  std::string pub = key.PublicPoint();
  // 65 is one format byte and two 32-byte coordinates. The point is taken before key is moved into
  // the identity below.
  if (pub.size() != 65) return {{}, Error::New("cannot encode the public key as a point")};
  Identity id;
  id.key_ = std::move(key);
  id.pub_ = std::move(pub);
  return {std::move(id), {}};
}

Result<Identity> NewIdentity() {
  auto [key, err] = GenerateP256();
  if (err) return {{}, err};
  return newIdentity(std::move(key));
}

std::string ID(std::string_view pub) {
  // 16 bytes are 128 bits, which at 5 bits a character make the 26 characters of an ID.
  std::string id = base::Base32NoPad(SHA256(pub).substr(0, 16));
  for (char& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::string Fingerprint(std::string_view pub) {
  return "SHA256:" + base::Base64RawStd(SHA256(pub));
}

std::string Identity::ID() const { return channel::ID(pub_); }
std::string Identity::Fingerprint() const { return channel::Fingerprint(pub_); }
Result<std::string> Identity::PEM() const { return keyPEM(key_); }

Result<Identity> ParseIdentity(std::string_view data) {
  auto [key, err] = parseP256(data);
  if (err) return {{}, err};
  return newIdentity(std::move(key));
}

Loaded<Identity> LoadOrCreate(const std::string& path) {
  return loadOrCreate<Identity>(path, ParseIdentity, []() -> Result<made<Identity>> {
    auto [id, err] = NewIdentity();
    if (err) return {{}, err};
    auto [pem, perr] = id.PEM();
    if (perr) return {{}, perr};
    // Key and PEM text travel together, so what is returned and what is written are the same key.
    return {{std::move(id), std::move(pem)}, {}};
  });
}

Result<std::string> SealKeyPEM(const PrivateKey& key) { return keyPEM(key); }

Result<PrivateKey> ParseSealKey(std::string_view data) { return parseP256(data); }

Loaded<PrivateKey> LoadOrCreateSealKey(const std::string& path) {
  return loadOrCreate<PrivateKey>(path, ParseSealKey, []() -> Result<made<PrivateKey>> {
    auto [key, err] = GenerateP256();
    if (err) return {{}, err};
    auto [pem, perr] = SealKeyPEM(key);
    if (perr) return {{}, perr};
    return {{std::move(key), std::move(pem)}, {}};
  });
}

}  // namespace vantoric::channel
