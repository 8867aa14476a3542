// phone_test.cpp: vantoric-phone's --pair: what a person copies from `relay pair`'s screen is read
// into the code before anything is sent, so a recognisable code never costs one of the five tries,
// and a pairing address's relay key keeps the code away from any other relay.
#include "support/phone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>

#include "base/encoding.h"
#include "channel/code.h"
#include "cli/pair_command.h"
#include "relay/store/store.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::runProgram;
using testing::TempDir;

const std::string relayKeyText = base::Base64RawURL(phone::Key::New().pub);

TEST(ParsePairText, AcceptedForms) {
  const std::string uri =
      "vantoric-relay:?v=1&k=" + relayKeyText + "&a=192.168.1.2:7420,100.101.2.3:7420&s=1D3RYDERT4";
  struct tc {
    std::string in, code;
  };
  const tc cases[] = {
      {"1D3RYDERT4", "1D3RYDERT4"},
      {"1D3RY-DERT4", "1D3RYDERT4"},
      {"1d3ry-dert4", "1D3RYDERT4"},
      {"  1D3RY-DERT4\n", "1D3RYDERT4"},
      {"1D3RY DERT4", "1D3RYDERT4"},
      {"\t1d3Ry - deRT4 \r\n", "1D3RYDERT4"},
      {"ID3RY-DERT4", "1D3RYDERT4"},  // I read as 1
      {"lD3RY-DERTO", "1D3RYDERT0"},  // l as 1, O as 0
      {uri, "1D3RYDERT4"},
      {"  " + uri + "\n", "1D3RYDERT4"},
      {"VANTORIC-RELAY:?v=1&k=" + relayKeyText + "&a=h:1&s=1d3ry-dert4", "1D3RYDERT4"},
  };
  for (const auto& c : cases) {
    auto [t, err] = phone::ParsePairText(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Text();
    EXPECT_EQ(t.code, c.code) << c.in;
  }
  auto [t, err] = phone::ParsePairText(uri);
  ASSERT_FALSE(err);
  EXPECT_EQ(base::Base64RawURL(t.relayKey), relayKeyText);
  EXPECT_EQ(t.addrs, (std::vector<std::string>{"192.168.1.2:7420", "100.101.2.3:7420"}));
  EXPECT_TRUE(phone::ParsePairText("1D3RY-DERT4").value.relayKey.empty());
}

TEST(ParsePairText, RefusedForms) {
  const std::string k = relayKeyText;
  struct tc {
    std::string in, want;
  };
  const tc cases[] = {
      {"", "it has 10 letters and digits"},
      {"   ", "it has 10 letters and digits"},
      {"1D3RY-DERT", "it has 10 letters and digits"},
      {"1D3RY-DERT44", "it has 10 letters and digits"},
      {"1D3RU-DERT4", "\"U\" is none of its letters"},
      {"1D3RY_DERT4", "\"_\" is none of its letters"},
      {"192.168.1.2:7420 1D3RY-DERT4", "is not a pairing code"},
      {"vantoric-relay:v=1&k=" + k + "&a=h:1&s=1D3RYDERT4", "no '?'"},
      {"vantoric-relay:?v=2&k=" + k + "&a=h:1&s=1D3RYDERT4", "version \"2\" is not known"},
      {"vantoric-relay:?k=" + k + "&a=h:1&s=1D3RYDERT4", "version \"\" is not known"},
      {"vantoric-relay:?v=1&k=AAAA&a=h:1&s=1D3RYDERT4", "k is not a relay key"},
      {"vantoric-relay:?v=1&k=" + k + "&s=1D3RYDERT4", "no address"},
      {"vantoric-relay:?v=1&k=" + k + "&a=,&s=1D3RYDERT4", "no address"},
      {"vantoric-relay:?v=1&k=" + k + "&a=h:1", "no code"},
      {"vantoric-relay:?v=1&k=" + k + "&a=h:1&s=1D3RY", "pairing address: \"1D3RY\" is not"},
  };
  for (const auto& c : cases) {
    auto [t, err] = phone::ParsePairText(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.in << ": " << err.Text();
  }
}

// The real relay and the real vantoric-phone, with the pairing opened in the relay's state.
class PhonePairProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<relayStore>(dir_.file("state"), int(geteuid()));
    auto [keys, err] = store_->prepare();
    ASSERT_FALSE(err) << err.Text();
    relayKey_ = keys.id.Public();
    testing::RelayProcess::Options o;
    o.state = dir_.file("state");
    auto [r, rerr] = testing::RelayProcess::Start(o);
    ASSERT_FALSE(rerr) << rerr.Text();
    relay_ = std::move(r);
  }

  // Opens a fresh pairing and returns its code.
  std::string open() {
    auto [code, err] = channel::NewCode();
    EXPECT_FALSE(err);
    auto expires = base::Unix(std::chrono::system_clock::now() + 10 * base::Minute);
    EXPECT_FALSE(store_->openPairing(code, expires, 0));
    return code;
  }
  // The open pairing's wrong tries; -1 when none is open.
  int tries() {
    auto [p, open, err] = store_->loadPairing(std::chrono::system_clock::now());
    EXPECT_FALSE(err) << err.Text();
    return open ? p.Tries : -1;
  }
  bool paired(const std::string& name) {
    auto [devs, err] = store_->loadDevices();
    EXPECT_FALSE(err) << err.Text();
    for (const auto& d : devs)
      if (d.Name == name) return true;
    return false;
  }
  testing::ProgramResult phone(const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv{VANTORIC_PHONE_BIN, "--key", dir_.file(name + ".pem"), "--name",
                                  name};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
  }

  TempDir dir_;
  std::unique_ptr<relayStore> store_;
  std::string relayKey_;
  std::unique_ptr<testing::RelayProcess> relay_;
};

