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
