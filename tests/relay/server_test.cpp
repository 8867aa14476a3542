// server_test.cpp: End-to-end tests of the connection server, the request envelope, pairing,
// joining and device management: the real `vantoric relay` process on loopback, spoken to by the
// phone stand-in.
#include "relay/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "channel/code.h"
#include "channel/crypto.h"
#include "channel/identity.h"
#include "relay/store/store.h"
#include "support/fake_time.h"
#include "support/local_relay.h"
#include "support/phone.h"
#include "support/process.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vantoric {
namespace {

using base::OJson;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RelayProcess;
using ::testing::StartsWith;
using testing::TempDir;

// Guards against a hang only; nothing here measures speed.
constexpr base::Duration hangGuard = 30 * base::Second;

base::Time now() { return std::chrono::system_clock::now(); }

// One phone: its long-lived key and, once connected, its channel to the relay.
struct Phone {
  phone::Key key = phone::Key::New();
  std::unique_ptr<phone::Conn> conn;
  std::string id() const { return channel::ID(key.pub); }
};

base::Result<std::unique_ptr<phone::Conn>> dial(const std::string& addr, const phone::Key& key) {
  auto [s, err] = base::DialTCP(addr, 10 * base::Second);
  if (err) return {nullptr, err};
  return phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key);
}

// The next frame from the relay, as text.
base::Result<std::string> recvText(phone::Conn& c) {
  c.Stream().SetReadDeadline(base::MonoNow() + hangGuard);
  return c.Recv();
}

bool isState(const std::string& text) {
  auto [v, err] = base::ParseJSON(text);
  return !err && v.is_object() && v.value("t", "") == "state";
}

// Sends req and returns the text of the first reply, skipping state pushes.
std::string ask(phone::Conn& c, const std::string& req) {
  if (base::Error err = c.Send(req)) return "send failed: " + err.Text();
  for (;;) {
    auto [text, err] = recvText(c);
    if (err) return "recv failed: " + err.Text();
    if (!isState(text)) return text;
  }
}

OJson parse(const std::string& text) {
  auto [v, err] = base::ParseJSON(text);
  EXPECT_FALSE(err) << text;
  return v;
}

// Whether the relay ended the connection: the next read finds the stream closed (state pushes
// that were already on their way are skipped).
bool closedByRelay(phone::Conn& c) {
  for (;;) {
    auto [text, err] = recvText(c);
    if (err) return !err.Is(base::ErrTimeout);
    if (!isState(text)) return false;
  }
}

std::string errorReply(int64_t id, const std::string& code, const std::string& message) {
  return base::Sprintf(R"({"code":"%s","id":%d,"message":%s,"t":"error"})", code, id,
                       base::JSONCompact(OJson(message)));
}

// A well-formed ssh-ed25519 line and its SHA256 fingerprint, computed here from the wire form.
struct sshLine {
  std::string line, fingerprint;
};
sshLine ed25519Line() {
  auto put = [](std::string& out, std::string_view s) {
    uint32_t n = uint32_t(s.size());
    out += char(n >> 24);
    out += char(n >> 16);
    out += char(n >> 8);
    out += char(n);
    out += s;
  };
  std::string blob;
  put(blob, "ssh-ed25519");
  put(blob, std::string(32, '\x5a'));
  return {"ssh-ed25519 " + base::Base64Std(blob),
          "SHA256:" + base::Base64RawStd(channel::SHA256(blob))};
}

// The home every relay of these tests starts with: one machine whose KVM holds a stored login
// and one whose KVM has none.
const char* const homeJSON = R"({
  "place": "Home",
  "rev": 7,
  "machines": [
    {"id": "m1", "name": "Desk", "host": "127.0.0.1", "port": 1, "user": "anna", "mac": "",
     "os": "linux", "host_keys": [],
     "kvm": {"kind": "pikvm", "origin": "https://127.0.0.1:1", "user": "admin",
             "login": "AQsealed-login-text", "two_factor": false, "http": false, "board": "atx"}},
    {"id": "m2", "name": "Lab", "host": "127.0.0.1", "port": 1, "user": "anna", "mac": "",
     "os": "linux", "host_keys": [],
     "kvm": {"kind": "jetkvm", "origin": "https://127.0.0.1:1", "user": "", "two_factor": false,
             "http": false, "board": "dc"}}
  ]
})";

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(dir.file("home.json"), homeJSON);
    RelayProcess::Options o;
    o.state = dir.path();
    auto [p, err] = RelayProcess::Start(o);
    ASSERT_FALSE(err) << err.Text();
    relay = std::move(p);
  }

  void TearDown() override {
    if (!relay) return;
    // Every relay must stop cleanly on SIGTERM, with "stopped" as its last word.
    EXPECT_EQ(relay->Stop(), 0) << relay->dump();
    auto ls = relay->lines();
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(ls.back(), "stopped") << relay->dump();
  }

  // Opens a pairing as `relay pair` would, through the store's cross-process lock.
  std::string openPairing() {
    auto [code, err] = channel::NewCode();
    EXPECT_FALSE(err);
    EXPECT_FALSE(st.openPairing(code, base::Unix(now()) + 600, 0));
    return code;
  }

  std::unique_ptr<phone::Conn> connect(const phone::Key& key) {
    auto [c, err] = dial(relay->addr(), key);
    EXPECT_FALSE(err) << err.Text();
    return std::move(c);
  }

  // A phone connected and paired with a fresh code under name.
  Phone paired(const std::string& name) {
    Phone p;
    std::string code = openPairing();
    p.conn = connect(p.key);
    if (!p.conn) return p;
    OJson req{
        {"t", "pair"}, {"id", 1}, {"name", name}, {"proof", phone::CodeProof(code, p.conn->TH2())}};
    OJson rep = parse(ask(*p.conn, base::JSONCompact(req)));
    EXPECT_EQ(rep.value("t", ""), "ok") << rep.dump();
    return p;
  }

  std::string relayID() { return st.identity().value.ID(); }

  TempDir dir;
  relayStore st{dir.path(), int(geteuid())};
  std::unique_ptr<RelayProcess> relay;
};

