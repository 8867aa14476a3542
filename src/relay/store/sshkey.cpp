#include "relay/store/sshkey.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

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

}  // namespace vantoric
