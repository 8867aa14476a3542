// seal_test.cpp: tests of channel/seal.h.
#include "channel/seal.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/phone.h"

namespace vantoric::channel {
namespace {

using namespace std::string_literals;

class OpenLoginTest : public ::testing::Test {
 protected:
  PrivateKey seal = GenerateP256().value;
  std::string S = seal.PublicPoint();
  const std::string origin = "https://kvm.lan";
};

TEST_F(OpenLoginTest, opensOnlyForItsMachineOriginAndUser) {
  std::string sealed = phone::SealLogin(S, "a", origin, "admin", "hunter2");
  auto [login, err] = OpenLogin(seal, "a", origin, "admin", sealed);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(login, "hunter2");
  struct {
    std::string machine, origin, user;
  } wrong[] = {
      {"b", origin, "admin"},
      {"a", "https://kvm2.lan", "admin"},
      {"a", origin, "root"},
      // The zero separators keep the parts apart.
      {"a\0h"s, "ttps://kvm.lan", "admin"},
  };
  for (auto& w : wrong) {
    auto [l, e] = OpenLogin(seal, w.machine, w.origin, w.user, sealed);
    EXPECT_EQ(e.Text(), "the sealed login does not open") << w.machine << " " << w.origin;
  }
  PrivateKey other = GenerateP256().value;
  EXPECT_TRUE(OpenLogin(other, "a", origin, "admin", sealed).err.Is(ErrLoginOpen));
}

TEST_F(OpenLoginTest, emptyLoginAndFreshSealings) {
  std::string sealed = phone::SealLogin(S, "m", origin, "u", "");
  EXPECT_EQ(base::DecodeBase64RawURL(sealed).value.size(), 82u);
  auto [login, err] = OpenLogin(seal, "m", origin, "u", sealed);
  ASSERT_FALSE(err);
  EXPECT_EQ(login, "");

  std::string a = phone::SealLogin(S, "m", origin, "u", "pw"),
              b = phone::SealLogin(S, "m", origin, "u", "pw");
  EXPECT_NE(a, b);
  EXPECT_EQ(OpenLogin(seal, "m", origin, "u", a).value, "pw");
  EXPECT_EQ(OpenLogin(seal, "m", origin, "u", b).value, "pw");
}

TEST_F(OpenLoginTest, malformedTextsDoNotOpen) {
  std::string raw = base::DecodeBase64RawURL(phone::SealLogin(S, "m", origin, "u", "pw")).value;
  std::string v2 = raw;
  v2[0] = 2;
  std::string badPoint = raw;
  badPoint[10] ^= 1;
  std::string flipped = raw;
  flipped.back() ^= 1;
  std::string texts[] = {
      base::Base64RawURL(raw.substr(0, 81)),
      base::Base64RawURL(v2),
      base::Base64RawURL(badPoint),
      base::Base64RawURL(flipped),
      // The standard alphabet: a random text may hold none of its own letters, so one is put in.
      "+" + base::Base64RawURL(raw).substr(1),
      base::Base64RawURL(raw) + "=",
      "",
      "%%%",
  };
  for (auto& t : texts) {
    auto [login, err] = OpenLogin(seal, "m", origin, "u", t);
    EXPECT_TRUE(err.Is(ErrLoginOpen)) << t;
  }
}

}  // namespace
}  // namespace vantoric::channel
