// crypto.cpp: the primitives the channel is built from.
#include "channel/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "base/encoding.h"

namespace vantoric::channel {

namespace {

std::shared_ptr<void> shareKey(EVP_PKEY* p) {
  return std::shared_ptr<void>(p, [](void* q) { EVP_PKEY_free(static_cast<EVP_PKEY*>(q)); });
}

bool onP256(EVP_PKEY* k) {
  if (!EVP_PKEY_is_a(k, "EC")) return false;
  char name[64];
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) {
    return false;
  }
  std::string_view n(name, len);
  return n == "prime256v1" || n == "P-256";
}

// The uncompressed point of a P-256 key, in one call; empty on failure. A key read from a file
// may carry the compressed form, which is then rebuilt from its coordinates.
std::string encodedPoint(EVP_PKEY* k) {
  std::string out(65, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, o, out.size(), &len) &&
      len == 65 && out[0] == 0x04) {
    return out;
  }
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool ok = EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, &x) &&
            EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  ok = ok && BN_bn2binpad(x, o + 1, 32) == 32 && BN_bn2binpad(y, o + 33, 32) == 32;
  BN_free(x);
  BN_free(y);
  ERR_clear_error();
  if (!ok) return {};
  out[0] = 0x04;
  return out;
}

}  // namespace

struct PrivateKey::signer {
  std::once_flag once;
  EVP_MD_CTX* ctx = nullptr;  // null when setting it up failed
  ~signer() { EVP_MD_CTX_free(ctx); }
};

struct keyAccess {
  static EVP_PKEY* get(const PrivateKey& k) { return static_cast<EVP_PKEY*>(k.k_.get()); }
  static EVP_PKEY* get(const PublicKey& k) { return static_cast<EVP_PKEY*>(k.k_.get()); }
  // knownP256 skips asking the key for its group, for keys made here on P-256.
  static PrivateKey wrap(EVP_PKEY* p, bool knownP256 = false) {
    PrivateKey k;
    k.k_ = shareKey(p);
    if (knownP256 || onP256(p)) k.pub_ = encodedPoint(p);
    if (!k.pub_.empty()) k.sign_ = std::make_shared<PrivateKey::signer>();
    return k;
  }
  static PrivateKey::signer* signer(const PrivateKey& k) { return k.sign_.get(); }
  static PublicKey wrapPublic(EVP_PKEY* p, std::string_view point) {
    PublicKey k;
    k.k_ = shareKey(p);
    k.point_ = std::string(point);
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

Error failed(const char* what) { return Error::New(std::string(what) + " failed"); }

// The P-256 domain parameters, made once: a key built from them skips looking up and setting
// up the group, which costs three times what importing the point does.
EVP_PKEY* p256Params() {
  static EVP_PKEY* params = [] {
    pctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    char group[] = "prime256v1";
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEY_PARAMETERS, p) <= 0) {
      return static_cast<EVP_PKEY*>(nullptr);
    }
    return k;
  }();
  return params;
}

