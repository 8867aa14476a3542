// code_test.cpp: tests of channel/code.h.
#include "channel/code.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/phone.h"

namespace vantoric::channel {
namespace {

// Codes differ from call to call, so many are drawn. The alphabet leaves out I, L, O and U, and
// find_first_not_of gives npos only when no other character appears.
TEST(NewCode, tenCharactersOfTheAlphabet) {
  for (int i = 0; i < 200; i++) {
    auto [code, err] = NewCode();
    ASSERT_FALSE(err);
    ASSERT_EQ(code.size(), 10u);
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos)
        << code;
  }
}

TEST(CheckProof, boundToCodeAndTranscript) {
  std::string th2(32, '\x07'), otherTh2(32, '\x08');
  std::string code = "7K3M9QX2AB";
  std::string proof = phone::CodeProof(code, th2);
  // Unpadded base64 needs 43 characters for 32 bytes: 256 bits at six bits each, rounded up.
  EXPECT_EQ(proof.size(), 43u);
  // The phone helper and the channel must agree on the label and on what is authenticated, or
  // pairing would fail between them.
  EXPECT_EQ(codeMAC(PairLabel, code, th2), proof);
  EXPECT_TRUE(CheckProof(code, th2, proof));
  EXPECT_FALSE(CheckProof(code, otherTh2, proof));
  // Only the last character of the code differs.
  EXPECT_FALSE(CheckProof("7K3M9QX2AC", th2, proof));
  // The code is the key exactly as stored: no case folding.
  EXPECT_FALSE(CheckProof("7k3m9qx2ab", th2, proof));
  EXPECT_FALSE(CheckProof(code, th2, proof.substr(0, 42)));
  EXPECT_FALSE(CheckProof(code, th2, proof + "A"));
  EXPECT_FALSE(CheckProof(code, th2, ""));
  // The relay's answer is a different proof the phone can check.
  EXPECT_NE(AnswerProof(code, th2), proof);
  EXPECT_TRUE(phone::CheckAnswerProof(code, th2, AnswerProof(code, th2)));
  EXPECT_FALSE(phone::CheckAnswerProof(code, otherTh2, AnswerProof(code, th2)));
}

TEST(CheckJoin, onlyTheExactUnpaddedSignature) {
  phone::Key admission = phone::Key::New(), other = phone::Key::New();
  std::string th2(32, 'T');
  std::string sig = phone::JoinSignature(admission, th2);
  // A 64-byte signature takes 86 characters unpadded; padding would bring it to 88, which is the
  // form tried with "==" below.
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_TRUE(CheckJoin(admission.pub, th2, sig));
  EXPECT_FALSE(CheckJoin(other.pub, th2, sig));
  EXPECT_FALSE(CheckJoin(admission.pub, std::string(32, 'U'), sig));
  EXPECT_FALSE(CheckJoin(admission.pub, th2, sig + "=="));
  // The same signature bytes in the standard padded encoding are refused, so one signature has one
  // accepted spelling.
  std::string raw = base::DecodeBase64RawURL(sig).value;
  EXPECT_FALSE(CheckJoin(admission.pub, th2, base::Base64Std(raw)));
  // Right length and leading byte, but not a point on the curve: the key must be refused before
  // the signature matters.
  EXPECT_FALSE(CheckJoin(std::string(65, '\x04'), th2, sig));
  EXPECT_FALSE(CheckJoin(admission.pub, th2, "not base64!"));
}

// The owner signs for the pair of admission key and device, so changing either one, or the signer,
// must fail. No transcript hash goes in, which is why the same certificate passes twice.
TEST(CheckWriter, certifiesOneDeviceForOneAdmissionKey) {
  phone::Key owner = phone::Key::New(), device = phone::Key::New(), other = phone::Key::New();
  std::string adm = "tdhefxxpkhkae2ovil2tcs7pfq";
  std::string cert = phone::WriterCertificate(owner, adm, device.pub);
  EXPECT_TRUE(CheckWriter(owner.pub, adm, device.pub, cert));
  EXPECT_TRUE(CheckWriter(owner.pub, adm, device.pub, cert));  // not bound to a session
  EXPECT_FALSE(CheckWriter(owner.pub, "aaaaaaaaaaaaaaaaaaaaaaaaaa", device.pub, cert));
  EXPECT_FALSE(CheckWriter(owner.pub, adm, other.pub, cert));
  EXPECT_FALSE(CheckWriter(other.pub, adm, device.pub, cert));
}

TEST(ValidPoint, onlyUncompressedPointsOnTheCurve) {
  std::string good = phone::Key::New().pub;
  std::string hybrid = good;
  // A hybrid point starts with 0x06 or 0x07, the low bit repeating the parity of y, taken from the
  // last byte. With the parity right, the form is the only reason left to refuse it.
  hybrid[0] = 0x06 | (uint8_t(good[64]) & 1);
  struct {
    std::string name, b;
    bool want;
  } cases[] = {
      {"point", good, true},
      {"64 bytes", good.substr(1), false},
      {"66 bytes", good + std::string(1, '\0'), false},
      {"compressed", std::string(1, char(0x02 | (good[64] & 1))) + good.substr(1, 32), false},
      {"hybrid", hybrid, false},
      {"off the curve", "\x04" + std::string(64, '\x01'), false},
      {"empty", "", false},
  };
  for (auto& c : cases) EXPECT_EQ(ValidPoint(c.b), c.want) << c.name;
}

}  // namespace
}  // namespace vantoric::channel
