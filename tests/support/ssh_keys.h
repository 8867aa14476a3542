// ssh_keys.h: SSH key pairs made by ssh-keygen for tests, with the public line and the
// fingerprint as ssh-keygen itself shows them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric::testing {

struct madeKey {
  std::string line;         // "<type> <base64>" without the comment
  std::string fingerprint;  // as ssh-keygen -l prints it
};

// A fresh key pair of type (and bits, when not empty) in d, with its public line and its
// fingerprint.
inline madeKey makeKey(const TempDir& d, const std::string& type, const std::string& bits) {
  std::string path = d.file("key_" + type + bits);
  std::vector<std::string> argv = {"ssh-keygen",    "-q", "-t", type, "-N", "", "-C",
                                   "someone@phone", "-f", path};
  if (!bits.empty()) argv.insert(argv.end(), {"-b", bits});
  auto gen = runProgram(argv);
  EXPECT_EQ(gen.code, 0) << gen.err;
  std::string pub = readFile(path + ".pub");
  size_t second = pub.find(' ', pub.find(' ') + 1);
  auto list = runProgram({"ssh-keygen", "-l", "-E", "sha256", "-f", path + ".pub"});
  EXPECT_EQ(list.code, 0) << list.err;
  // "<bits> SHA256:... comment (TYPE)"
  size_t a = list.out.find(' ') + 1;
  return {pub.substr(0, second), list.out.substr(a, list.out.find(' ', a) - a)};
}

}  // namespace vantoric::testing
