#include "channel/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "base/encoding.h"

namespace vantoric::channel {

struct keyAccess {
  static EVP_PKEY* get(const PrivateKey& k) { return static_cast<EVP_PKEY*>(k.k_.get()); }
  static PrivateKey wrap(EVP_PKEY* p) {
    PrivateKey k;
    k.k_ = std::shared_ptr<void>(p, [](void* q) { EVP_PKEY_free(static_cast<EVP_PKEY*>(q)); });
    return k;
  }
};

namespace {

using base::Error;
using base::Result;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

template <class T, void (*Free)(T*)>
struct deleter {
  void operator()(T* p) const { Free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY, EVP_PKEY_free>>;
using pctxPtr = std::unique_ptr<EVP_PKEY_CTX, deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using mdctxPtr = std::unique_ptr<EVP_MD_CTX, deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using cctxPtr = std::unique_ptr<EVP_CIPHER_CTX, deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using sigPtr = std::unique_ptr<ECDSA_SIG, deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using bnPtr = std::unique_ptr<BIGNUM, deleter<BIGNUM, BN_free>>;

Error failed(const char* what) { return Error::New(std::string(what) + " failed"); }

// The public key of an uncompressed P-256 point, or null; the library checks that the point
// lies on the curve.
pkeyPtr pointKey(std::string_view point) {
  if (point.size() != 65 || point[0] != 0x04) return nullptr;
  pctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  return pkeyPtr(k);
}

}  // namespace

bool PrivateKey::IsP256() const {
  EVP_PKEY* k = keyAccess::get(*this);
  if (k == nullptr || !EVP_PKEY_is_a(k, "EC")) return false;
  char name[64];
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) {
    return false;
  }
  std::string_view n(name, len);
  return n == "prime256v1" || n == "P-256";
}

std::string PrivateKey::PublicPoint() const {
  if (!IsP256()) return {};
  EVP_PKEY* k = keyAccess::get(*this);
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool ok = EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, &x) &&
            EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  bnPtr xp(x), yp(y);
  if (!ok) return {};
  std::string out(65, '\0');
  out[0] = 0x04;
  if (BN_bn2binpad(x, bytes(out) + 1, 32) != 32 || BN_bn2binpad(y, bytes(out) + 33, 32) != 32) {
    return {};
  }
  return out;
}

Result<PrivateKey> GenerateP256() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return {{}, failed("generating a P-256 key")};
  return {keyAccess::wrap(k), {}};
}

Result<std::string> MarshalPKCS8(const PrivateKey& key) {
  EVP_PKEY* k = keyAccess::get(key);
  if (k == nullptr) return {{}, Error::New("no key")};
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  if (p8 == nullptr) return {{}, failed("encoding the key as PKCS #8")};
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return {{}, failed("encoding the key as PKCS #8")};
  std::string out(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_clear_free(der, size_t(n));
  return {std::move(out), {}};
}

Result<PrivateKey> ParsePKCS8(std::string_view der) {
  const Error bad = Error::New("not a PKCS #8 private key");
  const unsigned char* p = bytes(der);
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size()));
  if (p8 == nullptr) return {{}, bad};
  bool trailing = p != bytes(der) + der.size();
  EVP_PKEY* k = trailing ? nullptr : EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (k == nullptr) return {{}, bad};
  return {keyAccess::wrap(k), {}};
}

std::string EncodePEMKey(std::string_view der) {
  std::string b64 = base::Base64Std(der);
  std::string out = "-----BEGIN PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END PRIVATE KEY-----\n";
  return out;
}

bool DecodeFirstPEM(std::string_view data, std::string* der) {
  BIO* bio = BIO_new_mem_buf(data.data(), int(data.size()));
  if (bio == nullptr) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* body = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &body, &len);
  BIO_free(bio);
  if (ok) der->assign(reinterpret_cast<char*>(body), size_t(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (body != nullptr) OPENSSL_clear_free(body, size_t(len));
  ERR_clear_error();
  return ok != 0;
}

bool IsP256Point(std::string_view point) { return pointKey(point) != nullptr; }

Result<std::string> ECDH(const PrivateKey& key, std::string_view peer) {
  pkeyPtr pk = pointKey(peer);
  if (!pk) return {{}, Error::New("not a P-256 point")};
  pctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keyAccess::get(key), nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), pk.get(), 1) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0) {
    return {{}, failed("ECDH")};
  }
  std::string z(n, '\0');
  if (EVP_PKEY_derive(ctx.get(), bytes(z), &n) <= 0 || n != 32) return {{}, failed("ECDH")};
  z.resize(n);
  return {std::move(z), {}};
}

