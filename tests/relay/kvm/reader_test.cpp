// reader_test.cpp: tests of the KVM reader: the answer parsers, the certificate rule on real
// certificates made by the openssl command, and whole reads against the PiKVM/JetKVM stand-in over
// HTTP and HTTPS, with the reader's clock and sleep driven by the test.
#include "relay/kvm/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>

#include "base/format.h"
#include "base/net.h"
#include "support/fake_time.h"
#include "support/kvm_standin.h"
#include "support/log_book.h"
#include "support/phone.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vantoric {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- answers ----

TEST(parseATX, acceptsOnlyTheExpectedShapes) {
  // In the second row both LEDs are true in the body yet power and hdd are expected empty, because
  // enabled is false. LEDs of a disabled board must not pass as a reading, and the third row shows
  // that leaving them out is then fine. Rows with ok false need no further fields.
  struct {
    std::string body;
    bool ok;
    bool enabled = false;
    std::optional<bool> power, hdd;
  } cases[] = {
      {R"({"result":{"enabled":true,"leds":{"power":true,"hdd":false}}})", true, true, true, false},
      {R"({"result":{"enabled":false,"leds":{"power":true,"hdd":true}}})", true, false, {}, {}},
      {R"({"result":{"enabled":false}})", true, false, {}, {}},
      {R"({"result":{"enabled":"yes","leds":{"power":true,"hdd":false}}})", false, false, {}, {}},
      {R"({"result":{"enabled":"true","leds":{"power":true,"hdd":false}}})", false, false, {}, {}},
      {R"({"result":{"enabled":true,"leds":null}})", false, false, {}, {}},
      {R"({"result":{"enabled":true,"leds":{"power":1,"hdd":false}}})", false, false, {}, {}},
      {R"({"result":{"enabled":true,"leds":{"power":true}}})", false, false, {}, {}},
      {R"({"result":[]})", false, false, {}, {}},
      {R"([1])", false, false, {}, {}},
      {"not json", false, false, {}, {}},
      {R"({"result":{"enabled":true,"leds":{"power":true,"hdd":false}})", false, false, {}, {}},  // truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = parseATX(c.body);
    // ASSERT rather than EXPECT: a mismatch must end the test here, before the lines below look
    // into an empty optional.
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->enabled, c.enabled);
    EXPECT_EQ(a->power, c.power);
    EXPECT_EQ(a->hdd, c.hdd);
  }
}

TEST(parseDC, needsAllFourNamesAndAPowerStateOfZeroOrOne) {
  const std::string all =
      "# HELP jetkvm_dc_power_state x\n# TYPE jetkvm_dc_power_state gauge\n"
      "jetkvm_dc_power_state 1\njetkvm_dc_voltage_volts 12.1\n"
      "jetkvm_dc_current_amperes\t0.5\njetkvm_dc_power_watts 6.05\n";
  auto d = parseDC(all);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->on);
  EXPECT_EQ(d->volts, 12.1);
  EXPECT_EQ(d->amps, 0.5);
  EXPECT_EQ(d->watts, 6.05);
  // The watts line is missing, so three good values still give no reading instead of a partial
  // one.
  EXPECT_FALSE(parseDC("jetkvm_dc_power_state 1\njetkvm_dc_voltage_volts 1\n"
                       "jetkvm_dc_current_amperes 1\n"));
  std::string two = all;
  // The search skips the HELP and TYPE lines, where "state" is followed by "x" and "gauge", and
  // lands on the sample line. Both strings are 7 characters long, so the rest of the text stays as
  // it was.
  two.replace(two.find("state 1"), 7, "state 2");
  EXPECT_FALSE(parseDC(two));
  // Labels make another name; a later line wins; NaN is skipped.
  EXPECT_FALSE(parseDC("jetkvm_dc_power_state{a=\"b\"} 1\njetkvm_dc_voltage_volts 1\n"
                       "jetkvm_dc_current_amperes 1\njetkvm_dc_power_watts 1\n"));
  auto later = parseDC(all + "jetkvm_dc_power_state 0\njetkvm_dc_power_watts NaN\n");
  // The appended lines repeat two names: the 0 replaces the earlier 1, while the NaN leaves the
  // earlier 6.05 standing.
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->on);
  EXPECT_EQ(later->watts, 6.05);
}

