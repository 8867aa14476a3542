// sshkey.cpp: SSH keys as text: the relay's own key (made with OpenSSL, written in the OpenSSH
// private-key format ourselves, since the SSH library cannot write a comment, read back with the
// SSH library), the host-key lines of the home and the phones' key lines.
#include "relay/store/sshkey.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/format.h"

namespace vantoric {

using base::Error;

namespace {

void putU32(std::string& b, uint32_t v) { base::AppendBE(b, v, 4); }

void putString(std::string& b, std::string_view s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}

}  // namespace

// The unencrypted openssh-key-v1 layout:
//   "openssh-key-v1\0" | string "none" | string "none" | string "" | uint32 1
//   | string public blob (string "ssh-ed25519", string pub[32])
//   | string private section:
//       uint32 check | uint32 check | string "ssh-ed25519" | string pub[32]
//       | string seed[32] || pub[32] | string comment | padding 1, 2, 3 ... to a multiple of 8
base::Result<std::string> newEd25519PEM(const std::string& comment) {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &pkey) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    return {{}, Error::New("generating the ssh key failed")};
  }
  EVP_PKEY_CTX_free(ctx);
  unsigned char pub[32], seed[32];
  size_t pubLen = sizeof pub, seedLen = sizeof seed;
  bool ok = EVP_PKEY_get_raw_public_key(pkey, pub, &pubLen) == 1 &&
            EVP_PKEY_get_raw_private_key(pkey, seed, &seedLen) == 1 && pubLen == 32 &&
            seedLen == 32;
  EVP_PKEY_free(pkey);
  if (!ok) return {{}, Error::New("generating the ssh key failed")};
  std::string pubS(reinterpret_cast<char*>(pub), 32), seedS(reinterpret_cast<char*>(seed), 32);
  OPENSSL_cleanse(seed, sizeof seed);

  std::string blob;
  putString(blob, "ssh-ed25519");
  putString(blob, pubS);

  uint32_t check;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1)
    return {{}, Error::New("generating the ssh key failed")};
  std::string priv;
  putU32(priv, check);
  putU32(priv, check);
  putString(priv, "ssh-ed25519");
  putString(priv, pubS);
  putString(priv, seedS + pubS);
  putString(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; pad++) priv += pad;

  std::string raw("openssh-key-v1", 15);  // with its terminating zero byte
  putString(raw, "none");
  putString(raw, "none");
  putString(raw, "");
  putU32(raw, 1);
  putString(raw, blob);
  putString(raw, priv);

  std::string b64 = base::Base64Std(raw);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(priv.data(), priv.size());
  OPENSSL_cleanse(seedS.data(), seedS.size());
  return {out, {}};
}

base::Result<sshSigner> parseSSHPrivateKey(const std::string& pem) {
  ssh_key k = nullptr;
  if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK || !k)
    return {nullptr, Error::New("not a private key the SSH library can read")};
  return {sshSigner(k, ssh_key_free), {}};
}

base::Result<std::string> sshPublicKeyText(const sshSigner& key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || !b64)
    return {{}, Error::New("cannot export the public key")};
  std::string blob = b64;
  ssh_string_free_char(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  return {std::string(type ? type : "") + " " + blob, {}};
}

std::string sshPublicLine(const sshSigner& key, const std::string& host) {
  auto [text, err] = sshPublicKeyText(key);
  (void)err;
  return text + " vantoric-relay@" + host;
}

// ---- public keys ----

std::string sshKeyType(ssh_key k) {
  enum ssh_keytypes_e t = ssh_key_type(k);
  if (t == SSH_KEYTYPE_ECDSA_P256 || t == SSH_KEYTYPE_ECDSA_P384 || t == SSH_KEYTYPE_ECDSA_P521) {
    const char* n = ssh_pki_key_ecdsa_name(k);
    return n ? n : "";
  }
  const char* n = ssh_key_type_to_char(t);
  return n ? n : "";
}

std::optional<std::string> sshKeyBlob(ssh_key k) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(k, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

std::string sshKeyFingerprint(ssh_key k) {
  unsigned char* hash = nullptr;
  size_t n = 0;
  if (ssh_get_publickey_hash(k, SSH_PUBLICKEY_HASH_SHA256, &hash, &n) != 0 || !hash) return "";
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, n);
  ssh_clean_pubkey_hash(&hash);
  if (fp == nullptr) return "";
  std::string out = fp;
  ssh_string_free_char(fp);
  return out;
}

namespace {

using keyPtr = std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)>;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits off the next field; options may hold quoted blanks.
std::string_view nextField(std::string_view& s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  size_t i = 0;
  bool quoted = false;
  for (; i < s.size(); i++) {
    if (s[i] == '"')
      quoted = !quoted;
    else if (s[i] == '\\' && quoted && i + 1 < s.size())
      i++;
    else if (isBlank(s[i]) && !quoted)
      break;
  }
  std::string_view f = s.substr(0, i);
  s.remove_prefix(i);
  return f;
}

std::optional<pinKey> importKey(std::string_view type, std::string_view b64) {
  enum ssh_keytypes_e t = ssh_key_type_from_name(std::string(type).c_str());
  if (t == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
  ssh_key k = nullptr;
  if (ssh_pki_import_pubkey_base64(std::string(b64).c_str(), t, &k) != SSH_OK) return std::nullopt;
  std::optional<pinKey> out;
  if (auto blob = sshKeyBlob(k)) out = pinKey{sshKeyType(k), *blob};
  ssh_key_free(k);
  return out;
}

constexpr size_t maxKeyLine = 2048;

// Checked before the SSH library sees the line: it also takes types (security keys, for one)
// that the machines' sshd may treat differently.
constexpr std::array<std::string_view, 5> keyTypes = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa"};

// The key of a line that parseSSHKeyLine accepts, or null.
keyPtr parseKey(std::string_view line) {
  keyPtr none(nullptr, ssh_key_free);
  if (line.size() > maxKeyLine) return none;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return none;
  std::string type(line.substr(0, sp));
  std::string b64(line.substr(sp + 1));
  if (std::find(keyTypes.begin(), keyTypes.end(), type) == keyTypes.end()) return none;
  // Our decoder refuses everything but canonical padded standard base64, so other spaces,
  // a comment or a line break after the key fail here.
  if (auto [blob, err] = base::DecodeBase64Std(b64); err || blob.empty()) return none;
  ssh_key k = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &k) !=
          SSH_OK ||
      k == nullptr)
    return none;
  keyPtr key(k, ssh_key_free);
  if (type != sshKeyType(k)) return none;
  if (sshKeyBlob(k) != b64) return none;
  return key;
}

}  // namespace

std::optional<pinKey> parsePinLine(std::string_view line) {
  while (!line.empty() && (isBlank(line.back()) || line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  std::string_view rest = line;
  std::string_view first = nextField(rest);
  if (first.empty()) return std::nullopt;
  std::string_view second = nextField(rest);
  if (auto k = importKey(first, second)) return k;
  // The first field may have been options.
  std::string_view third = nextField(rest);
  return importKey(second, third);
}

std::optional<std::string> parseSSHKeyLine(std::string_view line) {
  if (!parseKey(line)) return std::nullopt;
  return std::string(line);
}

std::string sshFingerprint(std::string_view line) {
  keyPtr key = parseKey(line);
  if (!key) return "";
  return sshKeyFingerprint(key.get());
}

}  // namespace vantoric