Result<std::string> SignP256(const PrivateKey& key, std::string_view msg) {
  if (!key.IsP256()) return {{}, Error::New("not a P-256 key")};
  mdctxPtr ctx(EVP_MD_CTX_new());
  size_t n = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, keyAccess::get(key),
                            nullptr) <= 0 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, bytes(msg), msg.size()) <= 0) {
    return {{}, failed("signing")};
  }
  std::string der(n, '\0');
  if (EVP_DigestSign(ctx.get(), bytes(der), &n, bytes(msg), msg.size()) <= 0) {
    return {{}, failed("signing")};
  }
  const unsigned char* p = bytes(der);
  sigPtr sig(d2i_ECDSA_SIG(nullptr, &p, long(n)));
  if (!sig) return {{}, failed("signing")};
  std::string out(64, '\0');
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes(out), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes(out) + 32, 32) != 32) {
    return {{}, failed("signing")};
  }
  return {std::move(out), {}};
}

bool VerifyP256(std::string_view point, std::string_view msg, std::string_view sig) {
  if (sig.size() != 64) return false;
  pkeyPtr pk = pointKey(point);
  if (!pk) return false;
  sigPtr s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes(sig), 32, nullptr);
  BIGNUM* ss = BN_bin2bn(bytes(sig) + 32, 32, nullptr);
  if (!s || r == nullptr || ss == nullptr || !ECDSA_SIG_set0(s.get(), r, ss)) {
    BN_free(r);
    BN_free(ss);
    return false;
  }
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(s.get(), &der);
  if (n <= 0) return false;
  mdctxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx &&
            EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, pk.get(),
                                    nullptr) > 0 &&
            EVP_DigestVerify(ctx.get(), der, size_t(n), bytes(msg), msg.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

std::string SHA256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), bytes(out), &n, EVP_sha256(), nullptr);
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  size_t n = 0;
  // A zero-length key must still be a valid pointer for the library.
  static const unsigned char none = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &none : bytes(key),
            key.size(), bytes(data), data.size(), bytes(out), out.size(), &n);
  return out;
}

Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return {{}, failed("HKDF")};
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(n, '\0');
  int ok = EVP_KDF_derive(ctx, bytes(out), n, params);
  EVP_KDF_CTX_free(ctx);
  if (ok <= 0) return {{}, failed("HKDF")};
  return {std::move(out), {}};
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(bytes(out), int(n)) != 1) return {{}, failed("reading random bytes")};
  return {std::move(out), {}};
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<AEAD> AEAD::New(std::string_view key) {
  if (key.size() != 32) return {{}, Error::New("AES-256-GCM needs a 32-byte key")};
  AEAD a;
  a.key_ = std::string(key);
  return {std::move(a), {}};
}

std::string AEAD::Seal(std::string_view nonce, std::string_view plaintext,
                       std::string_view ad) const {
  cctxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + TagSize, '\0');
  int n = 0, fin = 0;
  // Sealing fails only on a wrong key or nonce size or out of memory: both are bugs here.
  if (!ctx || nonce.size() != NonceSize || key_.size() != 32 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(ad), int(ad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), bytes(out), &n, bytes(plaintext), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize,
                          bytes(out) + plaintext.size()) != 1) {
    std::abort();
  }
  return out;
}

Result<std::string> AEAD::Open(std::string_view nonce, std::string_view sealed,
                               std::string_view ad) const {
  const Error bad = Error::New("message authentication failed");
  if (sealed.size() < TagSize || nonce.size() != NonceSize || key_.size() != 32) {
    return {{}, bad};
  }
  size_t len = sealed.size() - TagSize;
  cctxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(len, '\0');
  std::string tag(sealed.substr(len));
  int n = 0, fin = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(ad), int(ad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), bytes(out), &n, bytes(sealed), int(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + n, &fin) != 1) {
    return {{}, bad};
  }
  return {std::move(out), {}};
}

}  // namespace vantoric::channel
