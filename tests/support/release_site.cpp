// release_site.cpp: a release site for the update tests, and the keys that sign its manifests.
#include "support/release_site.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/format.h"
#include "channel/crypto.h"
#include "relay/install/update.h"
#include "support/process.h"

// Lets a test play the part of a release server, with signing keys, a certificate and a served
// directory. ReleaseSite starts a Python script on its directory through Background, whose
// constructor waits for the first output line, used as the port. From then on the site is steered
// through files in that directory: put, redirect and stall write them, and requests reads one
// back. release hashes and measures the file and passes the resulting text to manifest, which
// stores it together with its signature.
extern char** environ;

namespace vantoric::testing {

namespace {

// Plain constants: tests build keys from these while other files' statics are still starting.
constexpr const char* srcDir = VANTORIC_SOURCE_DIR;
// Absolute, because posix_spawn does not search PATH; a launcher's first word has to be a path for
// the same reason.
constexpr const char* python = "/usr/bin/python3";

}  // namespace

// A file that cannot be opened or parsed gives a SigningKey with a null k instead of an error.
SigningKey SigningKey::fromFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  EVP_PKEY* p = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return {std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free)};
}

SigningKey SigningKey::testKey() {
  return fromFile(std::string(srcDir) + "/tests/testdata/update_key.pem");
}

SigningKey SigningKey::fresh() {
  EVP_PKEY* p = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(c);
  // p is null on entry, so OpenSSL allocates the key here, and the shared_ptr below takes over
  // that reference.
  EVP_PKEY_keygen(c, &p);
  EVP_PKEY_CTX_free(c);
  return {std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free)};
}

std::string SigningKey::publicRaw() const {
  unsigned char b[32];
  // Goes in as the size of the buffer and comes back as the number of bytes written, 32 for
  // Ed25519.
  size_t n = sizeof b;
  EVP_PKEY_get_raw_public_key(k.get(), b, &n);
  return std::string(reinterpret_cast<char*>(b), n);
}

std::string SigningKey::sign(const std::string& data) const {
  unsigned char sig[64];
  size_t n = sizeof sig;
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  // The digest stays null because Ed25519 does its own hashing; OpenSSL signs with it only through
  // the one-shot EVP_DigestSign.
  EVP_DigestSignInit(m, nullptr, nullptr, nullptr, k.get());
  EVP_DigestSign(m, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(m);
  return base::Base64Std(std::string_view(reinterpret_cast<char*>(sig), n));
}

Background::Background(const std::vector<std::string>& argv) {
  int p[2], in[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  // The child's input stays open as long as this process lives, so a site can end when a
  // crashed test no longer holds it, instead of keeping the test's output open.
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(p[0]);
    close(p[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, the loop below also ends when the child exits without
  // printing a newline.
  close(p[1]);
  close(in[0]);
  input_ = in[1];
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') first_ += c;
  // Nothing reads the output after the first line, so the program must not depend on printing more
  // to it.
  close(p[0]);
}

Background::~Background() {
  if (input_ >= 0) close(input_);
  // The check matters beyond a failed start: kill with pid -1 would signal every process this one
  // is allowed to signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

TestCA::TestCA(const TempDir& d) {
  ca = d.file("ca.pem");
  cert = d.file("site.pem");
  key = d.file("site.key");
  // Makes a self-signed CA, then a key and request for the site, then has the CA sign that
  // request. The subjectAltName is needed because TLS clients match an IP address against it. With
  // set -e, the first failing step decides the exit code.
  std::string script =
      "set -e; cd " + d.path() +
      "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "-out ca.pem -days 2 -subj /CN=update-test-ca 2>/dev/null;"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout site.key -out "
      "site.csr -subj /CN=127.0.0.1 2>/dev/null;"
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext;"
      "openssl x509 -req -in site.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out site.pem "
      "-days 2 -extfile ext 2>/dev/null";
  auto r = runProgram({"sh", "-c", script});
  if (r.code != 0) error = r.err.empty() ? "openssl failed" : r.err;
}

ReleaseSite::ReleaseSite(const TestCA* tls, std::vector<std::string> launcher)
    : platform(updatePlatform()) {
  std::vector<std::string> argv = std::move(launcher);
  for (const auto& a :
       {std::string(python), std::string(srcDir) + "/tests/testdata/release_site.py", dir.path()})
    argv.push_back(a);
  if (tls) {
    argv.push_back(tls->cert);
    argv.push_back(tls->key);
    scheme = "https";
  }
  // proc is declared after dir in the struct and so is destroyed first: the server is killed
  // before its directory goes.
  proc = std::make_unique<Background>(argv);
}

void ReleaseSite::put(const std::string& rel, const std::string& data) {
  // rel may contain directories: "1.2/app" needs relay/1.2 to exist before the file can be
  // written.
  std::filesystem::create_directories(
      std::filesystem::path(dir.file("relay/" + rel)).parent_path());
  writeFile(dir.file("relay/" + rel), data);
}

void ReleaseSite::redirect(const std::string& from, const std::string& to) {
  // Opened for appending, so redirects add up over several calls.
  std::ofstream(dir.file("redirects"), std::ios::app) << from << " " << to << "\n";
}

void ReleaseSite::release(const std::string& version, const std::string& file,
                          const SigningKey& key, const std::string& path, int64_t sizeDelta,
                          std::string sha) {
  std::string p = path.empty() ? version + "/vantoric-linux-amd64" : path;
  // With an explicit path nothing is stored, and the manifest merely names it; a test that wants
  // the file served there must put it itself.
  if (path.empty()) put(p, file);
  if (sha.empty()) sha = base::Hex(channel::SHA256(file));
  // The strings go into the JSON unescaped, so they must not contain quotes or backslashes. A
  // 10-byte file with sizeDelta 1 is listed with size 11 beside its true hash, which lets a test
  // publish a signed manifest with a wrong size.
  manifest(
      base::Sprintf(
          R"({"version":"%s","date":"2026-12-01","files":{"%s":{"path":"%s","sha256":"%s","size":%d}}})",
          version, platform, p, sha, int64_t(file.size()) + sizeDelta),
      key);
}

void ReleaseSite::manifest(const std::string& m, const SigningKey& key) {
  put("latest.json", m);
  // The signature covers exactly the bytes of m as stored; the newline belongs to the signature
  // file alone.
  put("latest.json.sig", key.sign(m) + "\n");
}

std::string ReleaseSite::requests() const { return readFile(dir.file("requests")); }

void ReleaseSite::stall(const std::string& rel) {
  // The entry has the form of a request path, so rel "1.2/app" is written as "/relay/1.2/app".
  writeFile(dir.file("stalls"), "/relay/" + rel + "\n");
}

}  // namespace vantoric::testing
