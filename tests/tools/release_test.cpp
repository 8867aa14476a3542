// release_test.cpp: tools/release publishes only files that say the version it signs: a client
// downloads a release and refuses it when its "version" differs, so a mismatch must stop the
// release.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

using testing::readFile;
using testing::runProgram;
using testing::TempDir;
using testing::writeFile;

const std::string srcDir = VANTORIC_SOURCE_DIR;
const std::string key = srcDir + "/tests/testdata/update_key.pem";

std::string script(const std::string& says) {
  return "#!/bin/sh\n[ \"$1\" = version ] && echo '" + says + "'\n";
}

TEST(ReleaseTool, ChecksTheVersionEachFileSays) {
  struct tc {
    std::string says;  // the file's answer to "version"
    int code;
    std::string err;
  };
  const tc cases[] = {
      {"vantoric 2026.12.1", 0, ""},
      {"vantoric 2026.11.5", 1,
       "release: FILE says \"vantoric 2026.11.5\" for version, not \"vantoric 2026.12.1\"; build "
       "it with -DVANTORIC_VERSION=2026.12.1\n"},
      {"", 1,
       "release: FILE says \"\" for version, not \"vantoric 2026.12.1\"; build it with "
       "-DVANTORIC_VERSION=2026.12.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    TempDir d;
    std::string file = d.file("vantoric-linux");
    writeFile(file, script(c.says));
    ::chmod(file.c_str(), 0755);
    auto r = runProgram(
        {srcDir + "/tools/release", key, "2026.12.1", d.file("site"), "linux-amd64=" + file});
    EXPECT_EQ(r.code, c.code) << r.err;
    bool published = std::filesystem::exists(d.file("site/2026.12.1/vantoric-linux"));
    EXPECT_EQ(published, c.code == 0);
    EXPECT_EQ(std::filesystem::exists(d.file("site/latest.json")), c.code == 0);
    EXPECT_FALSE(std::filesystem::exists(d.file("site/2026.12.1/vantoric-linux.tmp")));
    if (c.code != 0) {
      std::string err = c.err;
      err.replace(err.find("FILE"), 4, file);
      EXPECT_EQ(r.err, err);
    }
  }
}

// The program as built: its own version is accepted, and the published copy is stripped.
TEST(ReleaseTool, PublishesTheProgramStripped) {
  TempDir d;
  auto said = runProgram({VANTORIC_BIN, "version"});
  ASSERT_EQ(said.code, 0);
  std::string v = said.out.substr(std::string("vantoric ").size());
  v.pop_back();
  auto r = runProgram({srcDir + "/tools/release", key, v, d.file("site"),
                       "linux-amd64=" + std::string(VANTORIC_BIN)});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string copy = d.file("site/" + v + "/vantoric");
  EXPECT_LT(std::filesystem::file_size(copy), std::filesystem::file_size(VANTORIC_BIN));
  auto syms = runProgram({"readelf", "-S", copy});
  EXPECT_EQ(syms.out.find(".symtab"), std::string::npos);
  EXPECT_EQ(runProgram({copy, "version"}).out, said.out);
  EXPECT_NE(readFile(d.file("site/latest.json")).find(v + "/vantoric"), std::string::npos);
}

}  // namespace
}  // namespace vantoric
