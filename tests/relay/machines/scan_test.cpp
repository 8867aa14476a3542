// scan_test.cpp: tests of the scan request: how results and errors become replies, the real relay
// reading a neighbour table that the test fills inside a network namespace of its own, and a second
// scan refused at once while one runs.
#include "relay/machines/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "channel/code.h"
#include "channel/identity.h"
#include "relay/store/store.h"
#include "support/local_relay.h"
#include "support/netns.h"
#include "support/phone.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::askFor;
using ::testing::HasSubstr;
using testing::LocalRelay;
using testing::Netns;
using testing::RelayProcess;

TEST(scanAnswer, errorsAndTheCut) {
  base::Time at = base::FromUnix(1700000000);
  std::vector<Host> two = {{"10.0.0.2", "02:00:00:00:00:02", "eth0", "nas"},
                           {"10.0.0.3", "02:00:00:00:00:03", "eth0", ""}};
  struct {
    const char* name;
    base::Result<scanResult> res;
    std::string code, message, members;
  } cases[] = {
      {"unsupported",
       {{}, base::Errorf("reading: %w", errNotSupported)},
       "not-supported",
       "this relay's system has no neighbour table it can read",
       "null"},
      {"unreadable",
       {{}, base::Error::New("netlink: permission denied")},
       "failed",
       "could not read the neighbour table",
       "null"},
      {"whole",
       {{two, false}, {}},
       "",
       "",
       R"({"at":1700000000,"hosts":[{"ip":"10.0.0.2","mac":"02:00:00:00:00:02",)"
       R"("interface":"eth0","name":"nas"},{"ip":"10.0.0.3","mac":"02:00:00:00:00:03",)"
       R"("interface":"eth0"}]})"},
      {"cut", {{{}, true}, {}}, "", "", R"({"at":1700000000,"cut":true,"hosts":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scanReply rep = scanAnswer(c.res, at);
    EXPECT_EQ(codeText(rep.code), c.code);
    EXPECT_EQ(rep.message, c.message);
    EXPECT_EQ(base::JSONCompact(rep.members), c.members);
  }
}

// The relay runs inside a namespace whose neighbour table holds 600 entries on one link; the
// phone reaches it over the namespace's loopback.
TEST(scanNamespace, aPhoneGetsTheFirst512NeighboursMarkedCut) {
  if (testing::programPath().empty()) GTEST_SKIP() << "no program path in this build";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  auto [ns, nerr] = Netns::Make("scan");
  ASSERT_FALSE(nerr) << nerr.Text();
  ASSERT_FALSE(ns->ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_FALSE(ns->ip({"link", "set", "v0", "up"}));
  ASSERT_FALSE(ns->ip({"addr", "add", "10.79.0.1/16", "dev", "v0"}));
  testing::TempDir dir;
  std::string batch;
  for (int i = 0; i < 600; i++)
    batch += base::Sprintf(
        "neigh add 10.79.%d.%d lladdr 02:00:00:00:%02x:%02x dev v0 nud "
        "permanent\n",
        i / 200 + 1, i % 200 + 1, i / 256, i % 256);
  testing::writeFile(dir.file("neigh.batch"), batch);
  ASSERT_FALSE(ns->ip({"-batch", dir.file("neigh.batch")}));

  std::unique_ptr<RelayProcess> relay;
  ASSERT_FALSE(ns->run([&] {
    auto [p, err] = RelayProcess::Start({.state = dir.path(), .extra = {}});
    ASSERT_FALSE(err) << err.Text();
    relay = std::move(p);
  }));
  ASSERT_TRUE(relay);

  std::shared_ptr<base::Stream> s;
  ASSERT_FALSE(ns->run([&] {
    auto [c, err] = base::DialTCP(relay->addr(), 10 * base::Second);
    ASSERT_FALSE(err) << err.Text();
    s = std::move(c);
  }));
  relayStore st(dir.path(), int(geteuid()));
  auto [code, cerr] = channel::NewCode();
  ASSERT_FALSE(cerr);
  ASSERT_FALSE(st.openPairing(code, base::Unix(std::chrono::system_clock::now()) + 600, 0));
  phone::Key key = phone::Key::New();
  auto [conn, herr] = phone::Connect(s, key);
  ASSERT_FALSE(herr) << herr.Text();
  base::OJson pair{
      {"t", "pair"}, {"id", 1}, {"name", "p"}, {"proof", phone::CodeProof(code, conn->TH2())}};
  ASSERT_THAT(askFor(*conn, 1, base::JSONCompact(pair)), HasSubstr(R"("t":"ok")"));

  // Twice: the first scan leaves the way free for the next.
  for (int64_t id : {2, 3}) {
    SCOPED_TRACE(id);
    std::string text = askFor(*conn, id, base::Sprintf(R"({"t":"scan","id":%d})", id));
    auto [rep, perr] = base::ParseJSON(text);
    ASSERT_FALSE(perr) << text;
    EXPECT_EQ(rep.value("t", ""), "ok") << text;
    EXPECT_EQ(rep.value("cut", false), true);
    EXPECT_TRUE(rep["at"].is_number_integer());
    ASSERT_TRUE(rep["hosts"].is_array());
    EXPECT_EQ(rep["hosts"].size(), 512u);
    // No resolver answers inside the namespace, so no names.
    EXPECT_EQ(base::JSONCompact(rep["hosts"][0]),
              R"({"ip":"10.79.1.1","mac":"02:00:00:00:00:00","interface":"v0"})");
    EXPECT_THAT(text, ::testing::StartsWith(R"({"at":)"));
  }
  EXPECT_GE(relay->waitFor("scan for device " + channel::ID(key.pub) + ": 512 hosts"), 0)
      << relay->dump();
  EXPECT_EQ(relay->Stop(), 0);
}

TEST(scanBusy, aScanWhileOneRunsIsRefusedAtOnce) {
  auto [lr, err] = LocalRelay::Make();
  ASSERT_FALSE(err) << err.Text();
  lr->run();
  auto [conn, perr] = lr->pairPhone("p");
  ASSERT_FALSE(perr) << perr.Text();
  // Holding the lock stands for a scan in progress; waiting for it would hang here.
  auto running = lr->r().holdScan();
  EXPECT_EQ(askFor(*conn, 2, R"({"t":"scan","id":2})"),
            R"({"code":"busy","id":2,"message":"a scan is running","t":"error"})");
}

}  // namespace
}  // namespace vantoric