TEST(authCookie, firstAuthTokenWithAcceptableCharacters) {
  // An empty want means no usable token. The value ends at the first semicolon, surrounding quotes
  // are dropped, and a space or backslash spoils it. The length limit is inclusive: 4096
  // characters pass, 4097 give nothing.
  struct {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{"a=1", "auth_token=abc.DEF_~+/=-9; Path=/; HttpOnly"}, "abc.DEF_~+/=-9"},
      {{"auth_token=first", "auth_token=second"}, "first"},
      {{"auth_token=\"quoted\""}, "quoted"},
      {{"auth_token=has space"}, ""},
      {{"auth_token=semi\\colon"}, ""},
      {{"auth_token="}, ""},
      {{"auth_token=" + std::string(4096, 'a')}, std::string(4096, 'a')},
      {{"auth_token=" + std::string(4097, 'a')}, ""},
      {{"token=abc"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The list may be empty, so in[0] is guarded, and the cut to 40 characters keeps the
    // 4096-character tokens out of the failure output.
    SCOPED_TRACE(c.in.empty() ? "" : c.in[0].substr(0, 40));
    EXPECT_EQ(authCookie(c.in), c.want);
  }
}

TEST(formEncode, unreservedKeptSpacePlusRestPercent) {
  EXPECT_EQ(formEncode("aZ09-._~"), "aZ09-._~");
  // A literal plus has to become %2B because a bare plus already stands for a space. Encoding goes
  // byte by byte, so é, two bytes in UTF-8, becomes %C3%A9.
  EXPECT_EQ(formEncode("p w&=+é"), "p+w%26%3D%2B%C3%A9");
}

// ---- certificates ----

class certTest : public ::testing::Test {
 protected:
  // Runs once per suite, not per test, so the certificates are made once and shared. kvmReadTest
  // inherits this and gets a set of its own: the pointers are filled again after the previous
  // suite has deleted its objects.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    certs_ = new testing::TestCerts(dir_->path());
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the certificates were made in the directory that dir_ owns.
    delete certs_;
    delete dir_;
  }
  // A fatal failure in SetUp keeps the test body from running, so a failed certificate setup shows
  // its own error text instead of a row of confusing mismatches.
  void SetUp() override { ASSERT_EQ(certs_->err, ""); }

  // Returns null when the file can't be opened or parsed. The caller owns the result and releases
  // it with X509_free.
  static X509* load(const std::string& name) {
    FILE* f = fopen(certs_->pem(name).c_str(), "r");
    X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    return x;
  }

  static testing::TempDir* dir_;
  static testing::TestCerts* certs_;
};
testing::TempDir* certTest::dir_ = nullptr;
testing::TestCerts* certTest::certs_ = nullptr;