TEST_F(PhonePairProcess, PairsWithEveryCopiedForm) {
  auto dashed = [](const std::string& c) { return c.substr(0, 5) + "-" + c.substr(5); };
  auto lower = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  struct tc {
    const char* name;
    std::function<std::vector<std::string>(const std::string& code)> args;
  };
  const tc cases[] = {
      {"dashed",
       [&](const std::string& c) {
         return std::vector<std::string>{"--pair", dashed(c), relay_->addr()};
       }},
      {"lower",
       [&](const std::string& c) {
         return std::vector<std::string>{"--pair", lower(dashed(c)), relay_->addr()};
       }},
      {"spaces",
       [&](const std::string& c) {
         return std::vector<std::string>{"--pair", "  " + dashed(c) + " \n", relay_->addr()};
       }},
      {"address",
       [&](const std::string& c) {
         return std::vector<std::string>{"--pair", pairURI(relayKey_, {relay_->addr()}, c)};
       }},
      // Nothing listens on port 1: the next address of the list is tried.
      {"fallback",
       [&](const std::string& c) {
         return std::vector<std::string>{"--pair",
                                         pairURI(relayKey_, {"127.0.0.1:1", relay_->addr()}, c)};
       }},
  };
  for (const auto& c : cases) {
    std::string code = open();
    auto r = phone(c.name, c.args(code));
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("paired; the relay proved the code"), std::string::npos) << c.name;
    EXPECT_TRUE(paired(c.name)) << c.name;
    EXPECT_EQ(tries(), -1) << c.name << ": the pairing is used up";
  }
}

TEST_F(PhonePairProcess, RefusesBeforeUsingATry) {
  std::string code = open();
  // A well-formed wrong code does cost a try: the count below would see one.
  auto wrong = phone(
      "wrong", {"--pair", code == "0000000000" ? "11111-11111" : "00000-00000", relay_->addr()});
  EXPECT_EQ(wrong.code, 1) << wrong.err;
  EXPECT_EQ(tries(), 1);

  // Another relay's key in the pairing address: the code is never sent.
  std::string other = phone::Key::New().pub;
  auto elsewhere = phone("elsewhere", {"--pair", pairURI(other, {relay_->addr()}, code)});
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_NE(elsewhere.err.find("not " + channel::ID(other) + " of the pairing address"),
            std::string::npos)
      << elsewhere.err;
  // An explicit address does not lift the check.
  auto named = phone("named", {"--pair", pairURI(other, {"127.0.0.1:1"}, code), relay_->addr()});
  EXPECT_EQ(named.code, 1) << named.err;

  // Texts that cannot be the code are refused here.
  for (std::string text :
       {code.substr(0, 9), code + "Y", "U" + code.substr(1), std::string(" - ")}) {
    auto r = phone("typo", {"--pair", text, relay_->addr()});
    EXPECT_EQ(r.code, 1) << text;
    EXPECT_NE(r.err.find("is not a pairing code"), std::string::npos) << text << ": " << r.err;
  }
  EXPECT_EQ(tries(), 1);
  EXPECT_FALSE(paired("elsewhere") || paired("named") || paired("typo"));

  // And the code still pairs afterwards.
  auto right = phone("right", {"--pair", code, relay_->addr()});
  EXPECT_EQ(right.code, 0) << right.err;
  EXPECT_TRUE(paired("right"));
}

}  // namespace
}  // namespace vantoric
