// mqtt_logins_test.cpp: tests of relay/kvm/mqtt_logins.h.
#include "relay/kvm/mqtt_logins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "relay/store/store.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::programPath;
using testing::readFile;
using testing::RelayProcess;
using testing::runProgram;
using testing::TempDir;

// A random source that hands out the given draws in order.
randomFunc scripted(std::vector<std::string> draws) {
  // The position sits behind a shared pointer so that copies of the returned function go on
  // through one script. A plain captured counter would restart in each copy.
  auto next = std::make_shared<size_t>(0);
  return [draws, next](size_t n) -> base::Result<std::string> {
    // A draw past the end of the script throws from at(), so a login maker that draws more often
    // than planned fails its test.
    std::string d = draws.at((*next)++);
    // The asked size is part of the check: user names take 4 bytes and passwords 13, so a script
    // also pins down which of the two is drawn when.
    EXPECT_EQ(d.size(), n);
    return {d, {}};
  };
}

machine jet(const std::string& id, const std::string& kind = "jetkvm") {
  machine m;
  m.id = id;
  m.name = "Machine " + id;
  m.host = "10.0.0.9";
  kvmConfig k;
  k.kind = kind;
  k.origin = "http://10.0.0.8";
  k.board = "atx";
  m.kvm = k;
  return m;
}

// Built from jet() so that the two differ in nothing but the KVM.
machine plain(const std::string& id) {
  machine m = jet(id);
  m.kvm.reset();
  return m;
}

// Four random bytes become eight hex digits after the prefix. Thirteen bytes are 104 bits, which
// base32 writes as 21 characters; the password is the first 20 of them in lower case, so the last
// C of the form below is cut off.
TEST(mqttLogins, madeInTheirExactFormsAndUniqueAmongHeld) {
  const std::string pw = "Hello, world!";  // base32: JBSWY3DPFQQHO33SNRSCC
  auto [l, err] = newMQTTLogin({}, scripted({"\xde\xad\xbe\xef", pw}));
  ASSERT_FALSE(err);
  EXPECT_EQ(l.user, "vantoric-deadbeef");
  EXPECT_EQ(l.password, "jbnoz5ybiptqs31bbahv");

  // A user name already held is drawn again.
  mqttLogins held = {{"m1", {"vantoric-deadbeef", "x"}}};
  // The script holds a second password because a refused user name discards the whole login, and
  // both parts are drawn anew. The explicit length 4 is needed: built from the literal alone, the
  // string would end at its leading zero byte.
  auto [l2, err2] =
      newMQTTLogin(held, scripted({"\xde\xad\xbe\xef", pw, std::string("\x00\x01\x02\x03", 4), pw}));
  ASSERT_FALSE(err2);
  EXPECT_EQ(l2.user, "vantoric-00010203");

  // A failing source has to surface as the error itself, with its text unchanged, and not as a
  // login made from empty bytes.
  auto [l3, err3] = newMQTTLogin({}, [](size_t) -> base::Result<std::string> {
    return {"", base::Errorf("no entropy")};
  });
  EXPECT_EQ(err3.Text(), "no entropy");

  // The system's source.
  // Each text: its prefix, then exactly n characters of the given set.
  auto shaped = [](const std::string& s, std::string_view prefix, size_t n,
                   std::string_view set) {
    return s.size() == prefix.size() + n && s.starts_with(prefix) &&
           s.find_first_not_of(set, prefix.size()) == std::string::npos;
  };
  for (int i = 0; i < 20; i++) {
    auto [r, rerr] = newMQTTLogin({});
    ASSERT_FALSE(rerr);
    EXPECT_TRUE(shaped(r.user, "vantoric-", 8, "0123456789abcdef")) << r.user;
    EXPECT_TRUE(shaped(r.password, "", 20, "abcdefghijklmnopqrstuvwxyz234567")) << r.password;
  }
}

TEST(mqttLogins, homeKeepsLoginsOfMachinesThatKeepTheirJetKVM) {
  mqttLogins current = {{"a", {"vantoric-0000000a", "pa"}},
                        {"gone", {"vantoric-0000000b", "pb"}},
                        {"now-pikvm", {"vantoric-0000000c", "pc"}}};
  // The first new draw collides with a login of a machine that is leaving; it must not be
  // handed out again while that machine's JetKVM may still use it.
  const std::string pw(13, 'p');
  // Only "new" draws. Its first user, 0000000b, is held by "gone", so the second pair is used and
  // gives 0000000d. "a" keeps its login without a draw, while "now-pikvm" has a KVM of another
  // kind and gets no entry.
  auto [got, err] = jetKVMLogins(
      current, {jet("a"), jet("now-pikvm", "pikvm"), plain("none"), jet("new")},
      scripted({std::string("\x00\x00\x00\x0b", 4), pw, std::string("\x00\x00\x00\x0d", 4), pw}));
  ASSERT_FALSE(err);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("a"), current.at("a"));
  EXPECT_EQ(got.at("new").user, "vantoric-0000000d");

  // Two new JetKVMs never share a user.
  auto [two, err2] = jetKVMLogins({}, {jet("x"), jet("y")},
                                  scripted({std::string("\x00\x00\x00\x01", 4), pw,
                                            std::string("\x00\x00\x00\x01", 4), pw,
                                            std::string("\x00\x00\x00\x02", 4), pw}));
  // x takes 00000001; y draws the same, is refused and ends with 00000002. The logins made earlier
  // in the same call therefore count as held too.
  ASSERT_FALSE(err2);
  EXPECT_NE(two.at("x").user, two.at("y").user);
}

