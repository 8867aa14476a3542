// serving_test.cpp: one relay per state directory: a second relay is refused while the first lives,
// by any death of the first the directory is free again, and `relay pair` and `relay key` say when
// no relay serves the directory they work on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "support/process.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::RelayProcess;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

RelayProcess::Options on(const std::string& dir) {
  RelayProcess::Options o;
  o.state = dir;
  return o;
}

TEST(ServingLock, SecondRelayOnTheSameDirectoryIsRefused) {
  TempDir d;
  std::string dir = d.file("state");
  auto [first, err] = RelayProcess::Start(on(dir));
  ASSERT_FALSE(err) << err.Text();

  auto [second, serr] = RelayProcess::Start(on(dir));
  ASSERT_TRUE(serr);
  EXPECT_NE(serr.Text().find("vantoric: another relay (pid " + std::to_string(first->pid()) +
                             ") is serving the state directory " + dir +
                             "; stop it first, or give --state for a relay of its own"),
            std::string::npos)
      << serr.Text();
  // The first one was not disturbed.
  EXPECT_EQ(runProgram({"sh", "-c", "kill -0 " + std::to_string(first->pid())}).code, 0);

  // However the first relay ends, a killed one included, the directory is free again.
  ::kill(first->pid(), SIGKILL);
  first->Stop();
  auto [third, terr] = RelayProcess::Start(on(dir));
  ASSERT_FALSE(terr) << terr.Text();
  EXPECT_EQ(third->Stop(), 0);
  auto [fourth, ferr] = RelayProcess::Start(on(dir));
  EXPECT_FALSE(ferr) << ferr.Text();
}

TEST(ServingLock, PairAndKeyWarnWhenNoRelayServes) {
  TempDir d;
  std::string dir = d.file("state");
  const std::string warning =
      "warning: no relay is serving " + dir + ", so no relay uses the keys made here yet; the " +
      "service's state is in /var/lib/vantoric-relay, a relay of your own is named with --state\n";
  auto key = runProgram({VANTORIC_BIN, "relay", "key", "--state", dir});
  EXPECT_EQ(key.code, 0) << key.err;
  EXPECT_EQ(key.err, warning);
  // Keys that exist already are the ones a relay uses or will use: nothing to say.
  auto again = runProgram({VANTORIC_BIN, "relay", "key", "--state", dir});
  EXPECT_EQ(again.err, "");

  // A damaged devices.json ends pair at once after its start, so the test need not cancel it.
  writeFile(d.file("state/devices.json"), "[");
  auto pair = runProgram({VANTORIC_BIN, "relay", "pair", "--state", dir});
  EXPECT_EQ(pair.code, 1);
  EXPECT_EQ(pair.err.substr(0, pair.err.find('\n') + 1),
            "warning: no relay is serving " + dir + ", so no phone can pair with this code; the " +
                "service's state is in /var/lib/vantoric-relay, a relay of your own is named " +
                "with --state\n");

  auto [relay, err] = RelayProcess::Start(on(dir));
  ASSERT_FALSE(err) << err.Text();
  auto served = runProgram({VANTORIC_BIN, "relay", "pair", "--state", dir});
  EXPECT_EQ(served.code, 1);
  EXPECT_EQ(served.err.find("warning"), std::string::npos) << served.err;
}

}  // namespace
}  // namespace vantoric
