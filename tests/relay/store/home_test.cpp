// home_test.cpp: the home description: the rules a new home must pass, origins, pinned host-key
// lines, reading a set-home request, sealed logins, and set-home and get-home through a served
// connection.
#include "relay/store/home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "base/stream.h"
#include "channel/crypto.h"
#include "channel/identity.h"
#include "relay/server.h"
#include "relay/store/store.h"
#include "support/phone.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using base::OJson;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readFile;
using testing::TempDir;

// A length-prefixed SSH string: a 32-bit big-endian length, then the bytes.
std::string sshString(std::string_view s) {
  std::string out;
  // The length is narrowed to 32 bits and then sent out one byte at a time, highest first. For the
  // 11 bytes of "ssh-ed25519" the four bytes are 0, 0, 0 and 11.
  uint32_t n = uint32_t(s.size());
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += s;
  return out;
}

// An SSH public-key blob: the type name as a string, then the key's own fields.
std::string keyBlob(std::string_view type, std::string_view key) { return sshString(type) += key; }

// A well-formed line shared by the tests below. The blob is 4 + 11 bytes of type name and 4 + 32
// bytes of key, 51 in all, so its base64 is 68 characters long with no padding.
const std::string ed25519Line =
    "ssh-ed25519 " + base::Base64Std(keyBlob("ssh-ed25519", sshString(std::string(32, 'Z'))));

// The baseline that passes validateHome unchanged. Tests break one field of it at a time, so a new
// rule that this machine fails would upset nearly every test here. The hex of the mac mixes upper
// and lower case because both are accepted, and the empty login means that the KVM has none.
machine goodMachine(const std::string& id) {
  machine m;
  m.id = id;
  m.name = "Desk " + id;
  m.host = "desk.lan";
  m.port = 22;
  m.user = "anna";
  m.mac = "aa:BB:cc:dd:ee:0f";
  m.os = "linux";
  m.hostKeys = {ed25519Line};
  m.kvm = kvmConfig{.kind = "pikvm",
                    .origin = "https://192.168.1.20",
                    .user = "admin",
                    .login = "",
                    .twoFactor = false,
                    .pin = "",
                    .http = false,
                    .board = "atx"};
  return m;
}