TEST_F(RelayServerTest, PhonePairsThenPingsReadsHomeAndInfoAndWatches) {
  std::string id = relayID();
  EXPECT_TRUE(relay->has("version ")) << relay->dump();
  EXPECT_TRUE(relay->has(", relay " + id + ", listening on 127.0.0.1:" +
                         std::to_string(relay->port()) + ", state in " + dir.path()))
      << relay->dump();

  std::string code = openPairing();
  Phone p;
  p.conn = connect(p.key);
  ASSERT_TRUE(p.conn);
  ASSERT_GE(relay->waitFor("unknown device " + p.id() + " connected from 127.0.0.1:"), 0);

  // Pairing: the relay answers with its own proof of the code, bound to this session.
  OJson req{{"t", "pair"},
            {"id", 1},
            {"name", "Anna's phone"},
            {"proof", phone::CodeProof(code, p.conn->TH2())}};
  OJson rep = parse(ask(*p.conn, base::JSONCompact(req)));
  ASSERT_EQ(rep.value("t", ""), "ok") << rep.dump();
  EXPECT_EQ(rep.value("id", -1), 1);
  EXPECT_EQ(rep.value("device", ""), p.id());
  EXPECT_EQ(rep["relay"].value("id", ""), id);
  EXPECT_FALSE(rep["relay"].value("host", "").empty());
  EXPECT_FALSE(rep["relay"].value("version", "").empty());
  EXPECT_TRUE(phone::CheckAnswerProof(code, p.conn->TH2(), rep.value("proof", "")));
  // Logged before the reply was sent, but the log reaches this process on its own path.
  EXPECT_GE(relay->waitFor("paired device " + p.id() + " (\"Anna's phone\")"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("pairing.json")));  // one code, one device

  // ping: {"at","id","t"} in that order, at being the relay's clock in seconds.
  int64_t before = base::Unix(now());
  std::string pong = ask(*p.conn, R"({"t":"ping","id":2})");
  int64_t after = base::Unix(now());
  ASSERT_THAT(pong, MatchesRegex(R"(\{"at":[0-9]+,"id":2,"t":"ok"\})"));
  int64_t at = parse(pong).value("at", int64_t(0));
  EXPECT_LE(before, at);
  EXPECT_LE(at, after);

  // get-home: the stored login never leaves the relay; a KVM without one shows none. Machines
  // are fixed records and keep their declared member order inside the sorted reply.
  EXPECT_EQ(
      ask(*p.conn, R"({"t":"get-home","id":3})"),
      R"({"id":3,"machines":[)"
      R"({"id":"m1","name":"Desk","host":"127.0.0.1","port":1,"user":"anna","mac":"","os":"linux",)"
      R"("host_keys":[],"kvm":{"kind":"pikvm","origin":"https://127.0.0.1:1","user":"admin",)"
      R"("login":"keep","two_factor":false,"http":false,"board":"atx"}},)"
      R"({"id":"m2","name":"Lab","host":"127.0.0.1","port":1,"user":"anna","mac":"","os":"linux",)"
      R"("host_keys":[],"kvm":{"kind":"jetkvm","origin":"https://127.0.0.1:1","user":"",)"
      R"("two_factor":false,"http":false,"board":"dc"}}],"place":"Home","rev":7,"t":"ok"})");

  // info, then again after the phone gave its SSH key.
  std::string infoText = ask(*p.conn, R"({"t":"info","id":4})");
  EXPECT_THAT(infoText, StartsWith(R"({"id":4,"relay":{"addresses":[)"));
  OJson info = parse(infoText)["relay"];
  EXPECT_EQ(info.value("id", ""), id);
  EXPECT_EQ(info.value("seal_key", ""), base::Base64RawURL(st.sealKey().value.PublicPoint()));
  EXPECT_THAT(info.value("ssh_key", ""), StartsWith("ssh-ed25519 "));
  EXPECT_EQ(info.value("every", -1), 0);  // 200 ms, rounded to whole seconds
  EXPECT_EQ(info.value("home_rev", -1), 7);
  EXPECT_EQ(info.value("phone_keys", false), true);
  EXPECT_EQ(info.value("roles", false), true);
  EXPECT_EQ(info.value("role", ""), "manage");
  EXPECT_FALSE(info.contains("device_ssh_key"));

  sshLine key = ed25519Line();
  OJson setKey{{"t", "ssh-key"}, {"id", 5}, {"line", key.line}};
  EXPECT_EQ(ask(*p.conn, base::JSONCompact(setKey)), R"({"id":5,"t":"ok"})");
  EXPECT_GE(relay->waitFor("SSH key of device " + p.id() + " set"), 0);
  info = parse(ask(*p.conn, R"({"t":"info","id":6})"))["relay"];
  EXPECT_EQ(info.value("device_ssh_key", ""), key.fingerprint);

  // watch: ok, a state message at once, then one after every round with round growing.
  ASSERT_FALSE(p.conn->Send(R"({"t":"watch","id":7})"));
  std::vector<std::string> frames;
  for (;;) {
    auto [text, err] = recvText(*p.conn);
    ASSERT_FALSE(err) << err.Text();
    if (!isState(text)) {
      EXPECT_EQ(text, R"({"id":7,"t":"ok"})");
      break;
    }
  }
  // KVM rounds push too (both machines have KVMs): those repeat the watcher's round number, which
  // never goes back and grows with each watcher round.
  int64_t last = -1;
  for (int seen = 0, frames = 0; seen < 3; frames++) {
    ASSERT_LT(frames, 100);
    auto [text, err] = recvText(*p.conn);
    ASSERT_FALSE(err) << err.Text();
    // Each machine opens with its fixed members; what the watcher adds may follow.
    EXPECT_THAT(text, MatchesRegex(R"(\{"at":[0-9]+,"home_rev":7,"machines":\[)"
                                   R"(\{"id":"m1","reachable":false,"since":[0-9]+.*,)"
                                   R"(\{"id":"m2","reachable":false,"since":[0-9]+.*\],)"
                                   R"("relay":\{"host":"[^"]+","version":"[^"]+"\},)"
                                   R"("round":[0-9]+,"t":"state"\})"));
    int64_t round = parse(text).value("round", int64_t(-1));
    EXPECT_GE(round, last);
    if (round > last) seen++;
    last = round;
  }
}

// Requests the envelope refuses, answered with exact bytes; the connection stays open.
TEST_F(RelayServerTest, BadRequestsAreAnsweredAndKeepTheConnection) {
  const std::string notARequest =
      errorReply(0, "bad-request", "not a request: a JSON object with a type t and an integer id");
  struct {
    const char* name;
    std::string frame, want;
  } cases[] = {
      {"unknown type", R"({"t":"frob","id":3})",
       R"({"code":"bad-request","id":3,"message":"this relay does not know \"frob\"","t":"error"})"},
      {"unknown type quoted", R"({"t":"fr\"ob\n","id":4})",
       errorReply(4, "bad-request", R"(this relay does not know "fr\"ob\n")")},
      {"empty array", "[]", notARequest},
      {"empty type", R"({"t":"","id":5})", notARequest},
      {"string id", R"({"t":"ping","id":"7"})", notARequest},
      {"fractional id", R"({"t":"ping","id":1.5})", notARequest},
      {"id beyond 64 bits", R"({"t":"ping","id":9223372036854775808})", notARequest},
      {"not JSON", "ping", notARequest},
      {"type not text", R"({"t":1,"id":2})", notARequest},
  };
  Phone p = paired("Anna");
  ASSERT_TRUE(p.conn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(*p.conn, c.frame), c.want);
    EXPECT_THAT(ask(*p.conn, R"({"t":"ping","id":9})"), HasSubstr(R"("id":9,"t":"ok")"));
  }
  // A missing id is 0, and the type's key matches in any case.
  EXPECT_THAT(ask(*p.conn, R"({"T":"ping"})"), MatchesRegex(R"(\{"at":[0-9]+,"id":0,"t":"ok"\})"));
}