TEST_F(certTest, chainFirstThenThePin) {
  certRoots roots(certs_->pem("ca"));
  certRoots system;
  base::Time now = std::chrono::system_clock::now();
  X509* leaf = load("leaf");
  X509* self = load("self");
  X509* other = load("other");
  std::string selfFP = certs_->fingerprint("self");
  std::string otherFP = certs_->fingerprint("other");
  // An empty fingerprint would turn the pinned rows into rows without a pin, so the length is
  // checked before the table is built.
  ASSERT_EQ(selfFP.size(), 64u);
  // The pin matters only once the chain or the name has failed. Then a matching pin accepts, a
  // different one gives cert-changed and an empty one cert-unknown. A rejection carries the
  // fingerprint of the certificate that was presented, not the pinned one; with no certificate it
  // is empty.
  struct {
    const char* name;
    X509* cert;
    std::string host, pin;
    certRoots* roots;
    std::string verdict, fp;
  } cases[] = {
      {"trusted chain, any pin", leaf, "127.0.0.1", std::string(64, '0'), &roots, "", ""},
      {"trusted by name", leaf, "localhost", "", &roots, "", ""},
      {"not the system's", leaf, "127.0.0.1", "", &system, "cert-unknown",
       certs_->fingerprint("leaf")},
      {"self-signed, no pin", self, "127.0.0.1", "", &roots, "cert-unknown", selfFP},
      {"self-signed, pinned", self, "127.0.0.1", selfFP, &roots, "", ""},
      {"self-signed, other pin", self, "127.0.0.1", otherFP, &roots, "cert-changed", selfFP},
      {"another name", other, "127.0.0.1", "", &roots, "cert-unknown", otherFP},
      {"no certificate", nullptr, "127.0.0.1", "", &roots, "cert-unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<X509*> chain;
    // A null cert stands for a server that presented nothing, so the chain is left empty rather
    // than holding a null pointer.
    if (c.cert) chain.push_back(c.cert);
    auto rej = evaluateCert(chain, c.host, c.pin, *c.roots, now);
    EXPECT_EQ(rej ? codeText(rej->verdict) : "", c.verdict);
    EXPECT_EQ(rej ? rej->fingerprint : "", c.fp);
  }
  // Checked at the relay's time: a chain is not trusted after its end.
  auto late = evaluateCert({leaf}, "127.0.0.1", "", roots, now + 20 * 365 * 24 * base::Hour);
  // The table accepted this leaf for the same host and roots, so the shift of about 20 years is
  // the sole cause of the rejection.
  EXPECT_TRUE(late && codeText(late->verdict) == "cert-unknown");
  X509_free(leaf);
  X509_free(self);
  X509_free(other);
}

// ---- reads against the stand-in ----

// The reader's clock and sleep: a sleep moves the time on at once.
using fakeTime = testing::FakeTime;

const std::string kvmUser = "admin";
// The space, the ampersand and the two-byte é would each break a form body sent unencoded. The
// encoded form is p+w%26%C3%A9.
const std::string kvmPassword = "p w&é";

class kvmReadTest : public certTest {
 protected:
  void SetUp() override {
    certTest::SetUp();
    auto [seal, err] = channel::GenerateP256();
    ASSERT_FALSE(err);
    k = std::make_unique<kvmReader>(certs_->pem("ca"));
    // sealed() encrypts logins to this key's public point, so the reader has to hold the matching
    // private key to open them.
    k->seal = seal;
    k->logf = logs.func();
    k->now = [this] { return clock.now(); };
    k->mono = [this] { return clock.mono(); };
    // Returns at once with the clock moved on by d. The result is false once a stop has been asked
    // for, which tells a waiting task to end rather than go on.
    k->sleep = [this](std::stop_token st, base::Duration d) {
      sleeps++;
      clock.advance(d);
      return !st.stop_requested();
    };
    // Bounds a call to the server that stays silent in badBodiesAndSilence.
    k->callTimeout = 2 * base::Second;
    k->afterRound = [this] { rounds++; };
  }
  void TearDown() override {
    // k is null when SetUp ended early or the test released the reader itself. Stopping here
    // matters because the hooks reach clock and the counters through this, and the counters are
    // declared after k, so they are destroyed before it.
    if (k) k->stop();
  }

  std::unique_ptr<testing::KvmStandIn> start(const std::string& cert = "leaf") {
    auto s = std::make_unique<testing::KvmStandIn>(
        dir_->path() + "/" + std::to_string(n++), cert.empty() ? "" : certs_->pem(cert),
        cert.empty() ? "" : certs_->key(cert));
    EXPECT_TRUE(s->ok());
    return s;
  }
  // The sealed login is bound to the machine id and the origin. One sealed for another id is not
  // accepted, as the "bad" machine in holdsWithoutAnyExchange shows.
  std::string sealed(const std::string& id, const std::string& origin) {
    return phone::SealLogin(k->seal.PublicPoint(), id, origin, kvmUser, kvmPassword);
  }
  machine pikvm(const std::string& id, const std::string& origin, std::string pin = "") {
    machine m;
    m.id = id;
    m.kvm = kvmConfig{"pikvm", origin, kvmUser, sealed(id, origin), false, pin, true, "atx"};
    return m;
  }
  // The password is given in its encoded form, as it appears in the request body. Tests send these
  // settings anew with each change; sending them alone also takes back an earlier atx_status or
  // deny_tokens.
  base::Json login() { return {{"user", kvmUser}, {"passwd", formEncode(kvmPassword)}}; }
  // A missing state is reported as a failure and replaced by an empty one, so callers can compare
  // fields without checking an optional.
  kvmState state(const std::string& id) {
    auto s = k->state(id);
    EXPECT_TRUE(s);
    return s ? *s : kvmState{};
  }

  fakeTime clock;
  testing::LogBook logs;
  std::unique_ptr<kvmReader> k;
  // Atomic because the hooks may run on the reader's own task, as the sleep does during fast
  // reads, while the test reads the counts.
  std::atomic<int> rounds{0}, sleeps{0};
  int n = 0;
};

TEST_F(kvmReadTest, pikvmGoesFromReadingToOkWithLedsAndAPicture) {
  auto s = start();
  s->control(login());
  k->setHome({pikvm("m1", s->origin())});
  // setHome by itself makes the target but reads nothing: the state is "reading" and there is no
  // picture until the first round.
  EXPECT_EQ(codeText(state("m1").status), "reading");
  EXPECT_FALSE(k->latest("m1"));
  k->round();
  EXPECT_EQ(rounds, 1);
  kvmState st = state("m1");
  EXPECT_EQ(codeText(st.status), "ok");
  ASSERT_TRUE(st.atx);
  EXPECT_TRUE(st.atx->enabled && *st.atx->power && !*st.atx->hdd);
  // The fake clock stands still during the round, so the times can be compared exactly.
  EXPECT_EQ(st.readAt, base::Unix(clock.now()));
  EXPECT_EQ(st.signal, true);  // no X-UStreamer-Online header: a signal
  auto pic = k->latest("m1");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->jpeg.substr(0, 2), "\xff\xd8");
  EXPECT_THAT(logs.take(), ElementsAre("kvm of m1 (" + s->origin() + "): ok"));

  // The sign-in: the form body with the password encoded, no cookie; then the cookie only.
  auto reqs = s->requests();
  // Requests are looked up by position below, so a short list must end the test first.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], "/api/auth/login");
  EXPECT_EQ(reqs[0]["body"], "user=admin&passwd=p+w%26%C3%A9");
  std::map<std::string, std::string> h;
  for (auto& kv : reqs[0]["headers"]) h[kv[0].get<std::string>()] = kv[1].get<std::string>();
  EXPECT_EQ(h["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_THAT(h["User-Agent"], HasSubstr("vantoric-relay/"));
  // count() is used because h["Cookie"] would insert the missing key.
  EXPECT_EQ(h.count("Cookie"), 0u);
  EXPECT_EQ(h.count("Accept-Encoding"), 0u);
  h.clear();
  for (auto& kv : reqs[1]["headers"]) h[kv[0].get<std::string>()] = kv[1].get<std::string>();
  EXPECT_EQ(reqs[1]["path"], "/api/atx");
  EXPECT_EQ(h["Cookie"], "auth_token=tok1");

  // The snapshot waits 30 s; the token is reused.
  k->round();
  // No time has passed since the first round, so the second one finds the snapshot not yet due.
  EXPECT_EQ(s->count("/api/streamer/snapshot"), 1);
  EXPECT_EQ(s->count("/api/auth/login"), 1);
  clock.advance(30 * base::Second);
  // A 503 for the snapshot is read as a KVM without a video signal. Another error is treated
  // differently: badBodiesAndSilence expects a 500 to give "unexpected".
  s->control(base::Json{{"user", kvmUser},
                        {"passwd", formEncode(kvmPassword)},
                        {"snapshot_status", 503}});
  k->round();
  EXPECT_EQ(s->count("/api/streamer/snapshot"), 2);
  st = state("m1");
  EXPECT_EQ(st.signal, false);
  EXPECT_TRUE(k->latest("m1"));  // the last picture is kept
  clock.advance(30 * base::Second);
  s->control(base::Json{
      {"user", kvmUser}, {"passwd", formEncode(kvmPassword)}, {"snapshot", "png"}, {"online", "true"}});
  base::Time before = k->latest("m1")->at;
  k->round();
  EXPECT_EQ(k->latest("m1")->at, before);  // not a JPEG: kept
  // The answer carried online "true", yet signal stays false: a body that is not a JPEG doesn't
  // bring the signal back.
  EXPECT_EQ(state("m1").signal, false);
  clock.advance(30 * base::Second);
  s->control(base::Json{
      {"user", kvmUser}, {"passwd", formEncode(kvmPassword)}, {"online", " FALSE "}});
  k->round();
  // The header value counts in spite of its capitals and spaces. Without the header a JPEG means a
  // signal, as in the first round, so false must come from the header here; the new pictureAt
  // shows that the picture itself was taken.
  EXPECT_EQ(state("m1").signal, false);
  EXPECT_EQ(state("m1").pictureAt, base::Unix(clock.now()));
  // Nothing secret reaches the log.
  for (const auto& l : logs.take()) {
    EXPECT_THAT(l, Not(HasSubstr("tok")));
    EXPECT_THAT(l, Not(HasSubstr("p w")));
  }
}

TEST_F(kvmReadTest, signInAnswersHoldOrBackOff) {
  auto s = start();
  struct {
    base::Json ctl;
    std::string status, error;
  } cases[] = {
      {{{"login_status", 400}}, "bad-characters", ""},
      {{{"login_status", 403}}, "refused", ""},
      {{{"login_status", 500}}, "unexpected", "/api/auth/login answered 500"},
      {{{"user", kvmUser}, {"passwd", formEncode(kvmPassword)}, {"cookie", "auth_token=a b"}},
       "unexpected",
       "/api/auth/login gave no usable session"},
      {{{"user", kvmUser},
        {"passwd", formEncode(kvmPassword)},
        {"cookie", "auth_token=" + std::string(4097, 'x')}},
       "unexpected",
       "/api/auth/login gave no usable session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.error);
    s->control(c.ctl);
    // The empty home drops the target, so m1 comes back without the hold or back-off of the
    // previous row. Setting an unchanged home would keep the old target instead.
    k->setHome({});
    k->setHome({pikvm("m1", s->origin())});
    k->round();
    kvmState st = state("m1");
    EXPECT_EQ(codeText(st.status), c.status);
    EXPECT_EQ(st.error, c.error);
  }
  // The 500 backs off: read again only after 10 s.
  s->control({{"login_status", 500}});
  k->setHome({});
  k->setHome({pikvm("m1", s->origin())});
  k->round();
  // The log still holds the sign-ins of the table rows, so the checks compare with this count and
  // not with zero. At 9 s nothing is sent; at 10 s exactly one more sign-in follows.
  int logins = s->count("/api/auth/login");
  clock.advance(9 * base::Second);
  k->round();
  EXPECT_EQ(s->count("/api/auth/login"), logins);
  clock.advance(1 * base::Second);
  k->round();
  EXPECT_EQ(s->count("/api/auth/login"), logins + 1);
}

TEST_F(kvmReadTest, usedTokenGetsOneNewSignInFreshOneIsRefused) {
  auto s = start();
  s->control(login());
  k->setHome({pikvm("m1", s->origin())});
  k->round();
  ASSERT_EQ(codeText(state("m1").status), "ok");
  // The KVM forgets the used token: one new sign-in, the request repeated.
  base::Json c = login();
  c["generation"] = 1;
  s->control(c);
  k->round();
  EXPECT_EQ(codeText(state("m1").status), "ok");
  EXPECT_EQ(s->count("/api/auth/login"), 2);
  // Every token refused: the fresh one too, so the login itself is refused.
  c["deny_tokens"] = true;
  s->control(c);
  k->round();
  EXPECT_EQ(codeText(state("m1").status), "refused");
  // One sign-in at the start, one after the generation change and one now. When the fresh token is
  // refused as well the reader stops, so a KVM that rejects tokens can't draw it into a loop of
  // sign-ins.
  EXPECT_EQ(s->count("/api/auth/login"), 3);
  // Held: rounds leave it alone until lifted.
  s->clearLog();
  k->round();
  EXPECT_EQ(s->requests().size(), 0u);
  s->control(login());
  // Lifting puts the state back to "reading" at once but sends nothing; the next round does the
  // read.
  k->lift("m1");
  EXPECT_EQ(codeText(state("m1").status), "reading");
  k->round();
  EXPECT_EQ(codeText(state("m1").status), "ok");
}

TEST_F(kvmReadTest, unexpectedAnswersBackOffUpToFiveMinutes) {
  auto s = start();
  base::Json c = login();
  c["atx_status"] = 302;
  s->control(c);
  k->setHome({pikvm("m1", s->origin())});
  k->round();
  kvmState st = state("m1");
  EXPECT_EQ(codeText(st.status), "unexpected");
  EXPECT_EQ(st.error, "/api/atx answered 302");
  EXPECT_EQ(s->count("/elsewhere"), 0);  // never followed
  std::vector<int> waits;
  // Steps the fake clock a second at a time, running a round at each step, and records how long it
  // took until /api/atx was asked again. The 400 s bound lies above the longest expected wait, so
  // a reader that gave up would show as 400 instead of hanging the test.
  for (int i = 0; i < 7; i++) {
    int before = s->count("/api/atx");
    int secs = 0;
    do {
      clock.advance(base::Second);
      secs++;
      k->round();
    } while (s->count("/api/atx") == before && secs < 400);
    waits.push_back(secs);
  }
  // The wait doubles from 10 s; after 160 s it would be 320 s, which the limit cuts to 300 s.
  EXPECT_EQ(waits, (std::vector<int>{10, 20, 40, 80, 160, 300, 300}));
  // Any success ends the back-off.
  s->control(login());
  clock.advance(300 * base::Second);
  k->round();
  EXPECT_EQ(codeText(state("m1").status), "ok");
  EXPECT_EQ(state("m1").error, "");
}

TEST_F(kvmReadTest, badBodiesAndSilence) {
  auto s = start();
  // One text covers an ATX answer that is too long, cut off or of the wrong type, so the error
  // doesn't tell these apart. The snapshot has texts of its own, and its failure sets the status
  // even though the ATX read before it went well.
  struct {
    const char* name;
    base::Json extra;
    std::string status, error;
  } cases[] = {
      {"oversized atx", {{"atx_size", 65537}}, "unexpected",
       "/api/atx gave an answer that was not the one expected"},
      {"atx at the limit is read as it is", {{"atx_size", 65536}}, "unexpected",
       "/api/atx gave an answer that was not the one expected"},
      {"truncated atx", {{"atx_body", R"({"result":{"enabled":true)"}}, "unexpected",
       "/api/atx gave an answer that was not the one expected"},
      {"atx enabled as a word", {{"atx_body", R"({"result":{"enabled":"yes"}})"}}, "unexpected",
       "/api/atx gave an answer that was not the one expected"},
      {"oversized snapshot", {{"snapshot", "big"}}, "unexpected",
       "the snapshot is larger than the relay reads"},
      {"snapshot error", {{"snapshot_status", 500}}, "unexpected", "the snapshot answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json ctl = login();
    // Merges the row's settings over a valid login, so the read gets past the sign-in to the
    // answer under test.
    ctl.update(c.extra);
    s->control(ctl);
    k->setHome({});
    k->setHome({pikvm("m1", s->origin())});
    k->round();
    EXPECT_EQ(codeText(state("m1").status), c.status);
    EXPECT_EQ(state("m1").error, c.error);
  }
  // A KVM that accepts the connection and says nothing: no answer within the limit.
  auto [l, err] = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err);
  // Nothing accepts on this listener: the system completes the TCP connection from the backlog,
  // and the TLS handshake then waits for bytes that don't come.
  std::string silent = "https://127.0.0.1:" + std::to_string(l->Port());
  k->setHome({pikvm("m2", silent)});
  k->round();
  EXPECT_EQ(codeText(state("m2").status), "not-answering");
  EXPECT_EQ(state("m2").error, "");
}

TEST_F(kvmReadTest, plainHttpOnlyWhenAllowed) {
  auto s = start("");
  s->control(login());
  machine m = pikvm("m1", s->origin());
  m.kvm->http = false;
  k->setHome({m});
  k->round();
  EXPECT_EQ(codeText(state("m1").status), "http-not-allowed");
  // The scheme is checked before connecting, so neither the login nor any other request leaves in
  // the clear.
  EXPECT_EQ(s->requests().size(), 0u);
  m.kvm->http = true;
  k->setHome({m});  // another config: a new target
  k->round();
  EXPECT_EQ(codeText(state("m1").status), "ok");
}

TEST_F(kvmReadTest, untrustedCertificateIsHeldAndNeverSentTo) {
  auto self = start("self");
  self->control(login());
  k->setHome({pikvm("m1", self->origin())});
  k->round();
  kvmState st = state("m1");
  EXPECT_EQ(codeText(st.status), "cert-unknown");
  // The state carries the fingerprint that was seen, and the next step pins that same value to
  // make the KVM readable.
  EXPECT_EQ(st.fingerprint, certs_->fingerprint("self"));
  EXPECT_EQ(self->requests().size(), 0u);  // the handshake failed: nothing was sent
  // Pinned: read.
  k->setHome({pikvm("m1", self->origin(), certs_->fingerprint("self"))});
  k->round();
  EXPECT_EQ(codeText(state("m1").status), "ok");
  // A good read clears the fingerprint, so a leftover value can't be taken for a pending decision.
  EXPECT_EQ(state("m1").fingerprint, "");
  // Another certificate behind the same pin: changed.
  auto self2 = start("self2");
  self2->control(login());
  k->setHome({pikvm("m1", self2->origin(), certs_->fingerprint("self"))});
  k->round();
  EXPECT_EQ(codeText(state("m1").status), "cert-changed");
  // Reports the new certificate's fingerprint, not the pinned one.
  EXPECT_EQ(state("m1").fingerprint, certs_->fingerprint("self2"));
  EXPECT_EQ(self2->requests().size(), 0u);
  // A CA-signed certificate for another name.
  auto other = start("other");
  other->control(login());
  k->setHome({pikvm("m2", other->origin())});
  k->round();
  EXPECT_EQ(codeText(state("m2").status), "cert-unknown");
  EXPECT_EQ(other->requests().size(), 0u);
}

TEST_F(kvmReadTest, holdsWithoutAnyExchange) {
  // The test starts no server at this address, so a status naming the real reason shows that the
  // reader decided before trying to connect.
  machine tf = pikvm("tf", "https://127.0.0.1:1");
  tf.kvm->twoFactor = true;
  machine nl = pikvm("nl", "https://127.0.0.1:1");
  nl.kvm->login = "";
  machine bad = pikvm("bad", "https://127.0.0.1:1");
  bad.kvm->login = sealed("someone-else", "https://127.0.0.1:1");
  // The last machine has no KVM and so gets no target; looking up its empty id below finds
  // nothing.
  k->setHome({tf, nl, bad, machine{}});
  k->round();
  EXPECT_EQ(codeText(state("tf").status), "two-factor");
  EXPECT_EQ(codeText(state("nl").status), "no-login");
  EXPECT_EQ(codeText(state("bad").status), "no-login");
  EXPECT_FALSE(k->state(""));
  // A home without KVMs: no round work and no callback.
  k->setHome({machine{}});
  int before = rounds;
  k->round();
  EXPECT_EQ(rounds, before);
}

TEST_F(kvmReadTest, pressesAndFastReads) {
  auto s = start();
  s->control(login());
  k->setHome({pikvm("m1", s->origin())});
  auto t = k->find("m1");
  // Not ok yet: held back with the status word.
  pressResult r = t->press("on");
  EXPECT_EQ(codeText(r.code), "kvm-held");
  EXPECT_EQ(r.message, "the KVM is not in a state to press: reading");
  EXPECT_EQ(codeText(r.status), "reading");
  // Presses are held back until a read has succeeded, so this round has to come before the table.
  k->round();
  // A 400 is not enough to tell the cause: the error name in the body separates an unwired board
  // from a plain failure.
  struct {
    base::Json extra;
    std::string code, message;
  } cases[] = {
      {{}, "", ""},
      {{{"press_status", 400}, {"press_body", R"({"ok":false,"result":{"error":"AtxDisabledError"}})"}},
       "kvm-not-wired", "the KVM's ATX board is not wired"},
      {{{"press_status", 400}, {"press_body", "{}"}}, "failed", "the KVM answered 400"},
      {{{"press_status", 409}}, "kvm-busy", "the KVM is doing another ATX operation"},
      {{{"press_status", 500}}, "failed", "the KVM answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    base::Json ctl = login();
    // The first row's {} makes a null value, not an object, and merging needs an object.
    if (c.extra.is_object()) ctl.update(c.extra);
    s->control(ctl);
    pressResult pr = t->press("reset_hard");
    EXPECT_EQ(codeText(pr.code), c.code);
    EXPECT_EQ(pr.message, c.message);
  }
  // Five rows, five requests: a failed press is reported, not repeated. The held press at the
  // start used another action and isn't part of this count.
  EXPECT_EQ(s->count("/api/atx/power?action=reset_hard"), 5);
  // Fast reads: one task, every 2 s until 30 s after the last press.
  k->stop();
  k = nullptr;
}

TEST_F(kvmReadTest, fastReadsRunOneTaskUntilThirtySecondsAfterTheLastPress) {
  auto s = start();
  s->control(login());
  k->setHome({pikvm("m1", s->origin())});
  k->round();
  // The sleep waits for the test, so the presses happen at known times.
  std::mutex mu;
  std::condition_variable cv;
  int released = 0, asleep = 0;
  // Replaces the instant sleep with a gate: it reports that the task is asleep, then waits until
  // the test hands out one release. The clock moves only after the release, so the test decides
  // what happens between two reads.
  k->sleep = [&](std::stop_token st, base::Duration d) {
    std::unique_lock lk(mu);
    asleep++;
    cv.notify_all();
    cv.wait(lk, [&] { return released > 0 || st.stop_requested(); });
    released--;
    clock.advance(d);
    return !st.stop_requested();
  };
  auto t = k->find("m1");
  // Drops the requests of the first round, so the count at the end covers only what the presses
  // set off.
  s->clearLog();
  ASSERT_EQ(codeText(t->press("on").code), "");
  auto waitAsleep = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return asleep >= n; });
  };
  // The first sleep comes after the read at 0 s, so from here the task is parked and the clock can
  // be moved without a race.
  ASSERT_TRUE(waitAsleep(1));
  EXPECT_TRUE(t->fastRunning);
  // A second press 10 s later extends the same task.
  clock.advance(10 * base::Second);
  ASSERT_EQ(codeText(t->press("on").code), "");
  auto running = [&] {
    std::lock_guard lk(t->mu);
    return t->fastRunning;
  };
  for (int i = 1;; i++) {
    {
      std::lock_guard lk(mu);
      // Changed under mu, so the sleeping task can't miss it between testing the condition and
      // starting to wait.
      released++;
    }
    cv.notify_all();
    // The task sleeps again, or ends (which nothing announces).
    testing::waitFor(
        [&] {
          std::lock_guard lk(mu);
          return asleep >= i + 1 || !running();
        },
        std::chrono::seconds(20));
    std::lock_guard lk(mu);
    // Release i led to no further sleep, so the task has ended or the 20 s wait ran out; the check
    // of running() after the loop tells which.
    if (asleep < i + 1) break;
    ASSERT_LT(i, 40);
  }
  EXPECT_FALSE(running());
  // Reads at 0 s, then (the second press having come at 10 s) after each sleep from 12 s on,
  // every 2 s until 40 s: one task, ending 30 s after the last press.
  int reads = s->count("/api/atx") - s->count("/api/atx/power");
  // After the first sleep the clock goes from 10 s to 12 s. Reads at 12, 14 and so on to 38 s make
  // 14, and at 40 s the task ends without one.
  EXPECT_EQ(reads, 1 + 14);
}

TEST_F(kvmReadTest, jetkvmMetricsAndDCOverMQTT) {
  auto s = start();
  machine m;
  m.id = "j1";
  m.kvm = kvmConfig{"jetkvm", s->origin(), "", "", false, "", false, "dc"};
  s->control({{"metrics_body",
               "jetkvm_dc_power_state 1\njetkvm_dc_voltage_volts 12\n"
               "jetkvm_dc_current_amperes 0.25\njetkvm_dc_power_watts 3\n"}});
  k->setHome({m});
  k->round();
  kvmState st = state("j1");
  EXPECT_EQ(codeText(st.status), "ok");
  ASSERT_TRUE(st.dc);
  EXPECT_TRUE(st.dc->on);
  EXPECT_EQ(st.dc->volts, 12);
  EXPECT_EQ(st.dc->amps, 0.25);
  EXPECT_EQ(st.dc->watts, 3);
  // setDC answers whether the reading changed. These values equal what /metrics just gave, so
  // false; switching off is a change, repeating it is not, and an unknown id changes nothing.
  EXPECT_FALSE(k->setDC("j1", true, 12, 0.25, 3));
  EXPECT_TRUE(k->setDC("j1", false, 0, 0, 0));
  EXPECT_FALSE(k->setDC("j1", false, 0, 0, 0));
  EXPECT_FALSE(k->setDC("nope", false, 1, 0, 0));
  // Without watts, or with a state of 2: ok and no dc.
  s->control({{"metrics_body", "jetkvm_dc_power_state 2\njetkvm_dc_voltage_volts 12\n"
                               "jetkvm_dc_current_amperes 0.25\njetkvm_dc_power_watts 3\n"}});
  k->round();
  EXPECT_EQ(codeText(state("j1").status), "ok");
  // The unusable metrics also remove the reading that setDC left, so no old value stays on show
  // beside an ok status.
  EXPECT_FALSE(state("j1").dc);
  // 262145 is one byte over 256 KiB. The oversized body counts as an unexpected answer although
  // the HTTP status was 200, which is why the error names 200.
  s->control({{"metrics_size", 262145}});
  k->round();
  EXPECT_EQ(state("j1").error, "/metrics answered 200");
  s->control({{"metrics_status", 404}});
  // The failure just before started a back-off of 10 s, so without moving the clock the round
  // would skip this KVM and the old error would remain.
  clock.advance(20 * base::Second);
  k->round();
  EXPECT_EQ(state("j1").error, "/metrics answered 404");
  // Unchanged settings keep the target (and its reading); a hold is lifted.
  auto before = k->find("j1");
  k->setHome({m});
  // Compares the targets themselves, not their contents: the same one has to survive, since a new
  // one would start again from "reading".
  EXPECT_EQ(k->find("j1"), before);
}

}  // namespace
}  // namespace vantoric