// Each case edits a good place and two good machines, then compares the whole message. An empty
// expected text means that the home is accepted, since an unset error has an empty text. Limits
// are tested on both sides where that matters: a place of 100 characters passes and one of 101
// does not.
TEST(validateHome, EachRuleInOrderWithItsMessage) {
  struct tc {
    std::string name;
    // The edit gets both the place and the machines by reference, so one case can break either or
    // both and show which is reported.
    std::function<void(std::string&, std::vector<machine>&)> edit;
    std::string err;
  };
  // Captured by reference in the "id of 65" case, so it has to live as long as the table.
  const std::string sixtyFive(65, 'x');
  tc cases[] = {
      {"acceptable", [](auto&, auto&) {}, ""},
      {"place of 100", [](auto& p, auto&) { p = std::string(100, 'a'); }, ""},
      {"place of 101", [](auto& p, auto&) { p = std::string(101, 'a'); },
       "place: at most 100 printable characters"},
      {"place with a tab", [](auto& p, auto&) { p = "a\tb"; },
       "place: at most 100 printable characters"},
      {"place not UTF-8", [](auto& p, auto&) { p = "caf\xe9"; },
       "place: at most 100 printable characters"},
      {"65 machines",
       [](auto&, auto& ms) {
         // The two good machines are dropped first, so the list holds exactly 65. The ids m0 to
         // m64 differ, which leaves the count as the one broken rule.
         ms.clear();
         for (int i = 0; i < 65; i++) ms.push_back(goodMachine("m" + std::to_string(i)));
       },
       "machines: at most 64"},
      {"empty id", [](auto&, auto& ms) { ms[1].id = ""; },
       "machines[1].id: 1 to 64 printable characters, no spaces"},
      {"id with a space", [](auto&, auto& ms) { ms[0].id = "m 1"; },
       "machines[0].id: 1 to 64 printable characters, no spaces"},
      {"id of 65", [&](auto&, auto& ms) { ms[0].id = sixtyFive; },
       "machines[0].id: 1 to 64 printable characters, no spaces"},
      {"id used twice", [](auto&, auto& ms) { ms[1].id = ms[0].id; }, "machines[1].id: used twice"},
      {"empty name", [](auto&, auto& ms) { ms[0].name = ""; },
       "machines[0].name: 1 to 64 printable characters"},
      {"name with a line break", [](auto&, auto& ms) { ms[0].name = "a\nb"; },
       "machines[0].name: 1 to 64 printable characters"},
      {"empty host", [](auto&, auto& ms) { ms[0].host = ""; },
       "machines[0].host: a name or an address"},
      {"host starting with -", [](auto&, auto& ms) { ms[0].host = "-o"; },
       "machines[0].host: a name or an address"},
      {"host with /", [](auto&, auto& ms) { ms[0].host = "a/b"; },
       "machines[0].host: a name or an address"},
      {"host of 254 bytes", [](auto&, auto& ms) { ms[0].host = std::string(254, 'h'); },
       "machines[0].host: a name or an address"},
      {"port 0", [](auto&, auto& ms) { ms[0].port = 0; }, "machines[0].port: 1 to 65535"},
      {"port 65536", [](auto&, auto& ms) { ms[0].port = 65536; }, "machines[0].port: 1 to 65535"},
      {"user with a space", [](auto&, auto& ms) { ms[0].user = "an na"; },
       "machines[0].user: at most 64 characters, no spaces; empty for a machine the relay does "
       "not sign in to"},
      {"empty user", [](auto&, auto& ms) { ms[0].user = ""; }, ""},
      {"mac with dashes", [](auto&, auto& ms) { ms[0].mac = "aa-bb-cc-dd-ee-ff"; },
       "machines[0].mac: XX:XX:XX:XX:XX:XX or empty"},
      {"mac not hex", [](auto&, auto& ms) { ms[0].mac = "aa:bb:cc:dd:ee:fg"; },
       "machines[0].mac: XX:XX:XX:XX:XX:XX or empty"},
      {"empty mac", [](auto&, auto& ms) { ms[0].mac = ""; }, ""},
      {"os in capitals", [](auto&, auto& ms) { ms[0].os = "Linux"; },
       "machines[0].os: linux, windows or other"},
      {"17 host keys",
       [](auto&, auto& ms) { ms[0].hostKeys = std::vector<std::string>(17, ed25519Line); },
       "machines[0].host_keys: at most 16"},
      {"second host key bad",
       [](auto&, auto& ms) {
         // The first key is good, so the index 1 in the message can only be the position of the
         // bad key and not that of the machine.
         ms[0].hostKeys = {ed25519Line, "junk"};
       },
       "machines[0].host_keys[1]: not a public key line"},
      {"kvm kind", [](auto&, auto& ms) { ms[0].kvm->kind = "ipmi"; },
       "machines[0].kvm.kind: pikvm or jetkvm"},
      {"kvm origin", [](auto&, auto& ms) { ms[0].kvm->origin = "https://192.168.1.20/"; },
       "machines[0].kvm.origin: http or https, a host and a port if it is not the scheme's, no "
       "path"},
      {"kvm user with a space", [](auto&, auto& ms) { ms[0].kvm->user = "ad min"; },
       "machines[0].kvm.user: at most 64 characters, no spaces"},
      {"pikvm without a user", [](auto&, auto& ms) { ms[0].kvm->user = ""; },
       "machines[0].kvm.user: a PiKVM needs a user"},
      {"jetkvm without a user",
       [](auto&, auto& ms) {
         // An empty user and the board "dc" are both refused for a pikvm in other cases. Here they
         // pass together because the kind is jetkvm, so all three fields change at once.
         ms[0].kvm->kind = "jetkvm";
         ms[0].kvm->user = "";
         ms[0].kvm->board = "dc";
       },
       ""},
      {"pin in capitals", [](auto&, auto& ms) { ms[0].kvm->pin = std::string(64, 'A'); },
       "machines[0].kvm.pin: 64 lowercase hex digits or empty"},
      {"pin of 63", [](auto&, auto& ms) { ms[0].kvm->pin = std::string(63, 'a'); },
       "machines[0].kvm.pin: 64 lowercase hex digits or empty"},
      {"pin of 64", [](auto&, auto& ms) { ms[0].kvm->pin = std::string(64, 'f'); }, ""},
      {"empty board", [](auto&, auto& ms) { ms[0].kvm->board = ""; },
       "machines[0].kvm.board: atx, dc or none"},
      {"pikvm on dc", [](auto&, auto& ms) { ms[0].kvm->board = "dc"; },
       "machines[0].kvm.board: a PiKVM is atx or none"},
      {"login with a space", [](auto&, auto& ms) { ms[0].kvm->login = "AQ x"; },
       "machines[0].kvm.login: not a sealed login"},
      {"login of 2049", [](auto&, auto& ms) { ms[0].kvm->login = std::string(2049, 'A'); },
       "machines[0].kvm.login: not a sealed login"},
      {"keep", [](auto&, auto& ms) { ms[0].kvm->login = "keep"; }, ""},
      // The first broken rule is the one reported.
      {"bad id before bad name",
       [](auto&, auto& ms) {
         // Both fields break a rule, and only the id's message may come back.
         ms[0].id = "";
         ms[0].name = "";
       },
       "machines[0].id: 1 to 64 printable characters, no spaces"},
      {"bad kind before bad login",
       [](auto&, auto& ms) {
         // The kind is checked ahead of the login, so the bad login stays unreported.
         ms[0].kvm->kind = "";
         ms[0].kvm->login = " ";
       },
       "machines[0].kvm.kind: pikvm or jetkvm"},
      {"earlier machine first",
       [](auto&, auto& ms) {
         // The os is checked late within a machine and the id early. Reporting the os of machine 0
         // shows that one machine is gone through before the next is looked at.
         ms[0].os = "";
         ms[1].id = "";
       },
       "machines[0].os: linux, windows or other"},
      {"place before machines",
       [](auto& p, auto& ms) {
         // A control character, so the place breaks its rule by what it holds and not by its
         // length.
         p = "\x01";
         ms[0].id = "";
       },
       "place: at most 100 printable characters"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string place = "Home";
    // Built anew for every case, so no edit carries over into the next one.
    std::vector<machine> ms = {goodMachine("m1"), goodMachine("m2")};
    c.edit(place, ms);
    EXPECT_EQ(validateHome(place, ms).Text(), c.err);
  }
}

TEST(validateHome, CountsCodePointsNotBytes) {
  // The place becomes 100 code points in 200 bytes. A limit that counted bytes would refuse it.
  std::string hundred;
  for (int i = 0; i < 100; i++) hundred += "\xc3\xa9";  // é, two bytes each
  EXPECT_FALSE(validateHome(hundred, {}));
  // One more character makes 101 code points, which is over the limit although the added character
  // is a single byte.
  EXPECT_TRUE(validateHome(hundred + "e", {}));
  machine m = goodMachine("\xe6\x9c\xba");  // one code point, three bytes
  // A machine without a KVM is valid, and so is the empty place passed below.
  m.kvm.reset();
  EXPECT_FALSE(validateHome("", {m}));
}

TEST(splitOrigin, PlainOriginsGiveTheAddressToDial) {
  struct {
    std::string in, scheme, hostPort;
  } cases[] = {
      {"https://192.168.1.20", "https", "192.168.1.20:443"},
      {"http://192.168.1.20", "http", "192.168.1.20:80"},
      {"https://kvm.lan:8443", "https", "kvm.lan:8443"},
      {"https://kvm.lan:", "https", "kvm.lan:443"},
      {"http://[fe80::1]:8080", "http", "[fe80::1]:8080"},
      {"https://[::1]", "https", "[::1]:443"},
      {"http://kvm:65535", "http", "kvm:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = splitOrigin(c.in);
    // Fatal, because the lines after it dereference the result.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->hostPort, c.hostPort);
  }
}

TEST(splitOrigin, RefusesAnythingButSchemeHostAndPort) {
  const std::string longHost(255 - 8, 'h');
  EXPECT_TRUE(splitOrigin("https://" + longHost));
  // Each entry departs from scheme, host and port in one way. Even a lone trailing slash is
  // refused, and so are a scheme in capitals and a port written with a leading zero or a plus
  // sign. An origin therefore has few spellings, which matters because resolveLogins matches a KVM
  // by its origin.
  for (const std::string& in : std::vector<std::string>{
           "https://192.168.1.20/",
           "HTTPS://192.168.1.20",
           "Https://kvm",
           "https://192.168.1.20:0443",
           "https://192.168.1.20:0",
           "https://192.168.1.20:65536",
           "https://192.168.1.20:+443",
           "https://admin@192.168.1.20",
           "https://admin:pw@192.168.1.20",
           "https://",
           "https://:443",
           "https://[]:443",
           "https://[fe80::1",
           "https://[not-v6]",
           "https://[fe80::1]x",
           "https://kvm?",
           "https://kvm?a=1",
           "https://kvm#top",
           "https://kvm/path",
           "https://-kvm",
           "https://kv m",
           "https://kv%41m",
           "https://fe80::1",
           "ftp://kvm",
           "https:kvm",
           "https:/kvm",
           "kvm:443",
           "",
           "https://" + longHost + "h",
       }) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(splitOrigin(in).has_value());
  }
}

// Two ways lead to acceptance. A line of a known type has to parse as a key, while one of an
// unknown type passes if its blob begins with that same type name. The blob for "ssh-fo" followed
// by "ok" spells "ssh-foo" right after the length field, so it is refused only if the length, 6
// against 7, is compared as well.
TEST(hostKeyLine, LibraryKeysAndNamedBlobsOfUnknownTypes) {
  // Padded base64. The "unpadded base64" case needs a blob whose encoding has padding to lose: 4 +
  // 7 + 2 bytes make 13, which is why its key is "kk". With "k" the blob is 12 bytes, and both
  // encodings would be the same.
  auto b64 = [](const std::string& s) { return base::Base64Std(s); };
  const std::string unknown = "ssh-foo@example.com " + b64(keyBlob("ssh-foo@example.com", "k"));
  // One space and enough filler to bring the line to exactly 8192 characters. The line is 52 long,
  // so the filler is 8139. The last case adds one more character and goes over the limit.
  const std::string pad = " " + std::string(8192 - unknown.size() - 1, 'c');
  struct {
    std::string name, line;
    bool ok;
  } cases[] = {
      {"ed25519", ed25519Line, true},
      {"with a comment", ed25519Line + " anna@desk", true},
      {"with options", "from=\"10.0.0.1\",no-pty " + ed25519Line + " anna@desk", true},
      {"type and blob disagree",
       "ssh-rsa " + b64(keyBlob("ssh-ed25519", sshString(std::string(32, 'Z')))), false},
      {"unknown type naming itself", unknown, true},
      {"unknown type with a comment of spaces", unknown + " a b c", true},
      {"unknown type, blob names another",
       "ssh-foo@example.com " + b64(keyBlob("ssh-bar@example.com", "k")), false},
      {"unknown type, blob is the type's prefix", "ssh-foo " + b64(keyBlob("ssh-fo", "ok")), false},
      {"type in capitals", "Ssh-foo " + b64(keyBlob("Ssh-foo", "k")), false},
      {"unpadded base64", "ssh-foo " + base::Base64RawStd(keyBlob("ssh-foo", "kk")), false},
      {"blob under 4 bytes", "ssh-foo " + b64("abc"), false},
      {"two spaces", "ssh-foo  " + b64(keyBlob("ssh-foo", "k")), false},
      {"one field", "ssh-foo", false},
      {"empty", "", false},
      {"line feed", ed25519Line + "\n", false},
      {"carriage return inside", unknown + "\r x", false},
      {"8192 bytes", unknown + pad, true},
      {"8193 bytes", unknown + pad + "c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain yes or no: hostKeyLine gives no reason, and validateHome turns a no into its "not a
    // public key line" message.
    EXPECT_EQ(hostKeyLine(c.line), c.ok);
  }
}

// These messages come from reading the JSON, before any rule of validateHome applies. Their paths
// use dots, as in machines.1, where validateHome writes machines[1]. A wrong element inside
// host_keys is reported under the list's name without an index. A port has to be a whole number
// that fits, so 22.5 and 1e30 count as wrong types.
TEST(parseHomeRequest, WrongTypesNameTheirPath) {
  struct {
    std::string req, err;
  } cases[] = {
      {R"({"place":1})", "place: wrong type"},
      {R"({"machines":{}})", "machines: wrong type"},
      {R"({"machines":[{"id":"a"},"m2"]})", "machines.1: wrong type"},
      {R"({"machines":[{"port":"22"}]})", "machines.0.port: wrong type"},
      {R"({"machines":[{"port":22.5}]})", "machines.0.port: wrong type"},
      {R"({"machines":[{"port":1e30}]})", "machines.0.port: wrong type"},
      {R"({"machines":[{"host_keys":"ssh-ed25519 AAAA"}]})", "machines.0.host_keys: wrong type"},
      {R"({"machines":[{"host_keys":[1]}]})", "machines.0.host_keys: wrong type"},
      {R"({"machines":[{"phone_keys":"yes"}]})", "machines.0.phone_keys: wrong type"},
      {R"({"machines":[{"kvm":"pikvm"}]})", "machines.0.kvm: wrong type"},
      {R"({"machines":[{},{"kvm":{"two_factor":0}}]})", "machines.1.kvm.two_factor: wrong type"},
      {R"([])", "not the form expected"},
      {R"("set-home")", "not the form expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req);
    auto [v, perr] = base::ParseJSON(c.req);
    // Every request in the table is valid JSON, so an error after this point comes from
    // parseHomeRequest.
    ASSERT_FALSE(perr);
    EXPECT_EQ(parseHomeRequest(v).err.Text(), c.err);
  }
}

TEST(parseHomeRequest, ReadsThePlaceAndMachinesAndIgnoresTheEnvelope) {
  // The request carries fields that belong to the message and not to the home: t, id and rev. They
  // are passed over. "Place" with a capital still matches, and a null stands for a field that was
  // left out.
  auto [v, perr] = base::ParseJSON(
      R"({"t":"set-home","id":9,"rev":40,"Place":"Flat","machines":[
        {"id":"m1","port":22,"host_keys":null,"kvm":{"kind":"jetkvm","login":"keep"}},
        {"id":"m2","kvm":null,"phone_keys":true}]})");
  ASSERT_FALSE(perr);
  auto [hr, err] = parseHomeRequest(v);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(hr.place, "Flat");
  // Fatal, since the checks below index into the list.
  ASSERT_EQ(hr.machines.size(), 2u);
  EXPECT_EQ(hr.machines[0].port, 22);
  EXPECT_TRUE(hr.machines[0].hostKeys.empty());
  ASSERT_TRUE(hr.machines[0].kvm);
  // The word "keep" is passed through as it came. Turning it into a stored login is the work of
  // resolveLogins.
  EXPECT_EQ(hr.machines[0].kvm->login, "keep");
  EXPECT_FALSE(hr.machines[1].kvm);
  EXPECT_TRUE(hr.machines[1].phoneKeys);

  // Missing machines and null machines both read as an empty list without an error.
  for (const char* empty : {R"({"t":"set-home"})", R"({"machines":null})"}) {
    auto [e, eerr] = base::ParseJSON(empty);
    ASSERT_FALSE(eerr);
    auto [none, nerr] = parseHomeRequest(e);
    EXPECT_FALSE(nerr);
    EXPECT_TRUE(none.machines.empty());
  }
}

// A relay value holding only a seal key: all that resolveLogins needs.
struct sealFixture {
  // EXPECT is used because a fatal assertion returns from its function, which a constructor does
  // not allow. Each fixture makes a new key, so a login sealed for one does not open with another.
  sealFixture() {
    auto [k, err] = channel::GenerateP256();
    EXPECT_FALSE(err);
    r.setSealKey(k);
  }
  // Seals as a phone does, with the relay's public point alone. The machine has to have a KVM. Its
  // id, origin and user go into the seal, so they need their final values before this call.
  std::string sealFor(const machine& m, std::string_view login) {
    return phone::SealLogin(r.sealKey().PublicPoint(), m.id, m.kvm->origin, m.kvm->user, login);
  }
  relay r;
};

TEST(resolveLogins, SealedLoginsMustOpenAndAreKeptSealed) {
  sealFixture f;
  machine plain = goodMachine("m1");
  machine sealed = goodMachine("m2");
  // Sealed from the machine's own fields, so at this point all of them agree with the seal.
  sealed.kvm->login = f.sealFor(sealed, "hunter2");
  std::vector<machine> ms = {plain, sealed};
  EXPECT_FALSE(f.r.resolveLogins(ms, {}));
  // Opening is only a check. The list still holds the sealed text afterwards and not the password.
  EXPECT_EQ(ms[1].kvm->login, sealed.kvm->login);
  // A KVM without a login passes and stays without one.
  EXPECT_EQ(ms[0].kvm->login, "");

  // Bound to the machine, the origin and the user it was sealed for.
  struct {
    std::string name;
    // Changes one thing after sealing: a field that the seal is bound to, or the sealed text
    // itself.
    std::function<void(machine&)> edit;
  } moves[] = {
      {"another machine", [](machine& m) { m.id = "m3"; }},
      {"another origin", [](machine& m) { m.kvm->origin = "https://192.168.1.21"; }},
      {"another user", [](machine& m) { m.kvm->user = "root"; }},
      {"cut short", [](machine& m) { m.kvm->login.resize(m.kvm->login.size() - 4); }},
  };
  for (const auto& mv : moves) {
    SCOPED_TRACE(mv.name);
    // The altered machine is the second one, so the index 1 in the message shows that the right
    // machine is named. The first has no login and cannot fail.
    std::vector<machine> moved = {plain, sealed};
    mv.edit(moved[1]);
    EXPECT_EQ(f.r.resolveLogins(moved, {}).Text(), "machines[1].kvm.login: does not open");
  }

  // Sealed to some other relay's key.
  sealFixture other;
  std::vector<machine> foreign = {sealed};
  // The id, origin and user are the same as before, and only the key differs.
  foreign[0].kvm->login = other.sealFor(sealed, "hunter2");
  EXPECT_EQ(f.r.resolveLogins(foreign, {}).Text(), "machines[0].kvm.login: does not open");
}

TEST(resolveLogins, KeepTakesTheStoredLoginOfTheSameKVM) {
  sealFixture f;
  // Stands for the home the relay already holds, from which "keep" is answered.
  homeFile current;
  current.machines = {goodMachine("m1"), goodMachine("m2")};
  current.machines[0].kvm->login = f.sealFor(current.machines[0], "pw1");
  current.machines[1].kvm->login = "";  // a KVM without a login has none to keep

  // The request is made from a fresh machine, so the stored login can only have come from current.
  std::vector<machine> ms = {goodMachine("m1")};
  ms[0].kvm->login = "keep";
  ASSERT_FALSE(f.r.resolveLogins(ms, current));
  EXPECT_EQ(ms[0].kvm->login, current.machines[0].kvm->login);

  // One message covers every reason for having nothing to keep: the machine is unknown, its KVM
  // differs, or no login was stored.
  const std::string none = "machines[0].kvm.login: the relay holds none to keep for this KVM";
  struct {
    std::string name;
    // Each edit breaks the match with the stored KVM in one way: the machine's id, or the KVM's
    // origin, user or kind. The last case does match machine m2, but the login stored there is
    // empty.
    std::function<void(machine&)> edit;
  } cases[] = {
      {"origin changed", [](machine& m) { m.kvm->origin = "https://192.168.1.99"; }},
      {"user changed", [](machine& m) { m.kvm->user = "root"; }},
      {"kind changed",
       [](machine& m) {
         m.kvm->kind = "jetkvm";
         m.kvm->board = "atx";
       }},
      {"machine renamed", [](machine& m) { m.id = "m9"; }},
      {"stored KVM has no login", [](machine& m) { m.id = "m2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<machine> changed = {goodMachine("m1")};
    changed[0].kvm->login = "keep";
    c.edit(changed[0]);
    EXPECT_EQ(f.r.resolveLogins(changed, current).Text(), none);
  }
  // With an empty stored home, a new machine cannot ask to keep a login.
  std::vector<machine> fresh = {goodMachine("m1")};
  fresh[0].kvm->login = "keep";
  EXPECT_EQ(f.r.resolveLogins(fresh, {}).Text(), none);
}

// A relay built on a temporary state directory, serving one paired phone over an in-memory pipe.
class SetHomeTest : public ::testing::Test {
 protected:
  // Lists the phone in the store directly, so no pairing is needed. Its role is left empty, which
  // means that it may manage the relay. If a fatal check fails here, TearDown still runs, and
  // stop() copes with whatever was not set up.
  void SetUp() override {
    auto [k, perr] = st.prepare();
    ASSERT_FALSE(perr) << perr.Text();
    // Kept for start(), which the restart test calls a second time. The new relay has to come up
    // with the same keys, or the login stored before the restart would no longer open.
    keys = k;
    deviceRec rec;
    rec.Name = "phone";
    ASSERT_FALSE(st.addDeviceWith(key.pub, now(), rec).err);
    start();
  }
  void TearDown() override { stop(); }

  static base::Time now() { return std::chrono::system_clock::now(); }

  // Builds a relay from the state directory and connects the phone to it. It can be called again
  // after stop(), and the new relay then reads what the earlier one saved.
  void start() {
    auto [r, err] = newRelay(st, keys.id, keys.signer, keys.sshLine, keys.host, 7420,
                             10 * base::Second, base::LogFunc([this](const std::string& line) {
                               // The relay logs from the serving thread while the test reads the
                               // lines from its own, so both sides take the lock.
                               std::lock_guard lk(logMu);
                               logged.push_back(line);
                             }));
    ASSERT_FALSE(err) << err.Text();
    rel = std::move(r);
    auto [a, b] = base::Pipe("phone", "relay");
    std::shared_ptr<base::Stream> relayEnd = std::move(b);
    // The relay's end runs on its own thread and is started before the phone connects, because the
    // handshake below needs the other side to answer. The lambda keeps its own hold on the stream.
    serving = std::jthread([this, relayEnd] { rel->handleConn(relayEnd); });
    auto [c, cerr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(a)), key);
    ASSERT_FALSE(cerr) << cerr.Text();
    conn = std::move(c);
  }
  // The order matters. Closing the phone's end lets handleConn return, the join waits for that,
  // and only then may the relay it was running on be destroyed. Calling it twice does no harm, as
  // both steps check whether there is anything left to do.
  void stop() {
    if (conn) conn->Close();
    if (serving.joinable()) serving.join();
    conn.reset();
    rel.reset();
  }

  // Sends req and returns the reply, parsed.
  OJson ask(const OJson& req) {
    // EXPECT is used throughout because the function returns a value. The next message received is
    // taken as the reply, so there must be no other request under way.
    EXPECT_FALSE(conn->Send(base::JSONCompact(req)));
    conn->Stream().SetReadDeadline(base::MonoNow() + 30 * base::Second);  // a hang guard only
    auto [text, err] = conn->Recv();
    EXPECT_FALSE(err) << err.Text();
    auto [v, perr] = base::ParseJSON(text);
    EXPECT_FALSE(perr) << text;
    return v;
  }
  OJson setHome(int64_t id, const std::string& place, OJson machines) {
    // The place and the list are not checked here, so a test can send a home that the relay has to
    // refuse.
    return ask(OJson{{"t", "set-home"}, {"id", id}, {"place", place}, {"machines", machines}});
  }
  static OJson error(int64_t id, const std::string& code, const std::string& message) {
    return OJson{{"code", code}, {"id", id}, {"message", message}, {"t", "error"}};
  }
  // Looks for the whole line, not a part of it, and does not wait. A test that calls it after a
  // reply relies on the relay logging the line before it answers.
  bool logs(const std::string& line) {
    std::lock_guard lk(logMu);
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }
  std::string deviceLabel() const { return "device " + channel::ID(key.pub); }

  // One machine whose PiKVM login is sealed to this relay.
  OJson sealedMachine(const std::string& password) {
    // Reads the seal key from the running relay, so start() has to have been called. The result
    // passes resolveLogins as long as its id, origin and user stay as they are.
    machine m = goodMachine("m1");
    m.kvm->login =
        phone::SealLogin(rel->sealKey().PublicPoint(), m.id, m.kvm->origin, m.kvm->user, password);
    return toJSON(m);
  }

  // Declared first because the store below is built on its path. Members are destroyed in reverse
  // order, so the directory also outlasts everything that uses it.
  TempDir dir;
  relayStore st{dir.path(), int(geteuid())};
  relayKeys keys;
  phone::Key key = phone::Key::New();
  std::unique_ptr<relay> rel;
  std::unique_ptr<phone::Conn> conn;
  std::jthread serving;
  // Guards logged.
  std::mutex logMu;
  std::vector<std::string> logged;
};

TEST_F(SetHomeTest, StoresTheHomeShowsKeepAndSurvivesARestart) {
  EXPECT_EQ(
      ask(OJson{{"t", "get-home"}, {"id", 1}}),
      (OJson{{"id", 1}, {"machines", OJson::array()}, {"place", ""}, {"rev", 0}, {"t", "ok"}}));

  OJson m = sealedMachine("correct horse");
  // Remembered as text, to be compared with the file and with the relay's copy in memory.
  const std::string sealed = m["kvm"]["login"].get<std::string>();
  // A relay with no home yet answers rev 0, as checked above. Each home that is saved raises it by
  // one, so this first one is rev 1.
  EXPECT_EQ(setHome(2, "Flat", OJson::array({m})), (OJson{{"id", 2}, {"rev", 1}, {"t", "ok"}}));
  EXPECT_TRUE(logs("home set by " + deviceLabel() + ": 1 machines, rev 1"));

  OJson got = ask(OJson{{"t", "get-home"}, {"id", 3}});
  EXPECT_EQ(got["place"], "Flat");
  EXPECT_EQ(got["rev"], 1);
  ASSERT_EQ(got["machines"].size(), 1u);
  // A phone never gets the sealed text back, only the word that lets it send the home again
  // without knowing the password.
  EXPECT_EQ(got["machines"][0]["kvm"]["login"], "keep");

  // The answer sent back unchanged keeps the stored login.
  EXPECT_EQ(setHome(4, "Flat", got["machines"]), (OJson{{"id", 4}, {"rev", 2}, {"t", "ok"}}));
  // The file has to hold the sealed login itself. The password must not be in it, and neither must
  // "keep", which would mean that the word was stored in place of the login it stands for.
  std::string file = readFile(dir.file("home.json"));
  EXPECT_THAT(file, HasSubstr(sealed));
  EXPECT_THAT(file, Not(HasSubstr("correct horse")));
  EXPECT_THAT(file, Not(HasSubstr("keep")));
  EXPECT_EQ(rel->homeCopy().machines.at(0).kvm->login, sealed);

  // Only the state directory, the keys and the phone's key carry over, so what the new relay knows
  // of the home was read from disk.
  stop();
  start();
  homeFile h = rel->homeCopy();
  EXPECT_EQ(h.place, "Flat");
  EXPECT_EQ(h.rev, 2);
  ASSERT_EQ(h.machines.size(), 1u);
  EXPECT_EQ(h.machines[0].kvm->login, sealed);
  // An empty home is a valid one and counts as a change: rev 3 follows the rev 2 that was read
  // back from the file.
  EXPECT_EQ(setHome(5, "", OJson::array()), (OJson{{"id", 5}, {"rev", 3}, {"t", "ok"}}));
  EXPECT_EQ(ask(OJson{{"t", "get-home"}, {"id", 6}})["machines"], OJson::array());
}

TEST_F(SetHomeTest, RefusalsChangeNothing) {
  // Gives the refusals something to damage: a home at rev 1 with a stored login.
  ASSERT_EQ(setHome(1, "Flat", OJson::array({sealedMachine("pw")}))["t"], "ok");
  const std::string before = readFile(dir.file("home.json"));

  // Valid by itself. It breaks a rule only when it is listed twice in one request.
  OJson twice = toJSON(goodMachine("m1"));
  // Asks to keep the login of m1 while moving its KVM to another address. If that were allowed,
  // the stored password would go to whatever answers there.
  OJson moved = sealedMachine("pw");
  moved["kvm"]["login"] = "keep";
  moved["kvm"]["origin"] = "https://192.168.1.21";
  // The seal is genuine but was made for m1, so it does not open under the id m2.
  OJson otherSeal = sealedMachine("pw");
  otherSeal["id"] = "m2";
  struct {
    OJson req, want;
  } cases[] = {
      {OJson{{"t", "set-home"}, {"id", 2}, {"machines", OJson::array({twice, twice})}},
       error(2, "bad-home", "machines[1].id: used twice")},
      {OJson{{"t", "set-home"}, {"id", 3}, {"place", false}},
       error(3, "bad-home", "place: wrong type")},
      {OJson{{"t", "set-home"}, {"id", 4}, {"machines", OJson::array({moved})}},
       error(4, "bad-home", "machines[0].kvm.login: the relay holds none to keep for this KVM")},
      {OJson{{"t", "set-home"}, {"id", 5}, {"machines", OJson::array({otherSeal})}},
       error(5, "bad-home", "machines[0].kvm.login: does not open")},
  };
  // All requests go over one connection, so this also shows that a refusal leaves the connection
  // usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.dump());
    EXPECT_EQ(ask(c.req), c.want);
  }
  // Compared byte for byte. The rev in memory has not moved either, so a refused request does not
  // use up a number.
  EXPECT_EQ(readFile(dir.file("home.json")), before);
  EXPECT_EQ(rel->homeCopy().rev, 1);
}

TEST_F(SetHomeTest, UseDeviceMayNotSetTheHome) {
  // The phone connected while it could still manage. The refusal that follows shows that the right
  // is looked up for each request and not once per connection.
  ASSERT_FALSE(st.setRole(channel::ID(key.pub), "use").err);
  EXPECT_EQ(setHome(1, "", OJson::array()),
            error(1, "not-allowed", "this device can use the relay but not manage it"));
  // No home was set before, so the file would exist only if the refused request had been written.
  EXPECT_FALSE(std::filesystem::exists(dir.file("home.json")));
}

TEST_F(SetHomeTest, FailedHomeWriteKeepsTheOldHomeAndPutsTheLoginsBack) {
  // The home that has to survive the failures below: "Flat" at rev 1, with no machines.
  ASSERT_EQ(setHome(1, "Flat", OJson::array())["t"], "ok");
  // The JetKVM logins step, done here with the real store: previous logins, then new ones.
  ASSERT_FALSE(st.writeJSON("mqtt.json", OJson{{"m0", "old"}}));
  // The exact text is kept so that the undo can be checked byte for byte.
  const std::string previous = readFile(dir.file("mqtt.json"));
  bool applied = false;
  // Stands in for the step that saves the logins. The relay calls it before writing home.json and
  // gets back two actions: undo, for when the home cannot be saved, and apply, for when it is.
  rel->homeLogins = [&](const std::vector<machine>& ms) -> base::Result<loginsChange> {
    // Gives the test a way to make this step fail: a request with no machines.
    if (ms.empty()) return {{}, base::Error::New("no random bytes")};
    if (auto err = st.writeJSON("mqtt.json", OJson{{ms[0].id, "new"}})) return {{}, err};
    loginsChange lc;
    lc.written = true;
    // The old text is captured by value, so the undo does not depend on what the file holds by
    // then.
    lc.undo = [&, previous] { testing::writeFile(dir.file("mqtt.json"), previous); };
    lc.apply = [&] { applied = true; };
    return {lc, {}};
  };

  // A directory where home.json goes: the rename onto it fails.
  std::filesystem::remove(dir.file("home.json"));
  std::filesystem::create_directory(dir.file("home.json"));
  OJson ms = OJson::array({toJSON(goodMachine("m1"))});
  // The new logins were already on disk when the write of home.json failed, so this reply is right
  // only if the undo ran as well, which the next line checks.
  EXPECT_EQ(setHome(2, "Other", ms), error(2, "failed", "the relay could not save the home"));
  EXPECT_EQ(readFile(dir.file("mqtt.json")), previous);
  // New logins must not take effect for a home that was not saved.
  EXPECT_FALSE(applied);
  // The copy in memory still matches the last home that was saved, both in its rev and in its
  // machines.
  homeFile h = rel->homeCopy();
  EXPECT_EQ(h.place, "Flat");
  EXPECT_EQ(h.rev, 1);
  EXPECT_TRUE(h.machines.empty());
  {
    std::lock_guard lk(logMu);
    // Only the start of the line is compared, because the rest is the reason for the failure and
    // may differ between systems.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                            [](const std::string& l) { return l.rfind("home.json: ", 0) == 0; }));
  }

  // home.json is still a directory here, so both steps would fail. The message names the logins,
  // which shows that their step comes first and ends the request.
  EXPECT_EQ(setHome(3, "Other", OJson::array()),
            error(3, "failed", "the relay could not save the MQTT logins"));
  EXPECT_TRUE(logs("mqtt.json: no random bytes"));

  std::filesystem::remove(dir.file("home.json"));
  // The rev is 2 and not 4: the two failed attempts took no number.
  EXPECT_EQ(setHome(4, "Other", ms), (OJson{{"id", 4}, {"rev", 2}, {"t", "ok"}}));
  EXPECT_TRUE(applied);
  EXPECT_THAT(readFile(dir.file("mqtt.json")), HasSubstr("\"m1\": \"new\""));
}

// The real program: a home set over the network is shown with "keep" and outlives a restart.
TEST(SetHomeProcessTest, HomeSetOverTheNetworkSurvivesARestart) {
  TempDir dir;
  // The test fills the state directory before the program starts, so the phone is already listed
  // when it connects.
  relayStore st(dir.path(), int(geteuid()));
  ASSERT_FALSE(st.prepare().err);
  phone::Key key = phone::Key::New();
  deviceRec rec;
  rec.Name = "phone";
  ASSERT_FALSE(st.addDeviceWith(key.pub, std::chrono::system_clock::now(), rec).err);

  // Unlike ask() in the fixture, this one passes over "state" messages, which the running program
  // may send between a request and its reply. The deadline is set anew for each message.
  auto ask = [](phone::Conn& c, const OJson& req) {
    EXPECT_FALSE(c.Send(base::JSONCompact(req)));
    for (;;) {
      // A hang guard only.
      c.Stream().SetReadDeadline(base::MonoNow() + 30 * base::Second);
      auto [text, err] = c.Recv();
      // The error becomes a JSON value, so the comparison at the caller fails and prints the
      // reason.
      if (err) return OJson{{"recv", err.Text()}};
      auto [v, perr] = base::ParseJSON(text);
      if (perr || v.value("t", "") != "state") return v;
    }
  };
  // Returns null when the dial fails, so the caller has to check the pointer before using it.
  auto connect = [&](testing::RelayProcess& p) -> std::unique_ptr<phone::Conn> {
    auto [s, err] = base::DialTCP(p.addr(), 10 * base::Second);
    EXPECT_FALSE(err) << err.Text();
    if (err) return nullptr;
    auto [c, cerr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key);
    EXPECT_FALSE(cerr) << cerr.Text();
    // The move is needed because c is a structured binding, which a return statement does not move
    // by itself.
    return std::move(c);
  };

  testing::RelayProcess::Options opts;
  opts.state = dir.path();
  // Declared outside the block because it is compared with the file after the first program has
  // ended.
  std::string sealed;
  {
    auto [p, err] = testing::RelayProcess::Start(opts);
    ASSERT_FALSE(err) << err.Text();
    auto c = connect(*p);
    ASSERT_TRUE(c);
    // The phone seals to the key the relay announces.
    OJson info = ask(*c, OJson{{"t", "info"}, {"id", 1}});
    // The key is sent as base64 in the URL alphabet without padding. A missing key becomes an
    // empty string here.
    auto [point, derr] = base::DecodeBase64RawURL(info["relay"].value("seal_key", std::string()));
    ASSERT_FALSE(derr) << info.dump();
    machine m = goodMachine("m1");
    m.host = "127.0.0.1";
    m.port = 1;
    // Sealed after the other fields are set. The id, origin and user have to be final by now,
    // while the host and port are not part of the seal.
    m.kvm->login = phone::SealLogin(point, m.id, m.kvm->origin, m.kvm->user, "pw");
    sealed = m.kvm->login;
    EXPECT_EQ(ask(*c, OJson{{"t", "set-home"},
                            {"id", 2},
                            {"place", "Flat"},
                            {"machines", OJson::array({toJSON(m)})}}),
              (OJson{{"id", 2}, {"rev", 1}, {"t", "ok"}}));
    // waitFor gives a negative number if the line does not appear.
    EXPECT_GE(p->waitFor("home set by device " + channel::ID(key.pub) + ": 1 machines, rev 1"), 0);
    EXPECT_EQ(ask(*c, OJson{{"t", "get-home"}, {"id", 3}})["machines"][0]["kvm"]["login"], "keep");
    c->Close();
    // A clean exit is required before the file is read and the second program is started on the
    // same directory.
    EXPECT_EQ(p->Stop(), 0);
  }
  EXPECT_THAT(readFile(dir.file("home.json")), HasSubstr(sealed));

  // Same options and so the same state directory, but a new process, which knows the home only
  // from disk.
  auto [p, err] = testing::RelayProcess::Start(opts);
  ASSERT_FALSE(err) << err.Text();
  auto c = connect(*p);
  ASSERT_TRUE(c);
  OJson got = ask(*c, OJson{{"t", "get-home"}, {"id", 1}});
  EXPECT_EQ(got["place"], "Flat");
  // Loading the home does not raise its rev.
  EXPECT_EQ(got["rev"], 1);
  EXPECT_EQ(got["machines"][0]["id"], "m1");
  EXPECT_EQ(got["machines"][0]["kvm"]["login"], "keep");
}

}  // namespace
}  // namespace vantoric