class mqttStore : public ::testing::Test {
 protected:
  TempDir d;
  // Members are built in the order they are declared, so d must stay above st, whose path comes
  // from it. The directory itself is made later, in SetUp.
  relayStore st{d.file("state"), static_cast<int>(geteuid())};
  void SetUp() override { std::filesystem::create_directory(d.file("state")); }
};

// Planning writes the file first and leaves the broker alone. The caller then either applies the
// plan, which hands the logins to the broker, or undoes it, which puts the file back.
TEST_F(mqttStore, loginsAreWrittenOnceAndKeptAcrossLoadsAndHomes) {
  mqttBroker b;
  auto [c, err] = planLogins(st, b, {jet("j1"), plain("p"), jet("j2")});
  ASSERT_FALSE(err);
  EXPECT_TRUE(c.written);
  EXPECT_TRUE(b.loginsCopy().empty()) << "the broker gets them only on apply";
  c.apply();
  mqttLogins first = b.loginsCopy();
  ASSERT_EQ(first.size(), 2u);

  struct stat s {};
  ASSERT_EQ(stat(d.file("state/mqtt.json").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  auto [loaded, lerr] = loadMQTT(st);
  ASSERT_FALSE(lerr);
  EXPECT_EQ(loaded, first);

  // A restart: the stored logins, the same home, nothing written.
  mqttBroker b2;
  b2.setLogins(loaded);
  // With the file gone, even a rewrite of identical content would show, as the file would exist
  // again.
  std::filesystem::remove(d.file("state/mqtt.json"));
  auto [same, serr] = planLogins(st, b2, {jet("j1"), plain("p"), jet("j2")});
  ASSERT_FALSE(serr);
  EXPECT_FALSE(same.written);
  EXPECT_FALSE(std::filesystem::exists(d.file("state/mqtt.json")));

  // A new home: the machine without a KVM gets a JetKVM, j2 loses its own.
  auto [next, nerr] = planLogins(st, b2, {jet("j1"), jet("p"), plain("j2")});
  ASSERT_FALSE(nerr);
  EXPECT_TRUE(next.written);
  // This plan is never applied, so b2 still holds the logins of j1 and j2 while the file already
  // has those of j1 and p. The undo below relies on that difference.
  auto [stored, rerr] = loadMQTT(st);
  ASSERT_FALSE(rerr);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at("j1"), first.at("j1"));
  EXPECT_NE(stored.at("p").user, first.at("j1").user);
  EXPECT_EQ(stored.count("j2"), 0u);

  // The home could not be stored: the file goes back to what the broker holds.
  next.undo();
  auto [back, berr] = loadMQTT(st);
  ASSERT_FALSE(berr);
  EXPECT_EQ(back, first);
}

// A missing file counts as no logins yet, but one that can't be read as logins is an error. The
// three texts are cut-off JSON, an array where an object belongs, and a user that is a number.
TEST_F(mqttStore, missingFileIsEmptyAndDamagedOnesFailWithTheirName) {
  auto [none, err] = loadMQTT(st);
  ASSERT_FALSE(err);
  EXPECT_TRUE(none.empty());
  for (const char* text : {"{", "[]", R"({"m":{"user":5,"password":"x"}})"}) {
    SCOPED_TRACE(text);
    testing::writeFile(d.file("state/mqtt.json"), text);
    auto [l, lerr] = loadMQTT(st);
    EXPECT_EQ(lerr.Text().rfind("mqtt.json: ", 0), 0u) << lerr.Text();
  }
}

ifaceInfo iface(const std::string& name, std::vector<uint8_t> ip) {
  return {name, flagUp | flagBroadcast, {{ip, {255, 255, 255, 0}}}, {}};
}

TEST(mqttAddresses, leaveOutOverlayVPNsAndKeepAHostName) {
  auto got = mqttAddresses(
      {iface("tailscale0", {100, 101, 102, 103}), iface("eth0", {192, 168, 1, 5})}, "box");
  EXPECT_EQ(got, std::vector<std::string>{"192.168.1.5"});
  // Only an overlay address: it is left out and the host name is not put in its place.
  EXPECT_TRUE(mqttAddresses({iface("tailscale0", {100, 64, 0, 1})}, "box").empty());
  // The host name stands in only when there is no interface address at all.
  EXPECT_EQ(mqttAddresses({}, "box"), std::vector<std::string>{"box"});
}

// Writes a home.json (and maybe mqtt.json) and runs `relay mqtt` through the program.
testing::ProgramResult relayMQTT(const TempDir& d, const std::vector<machine>& ms,
                                 const std::string& mqttJSON, std::vector<std::string> flags) {
  relayStore st(d.file("state"), static_cast<int>(geteuid()));
  std::filesystem::create_directories(d.file("state"));
  EXPECT_FALSE(st.writeJSON("home.json", toJSON(homeFile{"Home", 1, ms})));
  // An empty mqttJSON writes nothing and removes nothing, so a file from an earlier call with the
  // same directory stays in use.
  if (!mqttJSON.empty()) testing::writeFile(d.file("state/mqtt.json"), mqttJSON);
  std::vector<std::string> argv = {programPath(), "relay", "mqtt", "--state", d.file("state")};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return runProgram(argv);
}

TEST(relayMQTTCommand, printsTheSettingsPageOfEachJetKVM) {
  ASSERT_FALSE(programPath().empty());
  TempDir d;
  auto r = relayMQTT(d, {jet("j1"), plain("p"), jet("j2")},
                     R"({"j1":{"user":"vantoric-0a0b0c0d","password":"abcdefghijklmnopqrst"}})",
                     {"--port", "8883"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Six lines for j1 with its blank separator and two for j2; p has no KVM and is left out.
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0], "Machine j1");
  // The address depends on the machine running the test, so only the label is compared.
  EXPECT_EQ(lines[1].rfind("  Broker Address: ", 0), 0u);
  EXPECT_EQ(lines[2], "  Port:           Custom, 8883");
  EXPECT_EQ(lines[3], "  Username:       vantoric-0a0b0c0d");
  EXPECT_EQ(lines[4], "  Password:       abcdefghijklmnopqrst");
  EXPECT_EQ(lines[5], "  Enable MQTT and Remote Control on, Use TLS off.");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "Machine j2");
  EXPECT_EQ(lines[8],
            "  The relay has not made a login for it yet: start the relay, which makes it.");
  EXPECT_FALSE(std::filesystem::exists(d.file("state/jetkvm.json")));

  // The directory is reused on purpose: j1's login from the first run is still stored, and without
  // one no port line would be printed.
  auto dflt = relayMQTT(d, {jet("j1")}, "", {});
  ASSERT_EQ(dflt.code, 0) << dflt.err;
  EXPECT_NE(dflt.out.find("\n  Port:           Auto, 1883\n"), std::string::npos) << dflt.out;

  // A fresh directory, since d already has an mqtt.json.
  TempDir e;
  auto none = relayMQTT(e, {plain("p")}, "", {});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no machine has a JetKVM\n");
  EXPECT_FALSE(std::filesystem::exists(e.file("state/mqtt.json"))) << "it makes no login";

  TempDir f;
  auto bad = relayMQTT(f, {jet("j1")}, "{", {});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("mqtt.json: "), std::string::npos) << bad.err;
}