// An unpaired peer has one request, to pair or join; anything else is answered and closes it.
TEST_F(RelayServerTest, UnpairedPhoneIsRefusedAndDisconnected) {
  const std::string notARequest =
      errorReply(0, "bad-request", "not a request: a JSON object with a type t and an integer id");
  struct {
    const char* name;
    std::string frame, want;
  } cases[] = {
      {"empty array", "[]", notARequest},
      {"empty type", R"({"t":"","id":5})", notARequest},
      {"not JSON", "ping", notARequest},
      {"ping", R"({"t":"ping","id":2})",
       errorReply(2, "not-paired", "this device is not paired with the relay")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone p;
    p.conn = connect(p.key);
    ASSERT_TRUE(p.conn);
    EXPECT_EQ(ask(*p.conn, c.frame), c.want);
    EXPECT_TRUE(closedByRelay(*p.conn));
  }
  EXPECT_GE(relay->waitFor("connection from 127.0.0.1:"), 0);
}

// Requests past the parser's bounds are bad requests, answered at once, from any paired phone,
// even a use-only one; within the bounds they are served. The connection stays either way.
TEST_F(RelayServerTest, RequestsPastTheParserBoundsAreBadRequests) {
  Phone p = paired("use only");
  ASSERT_TRUE(p.conn);
  ASSERT_FALSE(st.setRole(p.id(), "use").err);
  const std::string notARequest =
      errorReply(0, "bad-request", "not a request: a JSON object with a type t and an integer id");
  // A request whose member x holds arrays nested so that the whole is depth levels deep.
  auto nested = [](const std::string& t, int depth) {
    return R"({"t":")" + t + R"(","id":2,"x":)" + std::string(size_t(depth - 1), '[') +
           std::string(size_t(depth - 1), ']') + "}";
  };
  // A ping with n more distinct keys beside t and id.
  auto members = [](int n) {
    std::string s = R"({"t":"ping","id":2)";
    for (int i = 0; i < n; i++) s += base::Sprintf(R"(,"%x":0)", i);
    return s + "}";
  };
  auto elements = [](int n) {
    std::string s = R"({"t":"ping","id":2,"x":[0)";
    for (int i = 1; i < n; i++) s += ",0";
    return s + "]}";
  };
  struct {
    const char* name;
    std::string frame;
    bool served;
  } cases[] = {
      {"32 levels", nested("ping", 32), true},
      {"33 levels", nested("ping", 33), false},
      // Once copied into its task level by level until the stack ran out.
      {"400000 levels, run on a task", nested("wake", 400000), false},
      {"1024 members", members(1022), true},
      {"1025 members", members(1023), false},
      // Once a scan of every earlier key for each new one: seconds of work.
      {"100000 members", members(100000), false},
      {"4096 elements", elements(4096), true},
      {"4097 elements", elements(4097), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rep = ask(*p.conn, c.frame);
    if (c.served) {
      EXPECT_THAT(rep, MatchesRegex(R"(\{"at":[0-9]+,"id":2,"t":"ok"\})"));
    } else {
      EXPECT_EQ(rep, notARequest);
    }
    EXPECT_THAT(ask(*p.conn, R"({"t":"ping","id":9})"), HasSubstr(R"("id":9,"t":"ok")"));
  }
}

TEST_F(RelayServerTest, TwoPhonesWithTheRightCodeAtOnceOnlyOnePairs) {
  std::string code = openPairing();
  Phone a, b;
  a.conn = connect(a.key);
  b.conn = connect(b.key);
  ASSERT_TRUE(a.conn && b.conn);
  std::string repA, repB;
  auto pair = [&](Phone& p, std::string* out) {
    OJson req{{"t", "pair"},
              {"id", 1},
              {"name", "twin"},
              {"proof", phone::CodeProof(code, p.conn->TH2())}};
    *out = ask(*p.conn, base::JSONCompact(req));
  };
  { std::jthread ta(pair, std::ref(a), &repA), tb(pair, std::ref(b), &repB); }
  bool aWon = parse(repA).value("t", "") == "ok";
  Phone& winner = aWon ? a : b;
  Phone& loser = aWon ? b : a;
  const std::string& won = aWon ? repA : repB;
  const std::string& lost = aWon ? repB : repA;
  ASSERT_EQ(parse(won).value("t", ""), "ok") << won << "\n" << lost;
  EXPECT_TRUE(phone::CheckAnswerProof(code, winner.conn->TH2(), parse(won).value("proof", "")));
  EXPECT_EQ(lost,
            errorReply(1, "no-pairing", "no pairing is open on the relay, or it has run out"));
  EXPECT_TRUE(closedByRelay(*loser.conn));
  auto devs = st.loadDevices();
  ASSERT_FALSE(devs.err);
  ASSERT_EQ(devs.value.size(), 1u);
  EXPECT_EQ(devs.value[0].ID, winner.id());
}

TEST_F(RelayServerTest, WrongCodesCountDownThenVoidThePairing) {
  std::string code = openPairing();
  const char* const messages[] = {"wrong code; 4 tries left", "wrong code; 3 tries left",
                                  "wrong code; 2 tries left", "wrong code; 1 tries left",
                                  "wrong code; no tries left, the code is void"};
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(messages[i]);
    Phone p;
    p.conn = connect(p.key);
    ASSERT_TRUE(p.conn);
    size_t mark = relay->mark();
    OJson req{{"t", "pair"},
              {"id", 10 + i},
              {"name", "guess"},
              {"proof", phone::CodeProof("0000000000", p.conn->TH2())}};
    EXPECT_EQ(ask(*p.conn, base::JSONCompact(req)), errorReply(10 + i, "wrong-code", messages[i]));
    EXPECT_TRUE(closedByRelay(*p.conn));
    if (i < 4) {
      EXPECT_GE(relay->waitFor(base::Sprintf("wrong pairing code from 127.0.0.1:"), mark), 0);
      EXPECT_GE(relay->waitFor(base::Sprintf(", %d tries left", 4 - i), mark), 0);
    }
  }
  EXPECT_GE(relay->waitFor("pairing voided after 5 wrong tries"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("pairing.json")));

  // The void code no longer pairs anyone, not even with the right proof.
  Phone late;
  late.conn = connect(late.key);
  ASSERT_TRUE(late.conn);
  OJson req{{"t", "pair"},
            {"id", 20},
            {"name", "late"},
            {"proof", phone::CodeProof(code, late.conn->TH2())}};
  EXPECT_EQ(ask(*late.conn, base::JSONCompact(req)),
            errorReply(20, "no-pairing", "no pairing is open on the relay, or it has run out"));
  EXPECT_TRUE(closedByRelay(*late.conn));
}

// A paired phone pairing again with a wrong code gets its paired body, as before, but the
// guess costs a try of the open pairing like anyone's.
TEST_F(RelayServerTest, WrongCodesFromAPairedDeviceCountToo) {
  Phone p = paired("again");
  ASSERT_TRUE(p.conn);
  std::string code = openPairing();
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    size_t mark = relay->mark();
    OJson req{
        {"t", "pair"}, {"id", 10 + i}, {"proof", phone::CodeProof("0000000000", p.conn->TH2())}};
    OJson rep = parse(ask(*p.conn, base::JSONCompact(req)));
    EXPECT_EQ(rep.value("t", ""), "ok");
    EXPECT_EQ(rep.value("device", ""), p.id());
    EXPECT_FALSE(rep.contains("proof"));
    if (i < 4) {
      EXPECT_GE(relay->waitFor(base::Sprintf(", %d tries left", 4 - i), mark), 0);
    }
  }
  EXPECT_GE(relay->waitFor("pairing voided after 5 wrong tries"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("pairing.json")));
  OJson right{{"t", "pair"}, {"id", 20}, {"proof", phone::CodeProof(code, p.conn->TH2())}};
  EXPECT_FALSE(parse(ask(*p.conn, base::JSONCompact(right))).contains("proof"));
}

