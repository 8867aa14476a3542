// sshkey_test.cpp: the SSH key lines the relay reads: the home's host-key lines, which pin what a
// machine may present, and the phones' key lines, taken only in their one canonical form.
#include "relay/store/sshkey.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/ssh_keys.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::madeKey;
using testing::makeKey;
using testing::TempDir;

const char* const ed25519Line =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

TEST(PinLineTest, ParsesAuthorizedKeyForms) {
  auto plain = parsePinLine(ed25519Line);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->type, "ssh-ed25519");
  auto withBoth = parsePinLine(std::string("from=\"10.0.0.1,host a\" ") + ed25519Line + " me@x\n");
  ASSERT_TRUE(withBoth);
  EXPECT_EQ(withBoth->blob, plain->blob);
  for (const char* bad :
       {"", "ssh-ed25519", "ssh-ed25519 AAAA", "ssh-foo AAAAB3Nza",
        "ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"})
    EXPECT_FALSE(parsePinLine(bad)) << bad;
}

std::string sshString(const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + s;
}

TEST(parseSSHKeyLine, acceptsEachAllowedTypeAndFingerprintsItAsSSHKeygenDoes) {
  TempDir d;
  struct {
    std::string type, bits;
  } kinds[] = {
      {"ed25519", ""}, {"ecdsa", "256"}, {"ecdsa", "384"}, {"ecdsa", "521"}, {"rsa", "2048"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type + k.bits);
    madeKey key = makeKey(d, k.type, k.bits);
    ASSERT_EQ(key.fingerprint.rfind("SHA256:", 0), 0u);
    EXPECT_EQ(parseSSHKeyLine(key.line), key.line);
    EXPECT_EQ(sshFingerprint(key.line), key.fingerprint);
  }
}

TEST(parseSSHKeyLine, refusesAnythingButTheCanonicalTwoFieldLine) {
  TempDir d;
  madeKey ed = makeKey(d, "ed25519", "");
  madeKey ec = makeKey(d, "ecdsa", "256");
  std::string edB64 = ed.line.substr(ed.line.find(' ') + 1);
  std::string ecB64 = ec.line.substr(ec.line.find(' ') + 1);
  auto [blob, err] = base::DecodeBase64Std(edB64);
  ASSERT_FALSE(err);
  auto [ecBlob, ecErr] = base::DecodeBase64Std(ecB64);
  ASSERT_FALSE(ecErr);

  // A 104-byte P-256 blob ends in one padding character, so the character before it carries
  // two unused bits; setting one gives a text that lenient decoders read as the same key.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  ASSERT_EQ(ecB64.back(), '=');
  std::string loose = ecB64;
  char& last = loose[loose.size() - 2];
  last = alphabet[alphabet.find(last) ^ 1];

  // A security-key blob that the SSH library would take, named by its own type.
  std::string sk = "sk-ssh-ed25519@openssh.com";
  std::string skBlob = sshString(sk) + sshString(std::string(32, '\x01')) + sshString("ssh:");

  struct {
    std::string name, line;
  } cases[] = {
      {"comment kept", ed.line + " someone@phone"},
      {"trailing line break", ed.line + "\n"},
      {"two spaces", "ssh-ed25519  " + edB64},
      {"tab", "ssh-ed25519\t" + edB64},
      {"leading space", " " + ed.line},
      {"type only", "ssh-ed25519"},
      {"type and space", "ssh-ed25519 "},
      {"unknown type", "ssh-dss " + edB64},
      {"security key type", sk + " " + base::Base64Std(skBlob)},
      {"type of another key", "ssh-rsa " + edB64},
      {"ecdsa curve differs", "ecdsa-sha2-nistp384 " + ecB64},
      {"ed25519 named as ecdsa", "ecdsa-sha2-nistp256 " + edB64},
      {"truncated base64", "ssh-ed25519 " + edB64.substr(0, edB64.size() - 4)},
      {"unpadded base64", "ecdsa-sha2-nistp256 " + base::Base64RawStd(ecBlob)},
      {"url alphabet", "ecdsa-sha2-nistp256 " + base::Base64RawURL(ecBlob)},
      {"non-canonical bits", "ecdsa-sha2-nistp256 " + loose},
      {"blob with extra bytes", "ssh-ed25519 " + base::Base64Std(blob + "xyz")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSSHKeyLine(c.line), std::nullopt);
    EXPECT_EQ(sshFingerprint(c.line), "");
  }
}

// An RSA public key line whose modulus has nbytes bytes (high bit set, so its wire form gets a
// leading zero); the library checks the encoding, not whether the modulus is a real one.
std::string rsaLine(size_t nbytes) {
  std::string n = std::string(1, '\0') + '\xc5' + std::string(nbytes - 2, '\xa7') + '\x01';
  return "ssh-rsa " + base::Base64Std(sshString("ssh-rsa") +
                                      sshString(std::string("\x01\x00\x01", 3)) + sshString(n));
}

TEST(parseSSHKeyLine, limitIsOnTheWholeLine) {
  std::string atLimit = rsaLine(1507), over = rsaLine(1508);
  ASSERT_EQ(atLimit.size(), 2048u);
  ASSERT_EQ(over.size(), 2052u);
  EXPECT_EQ(parseSSHKeyLine(atLimit), atLimit);
  EXPECT_EQ(parseSSHKeyLine(over), std::nullopt);
}

}  // namespace
}  // namespace vantoric
