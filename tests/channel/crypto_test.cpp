// crypto_test.cpp: tests of channel/crypto.h.
#include "channel/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace vantoric::channel {
namespace {

std::string unhex(std::string_view h) { return base::DecodeHex(h).value; }

// Published test vectors, so the channel and the phone stand-in (which share these
// primitives) cannot agree on a wrong result.
TEST(Crypto, knownAnswers) {
  // RFC 5869, test case 1.
  auto [okm, err] =
      HKDFSHA256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                 unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_FALSE(err);
  EXPECT_EQ(base::Hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // RFC 5869, test case 3: no salt and no info.
  auto [okm3, err3] =
      HKDFSHA256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "", 42);
  ASSERT_FALSE(err3);
  EXPECT_EQ(base::Hex(okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // RFC 4231, test case 2.
  EXPECT_EQ(base::Hex(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Test case 14 of the GCM paper by McGrew and Viega: zero key, zero nonce, 16 zero bytes.
  auto gcm = AEAD::New(std::string(32, '\0')).value;
  EXPECT_EQ(base::Hex(gcm.Seal(std::string(12, '\0'), std::string(16, '\0'))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  // RFC 6979, A.2.5: P-256 key and the signature of "sample" with SHA-256, as r ‖ s.
  std::string pub = unhex(
      "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  std::string sig = unhex(
      "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
      "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  EXPECT_TRUE(VerifyP256(pub, "sample", sig));
  EXPECT_FALSE(VerifyP256(pub, "sample!", sig));
  EXPECT_FALSE(VerifyP256(pub, "sample", sig.substr(32) + sig.substr(0, 32)));
}

TEST(Crypto, signaturesAndSharedSecrets) {
  auto a = GenerateP256().value, b = GenerateP256().value;
  auto sig = SignP256(a, "msg").value;
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(VerifyP256(a.PublicPoint(), "msg", sig));
  EXPECT_FALSE(VerifyP256(b.PublicPoint(), "msg", sig));
  EXPECT_FALSE(VerifyP256(a.PublicPoint(), "msg", sig.substr(0, 63)));

  auto ab = ECDH(a, b.PublicPoint()), ba = ECDH(b, a.PublicPoint());
  ASSERT_FALSE(ab.err);
  EXPECT_EQ(ab.value.size(), 32u);
  EXPECT_EQ(ab.value, ba.value);
  EXPECT_TRUE(ECDH(a, std::string(65, '\x04')).err);
}

// Each point is checked on the curve once, when imported; ECDH and verification rely on that
// check alone, so anything off the curve must be refused here.
TEST(Crypto, pointsOffTheCurveAreRefused) {
  auto a = GenerateP256().value, b = GenerateP256().value;
  const std::string good = b.PublicPoint();
  std::string offCurve = good;
  offCurve[64] ^= 1;
  std::string compressed = std::string(1, char(0x02 + (good[64] & 1))) + good.substr(1, 32);
  std::string wrongPrefix = good;
  wrongPrefix[0] = 0x06;
  // X = p, one past the field: never a coordinate.
  std::string xIsP = "\x04" +
                     unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff") +
                     good.substr(33);
  const struct {
    const char* name;
    std::string point;
    bool ok;
  } cases[] = {
      {"on the curve", good, true},
      {"y changed", offCurve, false},
      {"compressed", compressed, false},
      {"not uncompressed", wrongPrefix, false},
      {"infinity", std::string(1, '\0'), false},
      {"all zero", std::string(65, '\0'), false},
      {"x is p", xIsP, false},
      {"one byte short", good.substr(0, 64), false},
      {"one byte long", good + "\x01", false},
  };
  const std::string sig = SignP256(b, "msg").value;
  for (const auto& c : cases) {
    auto [pk, err] = PublicKey::FromPoint(c.point);
    EXPECT_EQ(!err, c.ok) << c.name;
    EXPECT_EQ(IsP256Point(c.point), c.ok) << c.name;
    EXPECT_EQ(!ECDH(a, c.point).err, c.ok) << c.name;
    EXPECT_EQ(!ECDH(a, pk).err, c.ok) << c.name;
    EXPECT_EQ(VerifyP256(c.point, "msg", sig), c.ok) << c.name;
    EXPECT_EQ(VerifyP256(pk, "msg", sig), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(pk.Point(), c.point);
      EXPECT_EQ(ECDH(a, pk).value, ECDH(b, a.PublicPoint()).value);
    }
  }
}

// The GCM kept per direction of a session must give what a fresh AEAD gives, message after
// message, in place or not, and refuse a changed tag without spoiling the next message.
TEST(Crypto, gcmMatchesAEADAcrossMessages) {
  const std::string key(32, 'k');
  auto aead = AEAD::New(key).value;
  auto g = GCM::New(key).value;
  EXPECT_TRUE(GCM::New("short").err);
  for (uint8_t i = 0; i < 4; i++) {
    std::string nonce(12, '\0');
    nonce[11] = char(i);
    const std::string plain(size_t(i) * 1000 + 1, char('a' + i));
    const std::string want = aead.Seal(nonce, plain);
    const auto* n = reinterpret_cast<const uint8_t*>(nonce.data());
    std::string buf = plain;  // sealed in place
    uint8_t tag[16];
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    g.Seal(n, p, buf.size(), p, tag);
    EXPECT_EQ(buf + std::string(reinterpret_cast<char*>(tag), 16), want) << int(i);
    uint8_t badTag[16];
    std::copy(tag, tag + 16, badTag);
    badTag[0] ^= 1;
    std::string out(buf.size(), '\0');
    EXPECT_FALSE(g.Open(n, p, buf.size(), badTag, reinterpret_cast<uint8_t*>(out.data())));
    ASSERT_TRUE(g.Open(n, p, buf.size(), tag, p)) << int(i);
    EXPECT_EQ(buf, plain);
  }
}

TEST(Crypto, aeadRefusesAnyChange) {
  auto k = AEAD::New(std::string(32, 'k')).value;
  std::string n(12, '\0'), sealed = k.Seal(n, "hello", "ad");
  EXPECT_EQ(k.Open(n, sealed, "ad").value, "hello");
  std::string flipped = sealed;
  flipped[0] ^= 1;
  EXPECT_TRUE(k.Open(n, flipped, "ad").err);
  EXPECT_TRUE(k.Open(n, sealed, "other").err);
  EXPECT_TRUE(k.Open(std::string(11, '\0') + "\x01", sealed, "ad").err);
  EXPECT_TRUE(k.Open(n, sealed.substr(0, 15), "ad").err);
  EXPECT_TRUE(AEAD::New("short").err);
}

}  // namespace
}  // namespace vantoric::channel