TEST(relayMQTTEndToEnd, aStartedRelayAcceptsTheStoredLogin) {
  ASSERT_FALSE(programPath().empty());
  TempDir d;
  relayStore st(d.file("state"), static_cast<int>(geteuid()));
  std::filesystem::create_directories(d.file("state"));
  ASSERT_FALSE(st.writeJSON("home.json", toJSON(homeFile{"Home", 1, {jet("j1"), plain("p")}})));

  // Port 0 lets the system pick a free port, so the real one has to be read from the relay's log.
  auto [rp, err] = RelayProcess::Start({.state = d.file("state"),
                                        .extra = {"--mqtt", "127.0.0.1:0"}});
  ASSERT_FALSE(err) << err.Text();
  int at = rp->waitFor("mqtt: JetKVMs connect on port ");
  ASSERT_GE(at, 0) << rp->dump();
  std::string line = rp->lines()[static_cast<size_t>(at)];
  // For a line ending in "on port 41234" this is the index of the 4. If the line ends in no digit
  // it equals the line's size, which the next check refuses.
  size_t digits = line.find_last_not_of("0123456789") + 1;
  ASSERT_TRUE(line.substr(0, digits).ends_with("on port ") && digits < line.size()) << line;
  std::string port = line.substr(digits);

  auto [logins, lerr] = loadMQTT(st);
  ASSERT_FALSE(lerr);
  ASSERT_EQ(logins.size(), 1u);
  const mqttLogin& l = logins.at("j1");
  // With QoS 1 the client waits for the broker's acknowledgement, so exit code 0 means the message
  // was taken and not merely sent.
  auto pub = [&](const std::string& password) {
    return runProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-u", l.user, "-P",
                       password, "-V", "mqttv311", "-q", "1", "--will-topic", "jk/status", "-t",
                       "jk/atx/state", "-m", R"({"power":true,"hdd":false})"});
  };
  auto ok = pub(l.password);
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err << rp->dump();
  // Same length and alphabet as a real password, so it is the value that gets refused and not the
  // form.
  auto wrong = pub("aaaaaaaaaaaaaaaaaaaa");
  EXPECT_NE(wrong.code, 0);
  EXPECT_EQ(rp->Stop(), 0);
}

}  // namespace
}  // namespace vantoric
