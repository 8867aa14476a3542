// journal_test.cpp: under systemd the relay's failure lines carry the journal's priority; anywhere
// else the log is as it always was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::RelayProcess;
using testing::TempDir;
using testing::writeFile;

// A relay whose MQTT listener cannot bind (192.0.2.1 is no address of this machine), so it
// logs a warning, with JOURNAL_STREAM naming its standard error or some other stream.
std::vector<std::string> startLines(bool journal) {
  TempDir d;
  // The shell learns the stream's device and inode as systemd would have set them.
  std::string wrapper = d.file("relay.sh");
  writeFile(wrapper, std::string("#!/bin/sh\n") +
                         (journal ? "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2)"
                                  : "JOURNAL_STREAM=1:1") +
                         " exec " + VANTORIC_BIN + " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  RelayProcess::Options o;
  o.bin = wrapper;
  o.state = d.file("state");
  o.extra = {"--mqtt", "192.0.2.1:1883"};
  auto [r, err] = RelayProcess::Start(o);
  if (err) {
    ADD_FAILURE() << err.Text();
    return {};
  }
  r->waitFor("mqtt: not listening");
  r->Stop();
  return r->lines();
}

TEST(JournalPriority, FailureLinesCarryThePriorityOnlyInTheJournal) {
  const std::string bind = "mqtt: not listening on 192.0.2.1:1883: ";
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal);
    auto lines = startLines(journal);
    bool warned = false, started = false, stopped = false;
    for (const auto& l : lines) {
      if (l.find(bind) != std::string::npos) {
        warned = true;
        EXPECT_EQ(l.rfind(journal ? "<4>relay: " + bind : bind, 0), 0u) << l;
      }
      if (l.find("version ") != std::string::npos) {
        started = true;
        EXPECT_EQ(l.rfind("version ", 0), 0u) << l;  // info lines are unchanged
      }
      if (l == "stopped") stopped = true;
    }
    EXPECT_TRUE(warned && started && stopped);
  }
}

// Every format the priority table names is one the program logs, so a reworded line does not
// silently fall back to info.
TEST(JournalPriority, EveryListedFormatIsLogged) {
  const std::string src = std::string(VANTORIC_SOURCE_DIR) + "/src";
  std::string code;
  for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
    if (e.path().extension() != ".cpp" || e.path().filename() == "log_priority.cpp") continue;
    code += testing::readFile(e.path().string());
  }
  std::string table = testing::readFile(src + "/base/log_priority.cpp");
  std::regex quoted(R"re(^ +"(.*)",$)re");
  int n = 0;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, quoted)) continue;
    n++;
    EXPECT_NE(code.find("\"" + m[1].str() + "\""), std::string::npos) << m[1].str();
  }
  EXPECT_GT(n, 40);
}

}  // namespace
}  // namespace vantoric