// Joining with admission keys that a managing phone registered: the role follows the owner's
// certificate and the role asked for.
TEST_F(RelayServerTest, JoinWithAdmissionKeys) {
  Phone admin = paired("admin");
  ASSERT_TRUE(admin.conn);
  enum class certKind { none, valid, forOther };
  struct {
    const char* name;
    bool owner;
    certKind cert;
    std::string role;
    std::string wantRole, wantAsked;
  } cases[] = {
      {"no owner", false, certKind::none, "", "", "manage"},
      {"owner without certificate", true, certKind::none, "", "use", "manage"},
      {"owner with certificate", true, certKind::valid, "", "", "manage"},
      {"certificate for another phone", true, certKind::forOther, "", "use", "manage"},
      {"asks to use only", false, certKind::none, "use", "use", "use"},
  };
  int64_t n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    phone::Key admission = phone::Key::New(), owner = phone::Key::New();
    OJson add{{"t", "add-admit"}, {"id", ++n}, {"key", admission.PubText()}};
    if (c.owner) add["owner"] = owner.PubText();
    std::string admitID = channel::ID(admission.pub);
    EXPECT_EQ(ask(*admin.conn, base::JSONCompact(add)),
              base::Sprintf(R"({"admit":"%s","id":%d,"t":"ok"})", admitID, n));
    EXPECT_GE(relay->waitFor("admission key " + admitID + " added by device " + admin.id()), 0);

    Phone p;
    p.conn = connect(p.key);
    ASSERT_TRUE(p.conn);
    OJson join{{"t", "join"},
               {"id", ++n},
               {"admit", admitID},
               {"name", c.name},
               {"sig", phone::JoinSignature(admission, p.conn->TH2())}};
    if (!c.role.empty()) join["role"] = c.role;
    if (c.cert == certKind::valid)
      join["cert"] = phone::WriterCertificate(owner, admitID, p.key.pub);
    if (c.cert == certKind::forOther)
      join["cert"] = phone::WriterCertificate(owner, admitID, phone::Key::New().pub);
    OJson rep = parse(ask(*p.conn, base::JSONCompact(join)));
    EXPECT_EQ(rep.value("t", ""), "ok") << rep.dump();
    EXPECT_EQ(rep.value("device", ""), p.id());
    EXPECT_EQ(rep["relay"].value("id", ""), relayID());
    EXPECT_FALSE(rep.contains("proof"));
    EXPECT_GE(relay->waitFor(base::Sprintf("device %s (%q) joined with admission key %s", p.id(),
                                           c.name, admitID)),
              0);

    auto [devs, err] = st.loadDevices();
    ASSERT_FALSE(err);
    auto rec = std::find_if(devs.begin(), devs.end(), [&](auto& d) { return d.ID == p.id(); });
    ASSERT_NE(rec, devs.end());
    EXPECT_EQ(rec->Role, c.wantRole);
    EXPECT_EQ(rec->Asked, c.wantAsked);
    EXPECT_EQ(rec->Admit, admitID);
    OJson info = parse(ask(*p.conn, base::Sprintf(R"({"t":"info","id":%d})", ++n)))["relay"];
    EXPECT_EQ(info.value("role", ""), c.wantRole == "use" ? "use" : "manage");
  }
}

TEST_F(RelayServerTest, JoinFailuresCloseTheConnection) {
  Phone admin = paired("admin");
  ASSERT_TRUE(admin.conn);
  phone::Key admission = phone::Key::New();
  std::string admitID = channel::ID(admission.pub);
  OJson add{{"t", "add-admit"}, {"id", 2}, {"key", admission.PubText()}};
  ASSERT_THAT(ask(*admin.conn, base::JSONCompact(add)), HasSubstr(R"("t":"ok")"));

  struct {
    const char* name;
    std::string admit;
    bool rightSigner;
    std::string want;
  } cases[] = {
      {"unknown admission key", channel::ID(phone::Key::New().pub), true,
       errorReply(3, "unknown-admit", "no such admission key is listed; pair with a code")},
      {"signed by another key", admitID, false,
       errorReply(3, "bad-proof", "the signature does not verify")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Phone p;
    p.conn = connect(p.key);
    ASSERT_TRUE(p.conn);
    phone::Key signer = c.rightSigner ? admission : phone::Key::New();
    OJson join{{"t", "join"},
               {"id", 3},
               {"admit", c.admit},
               {"name", "x"},
               {"sig", phone::JoinSignature(signer, p.conn->TH2())}};
    EXPECT_EQ(ask(*p.conn, base::JSONCompact(join)), c.want);
    EXPECT_TRUE(closedByRelay(*p.conn));
  }
  EXPECT_GE(relay->waitFor("bad join signature from 127.0.0.1:"), 0);
}

// A device that may only use the relay: refused management, allowed to remove itself, cut off
// after the reply, and kept from joining again without a code.
TEST_F(RelayServerTest, UseDeviceIsRefusedManagementButMayRemoveItself) {
  Phone admin = paired("admin");
  ASSERT_TRUE(admin.conn);
  phone::Key admission = phone::Key::New();
  std::string admitID = channel::ID(admission.pub);
  OJson add{{"t", "add-admit"}, {"id", 2}, {"key", admission.PubText()}};
  ASSERT_THAT(ask(*admin.conn, base::JSONCompact(add)), HasSubstr(R"("t":"ok")"));
  auto joinWith = [&](Phone& p, int64_t id) {
    OJson join{{"t", "join"},      {"id", id},
               {"admit", admitID}, {"name", "guest"},
               {"role", "use"},    {"sig", phone::JoinSignature(admission, p.conn->TH2())}};
    return ask(*p.conn, base::JSONCompact(join));
  };
  Phone guest;
  guest.conn = connect(guest.key);
  ASSERT_TRUE(guest.conn);
  ASSERT_THAT(joinWith(guest, 1), HasSubstr(R"("t":"ok")"));

  const std::string refused =
      errorReply(2, "not-allowed", "this device can use the relay but not manage it");
  EXPECT_EQ(ask(*guest.conn, R"({"t":"devices","id":2})"), refused);
  OJson other{{"t", "remove-device"}, {"id", 2}, {"device", admin.id()}};
  EXPECT_EQ(ask(*guest.conn, base::JSONCompact(other)), refused);
  EXPECT_THAT(ask(*guest.conn, R"({"t":"ping","id":3})"), HasSubstr(R"("id":3,"t":"ok")"));

  // The managing phone sees both, the guest connected and using.
  OJson list = parse(ask(*admin.conn, R"({"t":"devices","id":4})"))["devices"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0].value("id", ""), admin.id());
  EXPECT_EQ(list[0].value("this", false), true);
  EXPECT_EQ(list[0].value("role", ""), "manage");
  EXPECT_EQ(list[1].value("id", ""), guest.id());
  EXPECT_FALSE(list[1].contains("this"));
  EXPECT_EQ(list[1].value("connected", false), true);
  EXPECT_EQ(list[1].value("role", ""), "use");
  EXPECT_EQ(list[1].value("admit", ""), admitID);

  OJson self{{"t", "remove-device"}, {"id", 5}, {"device", guest.id()}};
  EXPECT_EQ(ask(*guest.conn, base::JSONCompact(self)), R"({"id":5,"t":"ok"})");
  EXPECT_TRUE(closedByRelay(*guest.conn));
  EXPECT_GE(relay->waitFor("device " + guest.id() + " removed by device " + guest.id()), 0);
  EXPECT_GE(relay->waitFor("device " + guest.id() + " disconnected"), 0);

  // A removed device comes back only with a code.
  Phone again{guest.key, nullptr};
  again.conn = connect(again.key);
  ASSERT_TRUE(again.conn);
  EXPECT_EQ(
      joinWith(again, 6),
      errorReply(6, "unknown-admit", "this device was removed from the relay; pair with a code"));
  EXPECT_TRUE(closedByRelay(*again.conn));
}

