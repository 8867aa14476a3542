// cli_test.cpp: tests of cli/cli.h.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/relay_command.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

struct outcome {
  int code;
  std::string out, err;
};

outcome runWith(const std::vector<std::string>& args) {
  outcome o{};
  std::istringstream in;
  o.code = run(
      args, in, [&](std::string_view s) { o.out.append(s); },
      [&](std::string_view s) { o.err.append(s); });
  return o;
}

TEST(run, topLevelWordsGoToTheRightStreamWithTheirCodes) {
  const std::string usage = usageText() + "\n";
  struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, "vantoric 2026.11.5\n", ""},
      {{"version"}, 0, "vantoric 2026.11.5\n", ""},
      {{"Version"}, 2, "", "vantoric: unknown command \"Version\"\n\n" + usage},
      {{"frob", "x"}, 2, "", "vantoric: unknown command \"frob\"\n\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto o = runWith(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  // The usage text's descriptions start in column 46, and it has twelve lines.
  std::string u = usageText();
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 11);
  EXPECT_EQ(u.find("send a Wake-on-LAN") - u.find("  wake"), 45u);
}

TEST(relayMain, commandLineMistakesAreUsageErrorsWithExactTexts) {
  testing::TempDir d;
  const std::string ru = relayUsageText();
  struct {
    std::vector<std::string> args;
    std::string err;  // after "vantoric: "
  } cases[] = {
      {{"key", "--every", "5s", "--port", "1", "--state", d.path()},
       "--every, --port does not apply here\n" + ru},
      {{"--check", "--state", d.path()}, "--check and --restart-service are for update\n" + ru},
      {{"update", "--state", d.path()}, "--state does not apply here\n" + ru},
      {{"update", "now"}, ru},
      {{"remove", "--state", d.path()}, ru},
      {{"remove", "a", "b", "--state", d.path()}, ru},
      {{"--every", "0s", "--state", d.path()}, "--every must be more than zero\n" + ru},
      {{"--listen", ":70000", "--state", d.path()}, "--listen: invalid port 70000\n" + ru},
      {{"--listen", "127.0.0.1", "--state", d.path()},
       "--listen: address 127.0.0.1: missing port in address\n" + ru},
      {{"--mqtt", "", "--state", d.path()}, "--mqtt: address : missing port in address\n" + ru},
      {{"--mqtt", "h:x", "--state", d.path()}, "--mqtt: invalid port x\n" + ru},
      {{"--backend", "ftp://example.com", "--state", d.path()},
       "--backend: \"ftp://example.com\" is not an http or https address\n" + ru},
      {{"--backend", "http://example.com/x", "--state", d.path()},
       "--backend: \"http://example.com/x\" is not an address like https://backend.vantoric.app\n" +
           ru},
      {{"mqtt", "--port", "0", "--state", d.path()}, "invalid port 0"},
      {{"pair", "--port", "65536", "--state", d.path()}, "invalid port 65536"},
      {{"frob", "--state", d.path()}, "unknown relay command \"frob\"\n" + ru},
      {{"-h"}, "flag: help requested\n" + ru},
      {{"--every", "5x"}, "invalid value \"5x\" for flag -every: parse error\n" + ru},
      {{"--port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range\n" + ru},
      {{"--no-find=maybe"}, "invalid boolean value \"maybe\" for -no-find: parse error\n" + ru},
      {{"--listen"}, "flag needs an argument: -listen\n" + ru},
      {{"---listen", "x"}, "bad flag syntax: ---listen\n" + ru},
      {{"-=x"}, "bad flag syntax: -=x\n" + ru},
      {{"--bogus"}, "flag provided but not defined: -bogus\n" + ru},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto o = runWith([&] {
      std::vector<std::string> a{"relay"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "vantoric: " + c.err + "\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST(relayMain, flagsMayFollowTheIdAndSwitchesTakeValues) {
  testing::TempDir d;
  // The key subcommand accepts --state after positional-looking flags and =value forms.
  auto o = runWith({"relay", "key", "--state=" + d.path()});
  EXPECT_EQ(o.code, 0) << o.err;
  auto again = runWith({"relay", "key", "-state", d.path()});
  EXPECT_EQ(again.out, o.out);
  // --no-backend=true means the backend address is never looked at.
  auto nb = runWith({"relay", "--no-backend=true", "--backend", "ftp://x", "--every", "1m30s",
                     "--state", d.path(), "--listen", "127.0.0.1:0", "--mqtt", "off", "--no-find",
                     "--port", "9", "--every=0s"});
  EXPECT_EQ(nb.err, "vantoric: --every must be more than zero\n" + relayUsageText() + "\n");
}

}  // namespace
}  // namespace vantoric