// Algorithms fetched once: the library's plain forms (EVP_sha256() and the like) look the
// algorithm up again at every use. Never freed, like the library's own tables.
const EVP_MD* sha256MD() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_CIPHER* aes256GCM() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}
// HMAC-SHA256 with no key yet: each MAC starts from a copy, which skips looking up HMAC and
// SHA-256 by name. Only read after it is made, so threads may copy it at once.
const EVP_MAC_CTX* hmacTemplate() {
  static EVP_MAC_CTX* t = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context holds its own reference
    char digest[] = "SHA256";
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (c != nullptr && EVP_MAC_CTX_set_params(c, p) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return t;
}

// HMAC-SHA256 under key of the parts one after another, into out's 32 bytes.
bool hmacInto(std::string_view key, std::initializer_list<std::string_view> parts,
              unsigned char* out) {
  // A zero-length key must still be a valid pointer for the library.
  static const unsigned char none = 0;
  const EVP_MAC_CTX* t = hmacTemplate();
  EVP_MAC_CTX* c = t ? EVP_MAC_CTX_dup(t) : nullptr;
  bool ok = c != nullptr &&
            EVP_MAC_init(c, key.empty() ? &none : bytes(key), key.size(), nullptr) == 1;
  for (std::string_view part : parts)
    ok = ok && EVP_MAC_update(c, bytes(part), part.size()) == 1;
  size_t n = 0;
  ok = ok && EVP_MAC_final(c, out, &n, 32) == 1 && n == 32;
  EVP_MAC_CTX_free(c);
  return ok;
}

// The public key of an uncompressed P-256 point, or null; the library checks that the point
// lies on the curve.
pkeyPtr pointKey(std::string_view point) {
  if (point.size() != 65 || point[0] != 0x04 || p256Params() == nullptr) return nullptr;
  pkeyPtr k(EVP_PKEY_new());
  if (!k || EVP_PKEY_copy_parameters(k.get(), p256Params()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(k.get(), bytes(point), point.size()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return k;
}

// A peer's point held for one operation in a key lent from a pool of P-256 keys: putting a
// point into a key made earlier costs a fifth of making the key. Keys go back to the pool for
// the next caller; one that refused a point is dropped rather than trusted again.
class lentPoint {
 public:
  explicit lentPoint(std::string_view point) {
    if (point.size() != 65 || point[0] != 0x04) return;
    k_ = take();
    if (k_ && EVP_PKEY_set1_encoded_public_key(k_.get(), bytes(point), point.size()) != 1) {
      ERR_clear_error();
      k_.reset();
    }
  }
  ~lentPoint() {
    if (!k_) return;
    std::lock_guard lk(poolMu());
    if (pool().size() < maxKept) pool().push_back(k_.release());
  }
  lentPoint(const lentPoint&) = delete;
  lentPoint& operator=(const lentPoint&) = delete;
  // Null when the point is not on P-256.
  EVP_PKEY* key() const { return k_.get(); }

 private:
  // More than the connections that can be in a handshake at once.
  static constexpr size_t maxKept = 80;
  // Made once and never freed, so that a lent key given back during exit finds them.
  static std::mutex& poolMu() {
    static auto* mu = new std::mutex;
    return *mu;
  }
  static std::vector<EVP_PKEY*>& pool() {
    static auto* keys = new std::vector<EVP_PKEY*>;
    return *keys;
  }
  static pkeyPtr take() {
    {
      std::lock_guard lk(poolMu());
      if (!pool().empty()) {
        pkeyPtr k(pool().back());
        pool().pop_back();
        return k;
      }
    }
    if (p256Params() == nullptr) return nullptr;
    pkeyPtr k(EVP_PKEY_new());
    if (k && EVP_PKEY_copy_parameters(k.get(), p256Params()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    return k;
  }
  pkeyPtr k_;
};

// ECDH of key and peer: the 32-byte X coordinate of the shared point.
Result<std::string> derive(EVP_PKEY* key, EVP_PKEY* peer) {
  pctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::string z(32, '\0');
  size_t n = z.size();
  // The peer was checked on the curve when imported; P-256 has cofactor 1, so that check is
  // the whole validation and the library's own (a scalar multiplication) would repeat it.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), bytes(z), &n) <= 0 || n != 32) {
    return {{}, failed("ECDH")};
  }
  return {std::move(z), {}};
}

// Verifies sig (r ‖ s, 64 bytes) by key over msg.
bool verifyWith(EVP_PKEY* key, std::string_view msg, std::string_view sig) {
  if (sig.size() != 64 || key == nullptr) return false;
  sigPtr s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes(sig), 32, nullptr);
  BIGNUM* ss = BN_bin2bn(bytes(sig) + 32, 32, nullptr);
  if (!s || r == nullptr || ss == nullptr || !ECDSA_SIG_set0(s.get(), r, ss)) {
    BN_free(r);
    BN_free(ss);
    return false;
  }
  unsigned char der[80];
  unsigned char* dp = der;
  if (i2d_ECDSA_SIG(s.get(), nullptr) > int(sizeof der)) return false;
  int n = i2d_ECDSA_SIG(s.get(), &dp);
  if (n <= 0) return false;
  mdctxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, sha256MD(), nullptr, key) > 0 &&
            EVP_DigestVerify(ctx.get(), der, size_t(n), bytes(msg), msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<PublicKey> PublicKey::FromPoint(std::string_view point) {
  pkeyPtr k = pointKey(point);
  if (!k) return {{}, Error::New("not a P-256 point")};
  return {keyAccess::wrapPublic(k.release(), point), {}};
}

Result<PrivateKey> GenerateP256() {
  // From the curve made once: naming the curve would set it up again for every key, which
  // costs nearly as much as making the key.
  EVP_PKEY* k = nullptr;
  pctxPtr ctx(p256Params() ? EVP_PKEY_CTX_new_from_pkey(nullptr, p256Params(), nullptr)
                           : nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &k) <= 0) {
    EVP_PKEY_free(k);
    return {{}, failed("generating a P-256 key")};
  }
  PrivateKey key = keyAccess::wrap(k, true);
  if (!key.IsP256()) return {{}, failed("generating a P-256 key")};
  return {std::move(key), {}};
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

bool IsP256Point(std::string_view point) { return lentPoint(point).key() != nullptr; }

Result<std::string> ECDH(const PrivateKey& key, std::string_view peer) {
  lentPoint pk(peer);
  if (!pk.key()) return {{}, Error::New("not a P-256 point")};
  return derive(keyAccess::get(key), pk.key());
}

Result<std::string> ECDH(const PrivateKey& key, const PublicKey& peer) {
  if (!peer) return {{}, Error::New("not a P-256 point")};
  return derive(keyAccess::get(key), keyAccess::get(peer));
}

Result<std::string> SignP256(const PrivateKey& key, std::string_view msg) {
  if (!key.IsP256()) return {{}, Error::New("not a P-256 key")};
  // The context set up for this key once (which looks up the algorithms and binds the key) is
  // copied for each signature; the template is only read, so threads copy it at once.
  auto* s = keyAccess::signer(key);
  EVP_MD_CTX* tmpl = nullptr;
  if (s != nullptr) {
    std::call_once(s->once, [&] {
      EVP_MD_CTX* c = EVP_MD_CTX_new();
      if (c != nullptr &&
          EVP_DigestSignInit(c, nullptr, sha256MD(), nullptr, keyAccess::get(key)) <= 0) {
        EVP_MD_CTX_free(c);
        c = nullptr;
      }
      s->ctx = c;
    });
    tmpl = s->ctx;
  }
  mdctxPtr ctx(EVP_MD_CTX_new());
  unsigned char der[80];  // a DER P-256 signature is at most 72 bytes
  size_t n = sizeof der;
  bool ready = ctx && (tmpl ? EVP_MD_CTX_copy_ex(ctx.get(), tmpl) == 1
                            : EVP_DigestSignInit(ctx.get(), nullptr, sha256MD(), nullptr,
                                                 keyAccess::get(key)) > 0);
  // The copy is used once, so the library need not keep it usable after the signature.
  if (ready) EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_FINALISE);
  if (!ready || EVP_DigestSign(ctx.get(), der, &n, bytes(msg), msg.size()) <= 0) {
    ERR_clear_error();
    return {{}, failed("signing")};
  }
  const unsigned char* p = der;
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
  lentPoint pk(point);
  return verifyWith(pk.key(), msg, sig);
}

bool VerifyP256(const PublicKey& key, std::string_view msg, std::string_view sig) {
  return key && verifyWith(keyAccess::get(key), msg, sig);
}

std::string SHA256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), bytes(out), &n, sha256MD(), nullptr);
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  hmacInto(key, {data}, bytes(out));
  return out;
}

// RFC 5869 on HMAC-SHA256: PRK = HMAC(salt, ikm), then T(i) = HMAC(PRK, T(i-1) ‖ info ‖ i). An
// empty salt is the hash's length of zeros, which HMAC pads to the same key as no key at all.
Result<std::string> HKDFSHA256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t n) {
  if (n == 0 || n > 255 * 32) return {{}, failed("HKDF")};
  unsigned char prk[32];
  if (!hmacInto(salt, {ikm}, prk)) return {{}, failed("HKDF")};
  const std::string_view key(reinterpret_cast<const char*>(prk), sizeof prk);
  std::string out(n, '\0');
  std::string_view prev;  // T(i-1), the block before in out
  bool ok = true;
  for (size_t at = 0, i = 1; ok && at < n; at += 32, i++) {
    const char counter = char(i);
    unsigned char t[32];
    ok = hmacInto(key, {prev, info, std::string_view(&counter, 1)}, t);
    std::memcpy(out.data() + at, t, std::min<size_t>(32, n - at));
    OPENSSL_cleanse(t, sizeof t);
    prev = std::string_view(out).substr(at, 32);
  }
  OPENSSL_cleanse(prk, sizeof prk);
  if (!ok) return {{}, failed("HKDF")};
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
      EVP_EncryptInit_ex(ctx.get(), aes256GCM(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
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
      EVP_DecryptInit_ex(ctx.get(), aes256GCM(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(ad), int(ad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), bytes(out), &n, bytes(sealed), int(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + n, &fin) != 1) {
    return {{}, bad};
  }
  return {std::move(out), {}};
}

struct GCM::ctxs {
  cctxPtr seal{EVP_CIPHER_CTX_new()}, open{EVP_CIPHER_CTX_new()};
};

GCM::GCM() = default;
GCM::~GCM() = default;
GCM::GCM(GCM&&) noexcept = default;
GCM& GCM::operator=(GCM&&) noexcept = default;

Result<GCM> GCM::New(std::string_view key) {
  if (key.size() != 32) return {{}, Error::New("AES-256-GCM needs a 32-byte key")};
  GCM g;
  g.c_ = std::make_unique<ctxs>();
  // The key schedule is made here once; each message sets only its nonce.
  if (!g.c_->seal || !g.c_->open ||
      EVP_EncryptInit_ex(g.c_->seal.get(), aes256GCM(), nullptr, bytes(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(g.c_->open.get(), aes256GCM(), nullptr, bytes(key), nullptr) != 1) {
    return {{}, failed("AES-256-GCM set-up")};
  }
  return {std::move(g), {}};
}

void GCM::Seal(const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out, uint8_t* tag) {
  EVP_CIPHER_CTX* c = c_ ? c_->seal.get() : nullptr;
  int k = 0;
  // As with AEAD::Seal, a failure here is a bug (no key) or out of memory.
  if (c == nullptr || n > size_t(INT32_MAX) ||
      EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(c, out, &k, in, int(n)) != 1 || EVP_EncryptFinal_ex(c, out + k, &k) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, int(TagSize), tag) != 1) {
    std::abort();
  }
}

bool GCM::Open(const uint8_t* nonce, const uint8_t* in, size_t n, const uint8_t* tag,
               uint8_t* out) {
  EVP_CIPHER_CTX* c = c_ ? c_->open.get() : nullptr;
  int k = 0;
  return c != nullptr && n <= size_t(INT32_MAX) &&
         EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
         EVP_DecryptUpdate(c, out, &k, in, int(n)) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(TagSize), const_cast<uint8_t*>(tag)) ==
             1 &&
         EVP_DecryptFinal_ex(c, out + k, &k) == 1;
}

}  // namespace vantoric::channel