TEST_F(RelayServerTest, DeviceRemovedFromTheCommandLineIsCutOffWithinARound) {
  Phone gone = paired("gone"), stays = paired("stays");
  ASSERT_TRUE(gone.conn && stays.conn);
  auto r = testing::runProgram(
      {testing::programPath(), "relay", "remove", gone.id(), "--state", dir.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed " + gone.id() +
                       ". It is disconnected within a round and has to pair again.\n");
  EXPECT_TRUE(closedByRelay(*gone.conn));
  EXPECT_GE(relay->waitFor("device " + gone.id() + " disconnected"), 0);
  EXPECT_THAT(ask(*stays.conn, R"({"t":"ping","id":2})"), HasSubstr(R"("id":2,"t":"ok")"));
}

// With rounds an hour apart only the check each request makes can notice: the request after
// `relay remove` has ended is refused, however many requests the relay answered from what it
// had read before.
TEST_F(RelayServerTest, DeviceRemovedFromTheCommandLineIsRefusedAtItsNextRequest) {
  ASSERT_EQ(relay->Stop(), 0) << relay->dump();
  RelayProcess::Options o;
  o.state = dir.path();
  o.every = "1h";
  auto [p, err] = RelayProcess::Start(o);
  ASSERT_FALSE(err) << err.Text();
  relay = std::move(p);
  Phone gone = paired("gone"), stays = paired("stays");
  ASSERT_TRUE(gone.conn && stays.conn);
  for (int id = 2; id < 5; id++)
    ASSERT_THAT(ask(*gone.conn, base::Sprintf(R"({"t":"ping","id":%d})", id)),
                HasSubstr(R"("t":"ok")"));
  auto r = testing::runProgram(
      {testing::programPath(), "relay", "remove", gone.id(), "--state", dir.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ask(*gone.conn, R"({"t":"ping","id":5})"),
            errorReply(5, "not-paired", "this device is not paired with the relay"));
  EXPECT_TRUE(closedByRelay(*gone.conn));
  EXPECT_THAT(ask(*stays.conn, R"({"t":"ping","id":2})"), HasSubstr(R"("id":2,"t":"ok")"));
}

TEST_F(RelayServerTest, SixtyFifthConnectionIsRefusedUntilOneEnds) {
  // A paired device's connections: unpaired ones could not take every place.
  Phone owner = paired("many");
  ASSERT_TRUE(owner.conn);
  const phone::Key& key = owner.key;
  std::vector<std::unique_ptr<phone::Conn>> conns;
  for (int i = 1; i < 64; i++) {
    conns.push_back(connect(key));
    ASSERT_TRUE(conns.back()) << i;
    // Answered once the relay's side of the handshake is over: a newer connection may close
    // one still in its handshake to take its place.
    ASSERT_THAT(ask(*conns.back(), R"({"t":"ping","id":2})"), HasSubstr(R"("t":"ok")")) << i;
  }
  auto [extra, err] = base::DialTCP(relay->addr(), 10 * base::Second);
  ASSERT_FALSE(err);
  uint8_t b;
  extra->SetReadDeadline(base::MonoNow() + hangGuard);
  auto [n, rerr] = extra->Read(&b, 1);
  EXPECT_TRUE(rerr.Is(base::ErrEOF) || rerr.Text().find("reset") != std::string::npos)
      << rerr.Text();
  EXPECT_GE(relay->waitFor("64 connections, refusing 127.0.0.1:"), 0);

  // Once one of the 64 ends, a new connection is served. Its place comes back just after the
  // "disconnected" line, so a connection made in between may still be refused: try again.
  conns.front()->Close();
  ASSERT_GE(relay->waitFor(" disconnected"), 0);
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; attempt++) {
    auto [c, cerr] = dial(relay->addr(), key);
    served = !cerr;
  }
  EXPECT_TRUE(served) << relay->dump();
}

// A stranger on the LAN: silent TCP connections from several loopback addresses, each opened
// again the moment the relay closes it. Runs on a thread of its own until destroyed.
class silentFlood {
 public:
  silentFlood(int port, const std::vector<std::string>& from, int each) {
    for (const auto& ip : from)
      for (int i = 0; i < each; i++) socks.push_back({ip, -1, false});
    t = std::jthread([this, port](std::stop_token stop) { loop(stop, port); });
  }
  ~silentFlood() {
    t.request_stop();
    t.join();
    for (auto& s : socks)
      if (s.fd >= 0) ::close(s.fd);
  }
  // Wait (a hang guard of 30 s) until n connections were made, or n were closed by the relay.
  bool waitConnected(int n) { return waitFor(connected, n); }
  bool waitClosed(int n) { return waitFor(closed, n); }

 private:
  struct sock {
    std::string from;
    int fd;
    bool up;  // connected
  };
  bool waitFor(const int& count, int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return count >= n; });
  }
  void open(sock& s, int port) {
    s.up = false;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return;
    int one = 1;
    // The port is chosen at connect, so that many connections from one address find ports.
    ::setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, s.from.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      ::close(s.fd);
      s.fd = -1;
    }
  }
  void loop(std::stop_token stop, int port) {
    for (auto& s : socks) open(s, port);
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      fds.clear();
      for (auto& s : socks) {
        if (s.fd < 0) open(s, port);
        fds.push_back({s.fd, short(s.up ? POLLIN : POLLOUT), 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < socks.size(); i++) {
        sock& s = socks[i];
        if (fds[i].revents == 0 || s.fd < 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (!s.up && err == 0 && (fds[i].revents & POLLOUT)) {
          s.up = true;
          std::lock_guard lk(mu);
          connected++;
          cv.notify_all();
          continue;
        }
        // Closed by the relay (or never connected): open it again at once.
        ::close(s.fd);
        s.fd = -1;
        if (s.up) {
          std::lock_guard lk(mu);
          closed++;
          cv.notify_all();
        }
      }
    }
  }

  std::vector<sock> socks;  // only the thread touches them until it has ended
  std::mutex mu;            // guards connected and closed
  std::condition_variable cv;
  int connected = 0, closed = 0;
  std::jthread t;
};

// 64 silent connections from four addresses, each opened again as soon as it is closed: those
// still in the handshake hold at most 16 places, 4 from one address, and a newer one closes
// the oldest of the most crowded address. A paired phone connects again and again meanwhile,
// and every ping is answered, on its fresh connections and on the one it held before.
TEST_F(RelayServerTest, SilentStrangersLeaveAPlaceForAPairedPhone) {
  Phone owner = paired("owner");
  ASSERT_TRUE(owner.conn);
  silentFlood flood(relay->port(), {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, 16);
  ASSERT_TRUE(flood.waitConnected(64));
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    auto [c, err] = dial(relay->addr(), owner.key);
    ASSERT_FALSE(err) << err.Text() << "\n" << relay->dump();
    std::string ping = base::Sprintf(R"({"t":"ping","id":%d})", 10 + i);
    EXPECT_THAT(ask(*c, ping), HasSubstr(base::Sprintf(R"("id":%d,"t":"ok")", 10 + i)));
    EXPECT_THAT(ask(*owner.conn, ping), HasSubstr(base::Sprintf(R"("id":%d,"t":"ok")", 10 + i)));
  }
  // The 48 beyond the limits were closed as they came, not at the handshake limit.
  EXPECT_TRUE(flood.waitClosed(48));
  EXPECT_GE(relay->waitFor("too many handshakes under way, closing the one with 127.0.0."), 0);
}

// The idle cut-off, with the relay in this process so that idle can be short.
TEST(RelayIdleTest, SilentDeviceIsClosed) {
  TempDir dir;
  relayStore st(dir.path(), int(geteuid()));
  auto [keys, perr] = st.prepare();
  ASSERT_FALSE(perr) << perr.Text();
  auto [l, lerr] = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logged;
  base::LogFunc logf([&](const std::string& line) {
    std::lock_guard lk(mu);
    logged.push_back(line);
    cv.notify_all();
  });
  auto waitLog = [&](const std::string& want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] {
      return std::find(logged.begin(), logged.end(), want) != logged.end();
    });
  };

  auto [r, rerr] = newRelay(st, keys.id, keys.signer, keys.sshLine, keys.host, l->Port(),
                            10 * base::Second, logf);
  ASSERT_FALSE(rerr) << rerr.Text();
  r->idle = 200 * base::Millisecond;
  // Stopped and joined when the test ends, however it ends.
  std::jthread running([&](std::stop_token stop) { r->run(stop, *l); });

  auto [code, cerr] = channel::NewCode();
  ASSERT_FALSE(cerr);
  ASSERT_FALSE(st.openPairing(code, base::Unix(now()) + 600, 0));
  Phone p;
  auto [c, derr] = dial(l->Addr(), p.key);
  ASSERT_FALSE(derr) << derr.Text();
  p.conn = std::move(c);
  OJson req{{"t", "pair"},
            {"id", 1},
            {"name", "quiet"},
            {"proof", phone::CodeProof(code, p.conn->TH2())}};
  ASSERT_THAT(ask(*p.conn, base::JSONCompact(req)), HasSubstr(R"("t":"ok")"));

  EXPECT_TRUE(closedByRelay(*p.conn));
  EXPECT_TRUE(waitLog("device " + p.id() + " idle, closing"));
  EXPECT_TRUE(waitLog("device " + p.id() + " disconnected"));
}

