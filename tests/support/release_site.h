// release_site.h: a release site for the update tests: Python's http.server on 127.0.0.1 over
// HTTP or HTTPS with a test CA (tests/testdata/release_site.py), and manifests signed with
// Ed25519 by the test key of tests/testdata or a fresh one.
#pragma once

#include <openssl/evp.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vantoric::testing {

// An Ed25519 private key, to sign manifests.
struct SigningKey {
  std::shared_ptr<EVP_PKEY> k;
  static SigningKey fromFile(const std::string& path);
  // The key whose public half the test builds trust (tests/testdata/update_key.pem).
  static SigningKey testKey();
  static SigningKey fresh();
  std::string publicRaw() const;
  // Standard base64 of the signature over data.
  std::string sign(const std::string& data) const;
};

// A background program, killed by pid (SIGKILL) when the value goes; its first line of output
// is read when it starts. Its input is a pipe that ends only with this process, so a program
// may end itself when the test dies without its destructor.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  const std::string& first() const { return first_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string first_;
};

// A test CA and a certificate for 127.0.0.1 signed by it, made with the openssl command in d.
struct TestCA {
  std::string ca, cert, key;
  std::string error;  // what openssl said when it failed
  explicit TestCA(const TempDir& d);
};

// One release site: a directory served on 127.0.0.1.
struct ReleaseSite {
  TempDir dir;
  std::unique_ptr<Background> proc;
  std::string scheme = "http";
  // The platform key under which release() names the file.
  std::string platform;

  // launcher, when given, runs the server (e.g. nsenter into a network namespace).
  explicit ReleaseSite(const TestCA* tls = nullptr, std::vector<std::string> launcher = {});
  std::string hostPort() const { return "127.0.0.1:" + proc->first(); }
  std::string base() const { return scheme + "://" + hostPort() + "/relay/"; }
  // A file of the site under relay/.
  void put(const std::string& rel, const std::string& data);
  // A GET of from answers 302 to to.
  void redirect(const std::string& from, const std::string& to);
  // A release: the file (at VERSION/vantoric-linux-amd64 unless path is given), a manifest
  // naming it with its size plus sizeDelta and its SHA-256 (or sha), and the manifest's
  // signature by key.
  void release(const std::string& version, const std::string& file, const SigningKey& key,
               const std::string& path = "", int64_t sizeDelta = 0, std::string sha = "");
  void manifest(const std::string& m, const SigningKey& key);
  // Each request's path and User-Agent, a line each.
  std::string requests() const;
  // The release file's answer stops halfway until the client goes away.
  void stall(const std::string& rel);
};

}  // namespace vantoric::testing
