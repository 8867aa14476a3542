// identity_test.cpp: tests of channel/identity.h.
#include "channel/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "support/temp_dir.h"

namespace vantoric::channel {
namespace {

using vantoric::testing::TempDir;

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeRaw(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Files in dir whose names begin with "." and base: leftovers of a temporary write.
std::vector<std::string> leftovers(const std::string& dir, const std::string& base) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("." + base)) out.push_back(n);
  }
  return out;
}

// A PKCS #8 PEM of another key type, made with the library directly.
std::string foreignKeyPEM(const char* alg, const char* param) {
  EVP_PKEY* k = param ? EVP_PKEY_Q_keygen(nullptr, nullptr, alg, param)
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, alg, size_t(1024));
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, size_t(n));
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

#ifdef _WIN32
// Windows has no mode bits (they read 0666): the folder's access list keeps others out there.
constexpr bool modeBits = false;
#else
constexpr bool modeBits = true;
#endif

TEST(Identity, namesOfAKey) {
  auto [id, err] = NewIdentity();
  ASSERT_FALSE(err);
  ASSERT_EQ(id.Public().size(), 65u);
  EXPECT_EQ(id.Public()[0], 0x04);
  std::string name = id.ID();
  EXPECT_EQ(name.size(), 26u);
  EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ(id.Fingerprint().size(), 50u);
  EXPECT_TRUE(id.Fingerprint().starts_with("SHA256:"));

  // Known answers for 65 zero bytes, from the openssl and base32 command-line tools.
  std::string zero(65, '\0');
  EXPECT_EQ(ID(zero), "tdhefxxpkhkae2ovil2tcs7pfq");
  EXPECT_EQ(Fingerprint(zero), "SHA256:mM5C3u9R1AJp1UL1MUvvLHRo1AGtXYUWi/q0wBCPdfc");
}

TEST(Identity, pemRoundTripKeepsTheKey) {
  auto [id, err] = NewIdentity();
  ASSERT_FALSE(err);
  auto [pem, perr] = id.PEM();
  ASSERT_FALSE(perr);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\n"));
  // Text around the block is ignored, and the block's type is not checked.
  std::string renamed = pem;
  renamed.replace(renamed.find("BEGIN PRIVATE KEY"), 17, "BEGIN OTHER");
  renamed.replace(renamed.find("END PRIVATE KEY"), 15, "END OTHER");
  for (std::string text : {pem, "comment\n" + pem + "trailer\n", renamed}) {
    auto [back, berr] = ParseIdentity(text);
    ASSERT_FALSE(berr) << berr.Text();
    EXPECT_EQ(back.Public(), id.Public());
    EXPECT_EQ(back.ID(), id.ID());
  }
}

TEST(Identity, parseRefusesWhatIsNotAP256Key) {
  std::string notPKCS8 =
      "-----BEGIN PRIVATE KEY-----\n" + base::Base64Std("hello") + "\n-----END PRIVATE KEY-----\n";
  struct {
    std::string name, data;
    base::Error want;
  } cases[] = {
      {"empty", "", ErrNotPEM},
      {"no block", "just text\n", ErrNotPEM},
      {"P-384", foreignKeyPEM("EC", "P-384"), ErrNotP256},
      {"RSA", foreignKeyPEM("RSA", nullptr), ErrNotP256},
      {"Ed25519", foreignKeyPEM("ED25519", ""), ErrNotP256},
      {"not PKCS #8", notPKCS8, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, err] = ParseIdentity(c.data);
    ASSERT_TRUE(err);
    if (c.want) {
      EXPECT_TRUE(err.Is(c.want)) << err.Text();
    }
    auto [key, serr] = ParseSealKey(c.data);
    EXPECT_EQ(serr.Text(), err.Text());
  }
}

TEST(LoadOrCreate, createsOnceThenReads) {
  TempDir dir;
  std::string path = dir.file("identity.pem");
  auto [first, created, err] = LoadOrCreate(path);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(created);
  struct stat st;
  if (modeBits) {
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  auto [again, created2, err2] = LoadOrCreate(path);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(created2);
  EXPECT_EQ(again.ID(), first.ID());
  EXPECT_TRUE(leftovers(dir.path(), "identity.pem").empty());
}

TEST(LoadOrCreate, concurrentCreatorsAgreeOnOneKey) {
  TempDir dir;
  std::string path = dir.file("identity.pem");
  std::vector<std::string> ids(8);
  std::vector<int> made(8);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; i++) {
      ts.emplace_back([&, i] {
        auto [id, created, err] = LoadOrCreate(path);
        if (!err) ids[i] = id.ID();
        made[i] = created;
      });
    }
  }
  int creators = 0;
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(ids[i], ids[0]);
    creators += made[i];
  }
  EXPECT_EQ(creators, 1);
  EXPECT_TRUE(leftovers(dir.path(), "identity.pem").empty());
}