// Unpaired peers, which anyone can be with a key of their own, hold at most 16 of the 64
// places; paired devices still come in, and a place given back takes a new unpaired peer.
TEST(RelayUnpairedTest, HoldAQuarterOfThePlacesAtMost) {
  auto [lr, err] = testing::LocalRelay::Make();
  ASSERT_FALSE(err) << err.Text();
  lr->r().handshakeTimeout = 10 * base::Minute;  // the silent peers stay for the whole test
  lr->run();
  std::string addr = "127.0.0.1:" + std::to_string(lr->r().port);
  auto admitted = [&](const Phone& p) {
    return lr->waitLogStarting("unknown device " + p.id() + " connected from 127.0.0.1:");
  };

  std::vector<Phone> held(16);
  for (auto& p : held) {
    auto [c, cerr] = dial(addr, p.key);
    ASSERT_FALSE(cerr) << cerr.Text();
    p.conn = std::move(c);
    ASSERT_TRUE(admitted(p));
  }
  Phone extra;
  auto [c, cerr] = dial(addr, extra.key);
  ASSERT_FALSE(cerr) << cerr.Text();
  extra.conn = std::move(c);
  EXPECT_TRUE(closedByRelay(*extra.conn));
  EXPECT_TRUE(lr->waitLogStarting("16 connections, refusing 127.0.0.1:"));

  Phone owner;
  deviceRec rec;
  rec.Name = "owner";
  ASSERT_FALSE(lr->st().addDeviceWith(owner.key.pub, now(), rec).err);
  auto [oc, oerr] = dial(addr, owner.key);
  ASSERT_FALSE(oerr) << oerr.Text();
  EXPECT_THAT(testing::askFor(*oc, 2, R"({"t":"ping","id":2})"), HasSubstr(R"("t":"ok")"));

  held.front().conn->Close();
  ASSERT_TRUE(lr->waitLogStarting("connection from 127.0.0.1:"));
  Phone late;
  auto [lc, lerr] = dial(addr, late.key);
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_TRUE(admitted(late));
}

// An unpaired peer that sends nothing is closed at the handshake limit; a paired one keeps the
// idle allowance.
TEST(RelayUnpairedTest, SilentPeerIsClosedAtTheHandshakeLimit) {
  auto [lr, err] = testing::LocalRelay::Make();
  ASSERT_FALSE(err) << err.Text();
  lr->r().handshakeTimeout = base::Second;
  lr->run();
  auto [paired, perr] = lr->pairPhone("stays");
  ASSERT_FALSE(perr) << perr.Text();
  Phone silent;
  auto [c, cerr] = dial("127.0.0.1:" + std::to_string(lr->r().port), silent.key);
  ASSERT_FALSE(cerr) << cerr.Text();
  silent.conn = std::move(c);
  EXPECT_TRUE(closedByRelay(*silent.conn));
  ASSERT_TRUE(lr->waitLogStarting("connection from 127.0.0.1:"));
  std::vector<std::string> lines = lr->logged();
  EXPECT_THAT(lines, ::testing::Contains(::testing::AllOf(StartsWith("connection from 127.0.0.1:"),
                                                          ::testing::EndsWith(" idle, closing"))));
  EXPECT_THAT(testing::askFor(*paired, 2, R"({"t":"ping","id":2})"), HasSubstr(R"("t":"ok")"));
}

