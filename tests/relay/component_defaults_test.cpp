// component_defaults_test.cpp: every component's clocks, sleeps, dialers and listers work as built:
// a component made outside the relay's composition (the capture process's KVM reader, a command's
// environment) must never call an empty function.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "base/time.h"
#include "machine/status.h"
#include "mqtt/broker.h"
#include "cli/pair_command.h"
#include "relay/kvm/jetkvm.h"
#include "relay/kvm/reader.h"
#include "relay/reach/link.h"
#include "relay/server.h"
#include "relay/install/update.h"
#include "relay/machines/watch.h"
#include "support/temp_dir.h"
#include "support/user.h"

namespace vantoric {
namespace {

// A program on every system's search path.
#ifdef _WIN32
constexpr const char* onEveryPath = "cmd";
#else
constexpr const char* onEveryPath = "sh";
#endif

using ::testing::Contains;

using wallClock = std::function<base::Time()>;
using monoClock = std::function<base::MonoTime()>;
using stopSleep = std::function<bool(std::stop_token, base::Duration)>;

// A wall clock reads a time after 2020; it is not compared with this test's own reading, which
// a clock step in between could put on the other side.
void wallWorks(const wallClock& now) { EXPECT_GT(base::Unix(now()), 1577836800); }
void monoWorks(const monoClock& mono) {
  base::MonoTime before = base::MonoNow();
  EXPECT_GE(mono(), before);
}
// A sleep ends at once for a stop that came first, and sleeps a short time through.
void sleepWorks(const stopSleep& sleep) {
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(sleep(stopped.get_token(), base::Hour));
  EXPECT_TRUE(sleep({}, base::Microsecond));
}
std::vector<std::string> ifaceNames(const ifacesFunc& ifaces) {
  auto [list, err] = ifaces();
  EXPECT_FALSE(err) << err.Text();
  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.Name);
  return names;
}

TEST(componentDefaults, clocksSleepsDialersAndListersWorkAsBuilt) {
  testing::TempDir dir;
  auto [l, lerr] = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr.Text();

  kvmReader kv;
  kvmTarget target(kv, "j1",
                   kvmConfig{"jetkvm", "https://127.0.0.1:9", "", "", false, "", false, "dc"});
  kvmEndpoint ep;
  watcher w;
  backendLink link;
  relay r;
  pairEnv pair;
  statusEnv status;
  serviceRestart restart;
  mqttBroker broker;
  jetPics jp;
  base::LogLimiter limiter;
  relayStore st(dir.file("state"), testing::effectiveUser());

  struct tc {
    const char* field;
    std::function<void()> use;
  } cases[] = {
      {"kvmReader.now", [&] { wallWorks(kv.now); }},
      {"kvmReader.mono", [&] { monoWorks(kv.mono); }},
      {"kvmReader.sleep", [&] { sleepWorks(kv.sleep); }},
      // The clock the certificate check of a target runs at, through its reader.
      {"kvmTarget.ep.now", [&] { wallWorks(target.ep.now); }},
      {"kvmEndpoint.now", [&] { wallWorks(ep.now); }},
      {"watcher.now", [&] { wallWorks(w.now); }},
      {"watcher.mono", [&] { monoWorks(w.mono); }},
      {"watcher.sleep", [&] { sleepWorks(w.sleep); }},
      {"watcher.dial",
       [&] {
         auto [sock, err] = w.dial("tcp", l->Addr(), 10 * base::Second);
         EXPECT_FALSE(err) << err.Text();
         EXPECT_GE(sock.get(), 0);
       }},
      {"watcher.localAddrs",
       [&] {
         auto [addrs, err] = w.localAddrs();
         EXPECT_FALSE(err) << err.Text();
         EXPECT_THAT(addrs, Contains("127.0.0.1"));
       }},
      {"watcher.localHostKeys", [&] { (void)w.localHostKeys(); }},
      {"backendLink.now", [&] { wallWorks(link.now); }},
      {"backendLink.mono", [&] { monoWorks(link.mono); }},
      {"backendLink.sleep", [&] { sleepWorks(link.sleep); }},
      {"relay.now", [&] { wallWorks(r.now); }},
      {"relay.mono", [&] { monoWorks(r.mono); }},
      {"relay.sleep", [&] { sleepWorks(r.sleep); }},
      {"relay.ifaces", [&] { EXPECT_THAT(ifaceNames(r.ifaces), Contains("lo")); }},
      {"relay.wakeSend",
       [&] {
         EXPECT_FALSE(r.wakeSend("127.0.0.1:9", macAddr{2, 0, 0, 0, 0, 1}));
       }},
      {"relay.findOK",
       [&] {
         EXPECT_TRUE(r.findOK({192, 168, 1, 2}));
         EXPECT_FALSE(r.findOK({127, 0, 0, 1}));
       }},
      {"pairEnv.now", [&] { wallWorks(pair.now); }},
      {"pairEnv.sleep", [&] { sleepWorks(pair.sleep); }},
      {"pairEnv.interfaces", [&] { EXPECT_THAT(ifaceNames(pair.interfaces), Contains("lo")); }},
      {"pairEnv.waitLink",
       [&] {
         std::stop_source stopped;
         stopped.request_stop();
         EXPECT_FALSE(pair.waitLink(stopped.get_token(), st));
       }},
      {"statusEnv.readCounters", [&] { EXPECT_FALSE(status.readCounters().err); }},
      {"statusEnv.readMemory", [&] { EXPECT_FALSE(status.readMemory().err); }},
      {"statusEnv.now", [&] { monoWorks(status.now); }},
      {"statusEnv.sleep", [&] { status.sleep(base::Microsecond); }},
      {"serviceRestart.sleep", [&] { restart.sleep(base::Microsecond); }},
      {"mqttBroker.mono", [&] { monoWorks(broker.mono); }},
      {"jetPics.now", [&] { wallWorks(jp.now); }},
      {"jetPics.mono", [&] { monoWorks(jp.mono); }},
      {"jetPics.sleep", [&] { sleepWorks(jp.sleep); }},
      {"jetPics.findProgram", [&] { EXPECT_FALSE(jp.findProgram(onEveryPath).err); }},
      {"LogLimiter.mono", [&] { monoWorks(limiter.mono); }},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_NO_THROW(c.use());
  }
}

}  // namespace
}  // namespace vantoric