TEST(LoadOrCreate, damagedOrUnreadableFilesAreNeverReplaced) {
  TempDir dir;
  std::string bad = dir.file("identity.pem");
  writeRaw(bad, "garbage\n");
  auto [id, created, err] = LoadOrCreate(bad);
  EXPECT_EQ(err.Text(), bad + ": not a PEM file");
  EXPECT_TRUE(err.Is(ErrNotPEM));
  EXPECT_EQ(readAll(bad), "garbage\n");

  std::string p384 = dir.file("seal.pem");
  writeRaw(p384, foreignKeyPEM("EC", "P-384"));
  auto [key, screated, serr] = LoadOrCreateSealKey(p384);
  EXPECT_EQ(serr.Text(), p384 + ": not a P-256 key");

  // A directory in the key file's place is a read error, returned unchanged.
  std::string asDir = dir.file("dir.pem");
  fs::create_directory(asDir);
  auto [d, dcreated, derr] = LoadOrCreate(asDir);
  ASSERT_TRUE(derr);
  EXPECT_FALSE(derr.Text().starts_with(asDir + ": "));
  EXPECT_FALSE(dcreated);
}

TEST(LoadOrCreate, missingDirectoryLeavesNothingBehind) {
  TempDir dir;
  auto [id, created, err] = LoadOrCreate(dir.file("absent/identity.pem"));
  EXPECT_TRUE(err);
  EXPECT_FALSE(created);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LoadOrCreateSealKey, createsAP256KeyAndReadsItBack) {
  TempDir dir;
  std::string path = dir.file("seal.pem");
  auto [key, created, err] = LoadOrCreateSealKey(path);
  ASSERT_FALSE(err);
  EXPECT_TRUE(created);
  EXPECT_TRUE(key.IsP256());
  auto [again, created2, err2] = LoadOrCreateSealKey(path);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(created2);
  EXPECT_EQ(again.PublicPoint(), key.PublicPoint());
}

TEST(WriteFileNew, neverReplacesAnExistingFile) {
  TempDir dir;
  std::string path = dir.file("devices.json");
  auto [created, err] = base::WriteFileNew(path, "one", 0640);
  ASSERT_FALSE(err);
  EXPECT_TRUE(created);
  struct stat st;
  if (modeBits) {
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }

  auto [created2, err2] = base::WriteFileNew(path, "two", 0600);
  EXPECT_FALSE(err2);
  EXPECT_FALSE(created2);
  EXPECT_EQ(readAll(path), "one");
  EXPECT_TRUE(leftovers(dir.path(), "devices.json").empty());
}

TEST(WriteFileAtomic, replacesInOneStep) {
  TempDir dir;
  std::string path = dir.file("home.json");
  ASSERT_FALSE(base::WriteFileAtomic(path, "old", 0600));
  ASSERT_FALSE(base::WriteFileAtomic(path, "new content", 0644));
  EXPECT_EQ(readAll(path), "new content");
  struct stat st;
  if (modeBits) {
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  EXPECT_TRUE(leftovers(dir.path(), "home.json").empty());
}

TEST(WriteFileAtomic, failuresLeaveNoTemporaryFile) {
  TempDir dir;
  // Renaming over a non-empty directory fails after the temporary file was written.
  std::string path = dir.file("target");
  fs::create_directories(path + "/inside");
  EXPECT_TRUE(base::WriteFileAtomic(path, "data", 0600));
  EXPECT_TRUE(leftovers(dir.path(), "target").empty());
  // A missing directory fails at the temporary file.
  EXPECT_TRUE(base::WriteFileAtomic(dir.file("absent/x"), "data", 0600));
  auto [created, err] = base::WriteFileNew(dir.file("absent/x"), "data", 0600);
  EXPECT_TRUE(err);
  EXPECT_FALSE(created);
}

}  // namespace
}  // namespace vantoric::channel