// Lines that strangers cause come at most once a period per kind: a flood gives its first line
// at once and nothing more until the period has passed; then the next one says how many were
// held back. The limiter's clock is the relay's, which only the test moves here.
TEST(RelayStrangerLogTest, FloodsGiveOneLineAPeriodWithTheCountHeldBack) {
  struct flood {
    const char* name;
    bool fill;           // a paired phone holds the relay's only place
    std::string prefix;  // the line the flood causes, each time
  };
  const flood floods[] = {
      {"failed handshakes", false, "handshake with 127.0.0.1:"},
      {"refused connections", true, "1 connections, refusing 127.0.0.1:"},
  };
  const std::string held = " (and 100 more since the last line of this kind)";
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    testing::FakeTime clock;  // outlives the relay
    auto [lr, err] = testing::LocalRelay::Make();
    ASSERT_FALSE(err) << err.Text();
    lr->r().mono = [&] { return clock.mono(); };
    if (f.fill) lr->r().maxConns = 1;
    lr->run();
    std::unique_ptr<phone::Conn> holder;
    if (f.fill) {
      auto [c, perr] = lr->pairPhone("holder");
      ASSERT_FALSE(perr) << perr.Text();
      holder = std::move(c);
    }
    // A ClientHello frame of one byte, 2, read to its end: refused, or its handshake failed.
    auto attempt = [&] {
      auto [s, derr] = base::DialTCP("127.0.0.1:" + std::to_string(lr->r().port), hangGuard);
      ASSERT_FALSE(derr) << derr.Text();
      (void)s->Write(std::string("\0\0\0\1\2", 5));  // a refused one may be closed already
      s->SetReadDeadline(base::MonoNow() + hangGuard);
      uint8_t b;
      EXPECT_FALSE(s->Read(&b, 1).err.Is(base::ErrTimeout));
    };
    // Each connection's line is written or held before its place is given back.
    auto settled = [&] {
      int want = f.fill ? 1 : 0;
      return testing::waitFor([&] { return lr->r().placesHeld().active == want; });
    };
    auto lines = [&] {
      std::vector<std::string> mine;
      for (const auto& l : lr->logged())
        if (l.rfind(f.prefix, 0) == 0) mine.push_back(l);
      return mine;
    };

    for (int i = 0; i < 100; i++) attempt();
    ASSERT_TRUE(settled());
    std::vector<std::string> first = lines();
    ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
    EXPECT_EQ(first[0].find(" more since"), std::string::npos) << first[0];

    clock.advance(9 * base::Second);
    attempt();
    ASSERT_TRUE(settled());
    EXPECT_EQ(lines().size(), 1u);

    clock.advance(base::Second);
    attempt();
    ASSERT_TRUE(settled());
    std::vector<std::string> now = lines();
    ASSERT_EQ(now.size(), 2u) << ::testing::PrintToString(now);
    EXPECT_THAT(now[1], ::testing::EndsWith(held));
    if (holder) {
      EXPECT_THAT(testing::askFor(*holder, 2, R"({"t":"ping","id":2})"), HasSubstr(R"("t":"ok")"));
    }
  }
}

// The relay's wall clock stepping an hour ahead or back (NTP at boot, a manual change) neither
// cuts a phone off as idle nor fails the relay's replies: their limits follow the monotonic
// clock.
TEST(RelayClockStepTest, WallClockStepFiresNoTimeOut) {
  for (base::Duration step : {base::Hour, -base::Hour}) {
    SCOPED_TRACE(base::FormatDuration(step));
    auto [local, err] = testing::LocalRelay::Make();
    ASSERT_FALSE(err) << err.Text();
    std::atomic<int64_t> offset{0};  // nanoseconds added to the wall clock
    local->r().now = [&] {
      return std::chrono::system_clock::now() + base::Duration(offset.load());
    };
    local->run();
    auto [c, perr] = local->pairPhone("stepper");
    ASSERT_FALSE(perr) << perr.Text();
    offset = step.count();
    for (int64_t id : {2, 3}) {
      std::string req = base::Sprintf(R"({"t":"ping","id":%d})", id);
      EXPECT_THAT(testing::askFor(*c, id, req), HasSubstr(R"("t":"ok")"));
    }
    for (const auto& line : local->logged())
      EXPECT_EQ(line.find("idle"), std::string::npos) << line;
  }
}

// A phone that pairs while a round's read of devices.json is under way is not cut off by that
// read; one known before it and not listed is.
TEST(RelayPruneTest, OnlyConnectionsKnownBeforeTheReadAreJudgedByIt) {
  TempDir dir;
  relayStore st(dir.path(), int(geteuid()));
  auto [keys, perr] = st.prepare();
  ASSERT_FALSE(perr) << perr.Text();
  auto [r, rerr] = newRelay(st, keys.id, keys.signer, keys.sshLine, keys.host, 7420,
                            10 * base::Second, base::LogFunc{});
  ASSERT_FALSE(rerr) << rerr.Text();

  struct fakeConn {
    std::shared_ptr<base::Stream> mine, peer;
    std::shared_ptr<srvConn> c = std::make_shared<srvConn>();
  };
  auto track = [&](fakeConn& f) {
    auto [a, b] = base::Pipe();
    f.mine = std::move(a);
    f.peer = std::move(b);
    f.c->r = r.get();
    r->track(f.mine, f.c);
  };
  fakeConn old, late;
  track(old);
  track(late);
  old.c->becomeDevice(std::string(26, 'a'), "removed meanwhile");

  // The read of devices.json is held until the test lets it finish with an empty list.
  std::promise<void> reading, finish;
  auto finished = finish.get_future().share();
  st.readFile = [&, finished](const std::string& path, int64_t max) {
    if (!path.ends_with("/devices.json")) return base::ReadFileNoFollow(path, max);
    reading.set_value();
    finished.wait();
    return base::Result<std::string>{"[]", {}};
  };
  std::jthread prune([&] { r->pruneDevices(); });
  reading.get_future().wait();
  late.c->becomeDevice(std::string(26, 'b'), "paired during the read");
  finish.set_value();
  prune.join();
  st.readFile = base::ReadFileNoFollow;

  // With a deadline already past, a write fails at once: closed, or else timed out.
  for (auto* f : {&old, &late}) f->mine->SetWriteDeadline(base::MonoTime(base::Nanosecond));
  EXPECT_TRUE(old.mine->Write("x").Is(base::ErrClosed));
  EXPECT_TRUE(late.mine->Write("x").Is(base::ErrTimeout));
  r->untrack(old.mine.get());
  r->untrack(late.mine.get());
}

// ---- pushes to watching phones ----

// A relay in this process whose rounds run only when the test forces them, watched by a phone
// that reads everything and one that never reads after its watch is answered. Each state is
// made large through a long host name, so a few rounds fill the silent phone's socket buffers.
class StalledPhoneTest : public ::testing::Test {
 protected:
  // overPipe: the silent phone comes over an in-memory pipe that holds nothing, as if its
  // socket buffers were full from the start; otherwise over TCP.
  void start(base::Duration sendLimit, bool overPipe = false) {
    auto [lr, err] = testing::LocalRelay::Make();
    ASSERT_FALSE(err) << err.Text();
    local = std::move(lr);
    relay& r = local->r();
    r.host = std::string(stateBytes, 'h');
    r.sendTimeout = sendLimit;
    // The pause after a round lasts until the test forces the next one.
    r.sleep = [this](std::stop_token stop, base::Duration) {
      std::unique_lock lk(mu);
      if (!cv.wait(lk, stop, [&] { return forced > 0; })) return false;
      forced--;
      return true;
    };
    // The KVM reader's rounds (it has no targets here) keep their own pace.
    r.kvm().sleep = [](std::stop_token stop, base::Duration d) { return base::SleepCtx(stop, d); };
    local->run();

    if (overPipe) {
      auto [a, b] = base::Pipe("relay", "silent phone");
      std::shared_ptr<base::Stream> phoneEnd(std::move(a));
      pipeEnd = std::shared_ptr<base::Stream>(std::move(b));
      pipeServing = std::jthread([this] { local->r().handleConn(pipeEnd); });
      auto [c, cerr] = phone::Connect(phoneEnd, phone::Key::New());
      ASSERT_FALSE(cerr) << cerr.Text();
      silent = std::move(c);
      auto [code, nerr] = channel::NewCode();
      ASSERT_FALSE(nerr);
      ASSERT_FALSE(local->st().openPairing(code, base::Unix(now()) + 600, 0));
      OJson req{{"t", "pair"},
                {"id", 1},
                {"name", "silent"},
                {"proof", phone::CodeProof(code, silent->TH2())}};
      ASSERT_THAT(testing::askFor(*silent, 1, base::JSONCompact(req)), HasSubstr(R"("t":"ok")"));
    } else {
      auto [s, serr] = local->pairPhone("silent");
      ASSERT_FALSE(serr) << serr.Text();
      silent = std::move(s);
    }
    OJson devs = parse(testing::askFor(*silent, 2, R"({"t":"devices","id":2})"));
    for (const auto& d : devs["devices"])
      if (d.value("this", false)) silentID = d.value("id", "");
    ASSERT_FALSE(silentID.empty()) << devs.dump();
    ASSERT_THAT(testing::askFor(*silent, 3, R"({"t":"watch","id":3})"), HasSubstr(R"("t":"ok")"));

    auto [g, gerr] = local->pairPhone("reader");
    ASSERT_FALSE(gerr) << gerr.Text();
    reader = std::move(g);
    ASSERT_THAT(testing::askFor(*reader, 2, R"({"t":"watch","id":2})"), HasSubstr(R"("t":"ok")"));
  }

  void forceRound() {
    std::lock_guard lk(mu);
    forced++;
    cv.notify_all();
  }

  // The round of the next state the reader gets; -1 when its channel fails first. Read from
  // the text's end, where the sorted keys put round and t after the long relay member.
  int64_t nextRound() {
    for (;;) {
      reader->Stream().SetReadDeadline(base::MonoNow() + hangGuard);
      auto [text, err] = reader->Recv();
      if (err) return -1;
      const std::string tail = R"(,"t":"state"})";
      size_t at = text.rfind(R"("round":)");
      if (!text.ends_with(tail) || at == std::string::npos) continue;
      return std::strtoll(text.c_str() + at + 8, nullptr, 10);
    }
  }

  // Enough rounds to fill the silent phone's socket buffers, with room to spare: the relay's
  // send buffer at its largest and the phone's receive buffer, which does not grow while the
  // phone reads nothing, at four times its starting size.
  static int roundsToFill() {
    auto field = [](const char* path, int i) {
      auto [text, err] = base::ReadFile(path);
      int64_t v[3] = {0, 0, 0};
      if (err || std::sscanf(text.c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64, &v[0], &v[1],
                             &v[2]) != 3)
        return int64_t(16) << 20;
      return v[i];
    };
    int64_t bytes = field("/proc/sys/net/ipv4/tcp_wmem", 2) +
                    4 * field("/proc/sys/net/ipv4/tcp_rmem", 1) + (int64_t(2) << 20);
    return int(bytes / stateBytes) + 1;
  }

  // Forces rounds past the point where the silent phone's buffers are full; every round's
  // state must reach the reader before the next round is forced.
  void forceRoundsPastTheStall() {
    int64_t last = -1;
    for (int i = 0, n = roundsToFill(); i < n; i++) {
      forceRound();
      int64_t got = nextRound();
      // Later states may have superseded one the reader had not been sent yet, never the
      // other way round.
      while (got >= 0 && got <= last) got = nextRound();
      ASSERT_GT(got, last) << "round " << i << " of " << n << ": no state reached the reader";
      last = got;
    }
  }

  // The pipe's connection ends before the relay goes, and the relay before mu and cv, which
  // its round loop waits on.
  void TearDown() override {
    if (pipeEnd) pipeEnd->Close();
    if (pipeServing.joinable()) pipeServing.join();
    if (pipeEnd && local) local->r().untrack(pipeEnd.get());
    local.reset();
  }

  static constexpr size_t stateBytes = 512 << 10;
  std::mutex mu;  // guards forced
  std::condition_variable_any cv;
  int forced = 0;
  std::unique_ptr<testing::LocalRelay> local;
  std::unique_ptr<phone::Conn> silent, reader;
  std::string silentID;
  std::shared_ptr<base::Stream> pipeEnd;  // the relay's end of the silent phone's pipe
  std::jthread pipeServing;
};

TEST_F(StalledPhoneTest, SilentPhoneDoesNotHoldUpTheRoundsOrTheOtherPhone) {
  // Far beyond the test's hang guard: a push that waited for the silent phone would never
  // let the reader have its state in time.
  ASSERT_NO_FATAL_FAILURE(start(base::Hour, true));
  forceRoundsPastTheStall();
}

TEST_F(StalledPhoneTest, SilentPhoneIsClosedAfterTheWriteLimit) {
  ASSERT_NO_FATAL_FAILURE(start(300 * base::Millisecond));
  // Rounds go on, each reaching the reader, until the silent phone's writes have stayed
  // blocked past the limit.
  std::string gone = "device " + silentID + " disconnected";
  auto closed = [&] {
    auto ls = local->logged();
    return std::find(ls.begin(), ls.end(), gone) != ls.end();
  };
  int64_t last = -1;
  for (int i = 0; i < 1000 && !closed(); i++) {
    forceRound();
    int64_t got = nextRound();
    // Other changes (the silent phone leaving) push a state of the round already seen.
    while (got >= 0 && got <= last) got = nextRound();
    ASSERT_GT(got, last) << "round " << i << ": no state reached the reader";
    last = got;
  }
  EXPECT_TRUE(local->waitLog(gone));
  // What was already on its way is still there to read; then the stream ends.
  EXPECT_TRUE(closedByRelay(*silent));
  // The reader is still served.
  forceRound();
  EXPECT_GT(nextRound(), 0);
}

}  // namespace
}  // namespace vantoric
