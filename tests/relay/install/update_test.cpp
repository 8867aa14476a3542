// update_test.cpp: the self-update against a real release site (Python's http.server, over HTTP and
// HTTPS with a test CA), with manifests signed by the test key, and a systemctl stand-in.
#include "relay/install/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/program.h"
#include "channel/crypto.h"
#include "support/process.h"
#include "support/release_site.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vantoric {
namespace {

using base::Error;
using testing::Background;
using testing::readFile;
using testing::ReleaseSite;
using testing::SigningKey;
using testing::TempDir;
using testing::writeFile;

const std::string srcDir = VANTORIC_SOURCE_DIR;
const std::string python = "/usr/bin/python3";

// The one key that installation::env trusts. A test that wants an untrusted signature signs with
// SigningKey::fresh() instead.
const SigningKey testKey = SigningKey::testKey();

// A shell script serves as the released program: run by the update, it prints "vantoric 2026.12.1"
// for the version 2026.12.1, the text the update compares with the manifest. It needs no build for
// the machine's architecture.
std::string versionScript(const std::string& v) { return "#!/bin/sh\necho vantoric " + v + "\n"; }

// The running program as the update sees it: a file in a directory of its own.
struct installation {
  TempDir dir;
  // Made from dir, so dir has to stay declared before it.
  std::string exe = dir.file("vantoric");
  std::string out;
  installation() {
    writeFile(exe, "the old program");
    // The mode that the newly installed file is later checked to have.
    chmod(exe.c_str(), 0755);
  }
  // The settings most tests start from and then change one by one. The out function keeps a
  // pointer to this object, which must therefore outlive the returned settings. No restart is set,
  // so systemctl is not involved unless a test adds it.
  updateEnv env(const std::vector<std::string>& addresses) {
    updateEnv e;
    e.addresses = addresses;
    e.keys = {testKey.publicRaw()};
    e.version = "2026.11.5";
    e.platform = updatePlatform();
    e.executable = exe;
    e.out = [this](std::string_view s) { out.append(s); };
    // The real runner: the downloaded file is executed, which is how a file that exits with 3 or
    // names another version gets noticed.
    e.versionRunner = execVersion;
    return e;
  }
  // Everything in the directory but the program itself.
  std::vector<std::string> others() const {
    // A directory is listed in no fixed order. The tests expect at most one name here, so the
    // result is not sorted.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename() != "vantoric") names.push_back(e.path().filename().string());
    return names;
  }
};

// For the tests that need the release site and so Python. Those that work without it use plain
// TEST and run even where these are skipped.
class updateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "needs " << python;
    // Loopback is never proxied here.
    setenv("no_proxy", "*", 1);
  }
};

TEST_F(updateTest, checkSaysWhatItWouldInstallAndChangesNothing) {
  ReleaseSite s;
  s.release("2026.12.1", versionScript("2026.12.1"), testKey);
  installation in;
  auto env = in.env({s.base()});
  env.check = true;
  auto [r, err] = runUpdate({}, env);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(in.out, "would install 2026.12.1 over 2026.11.5\n");
  EXPECT_EQ(readFile(in.exe), "the old program");
  EXPECT_TRUE(in.others().empty());
  // Nothing but the manifest and its signature was fetched, each with the program's name.
  std::string ua = base::Sprintf("vantoric/2026.11.5 (linux/%s)", updateArch());
  // The list is compared whole, so the order counts too: the manifest first, then its signature.
  EXPECT_EQ(s.requests(), "/relay/latest.json " + ua + "\n/relay/latest.json.sig " + ua + "\n");
}

TEST_F(updateTest, installsASignedReleaseAndKeepsTheOldFile) {
  ReleaseSite s;
  std::string script = versionScript("2026.12.1");
  s.release("2026.12.1", script, testKey);
  installation in;
  auto [r, err] = runUpdate({}, in.env({s.base()}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(r.replaced);
  EXPECT_EQ(r.newVersion, "2026.12.1");
  EXPECT_EQ(in.out, "installed 2026.12.1 over 2026.11.5; the old binary is vantoric.old\n");
  EXPECT_EQ(readFile(in.exe), script);
  EXPECT_EQ(readFile(in.dir.file("vantoric.old")), "the old program");
  struct stat st {};
  stat(in.exe.c_str(), &st);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Only the old program is beside the new one, so the temporary file of the download has become
  // the program and was not left as a copy.
  EXPECT_EQ(in.others(), std::vector<std::string>{"vantoric.old"});
}

// Every refusal leaves the program as it was and no temporary file behind.
TEST_F(updateTest, refusalsChangeNothing) {
  const std::string good = versionScript("2026.12.1");
  struct fault {
    std::string name;
    // Sets up the site with one thing wrong. Most cases publish a good release first and then
    // spoil a part of it, so that the expected error can come only from that part.
    std::function<void(ReleaseSite&)> make;
    std::string err;  // with %s for the site's host:port
  } faults[] = {
      {"unknown key", [&](ReleaseSite& s) { s.release("2026.12.1", good, SigningKey::fresh()); },
       "latest.json is not signed by a key this build trusts; nothing was changed"},
      {"garbage signature",
       [&](ReleaseSite& s) {
         s.release("2026.12.1", good, testKey);
         // Has to follow release, which writes a valid signature under the same name.
         s.put("latest.json.sig", "bm90IGEgc2lnbmF0dXJl\n");
       },
       "latest.json is not signed by a key this build trusts; nothing was changed"},
      {"signature of 63 bytes",
       [&](ReleaseSite& s) {
         s.release("2026.12.1", good, testKey);
         // A signature of 64 bytes is 88 characters of base64, so the cut at 88 leaves out
         // whatever follows it in the file. Its first 63 bytes are then encoded again: well-formed
         // base64, wrong only in length.
         auto [sig, e] =
             base::DecodeBase64Std(readFile(s.dir.file("relay/latest.json.sig")).substr(0, 88));
         s.put("latest.json.sig", base::Base64Std(sig.substr(0, 63)));
       },
       "latest.json is not signed by a key this build trusts; nothing was changed"},
      {"manifest of 65,537 bytes",
       [&](ReleaseSite& s) {
         std::string m = R"({"version":"2026.12.1","pad":")";
         // One byte above 64 KiB, which is 65,536. The opening part has 30 characters and the
         // closing quote and brace are 2, so 65,505 times x fill it up. The signature is valid, so
         // the size alone is at fault.
         m += std::string(65537 - m.size() - 2, 'x') + "\"}";
         s.manifest(m, testKey);
       },
       "fetching latest.json: /relay/latest.json is more than 64 KiB"},
      {"no manifest", [&](ReleaseSite&) {},
       "fetching latest.json: /relay/latest.json answered 404 File not found"},
      {"no signature",
       [&](ReleaseSite& s) {
         s.release("2026.12.1", good, testKey);
         std::filesystem::remove(s.dir.file("relay/latest.json.sig"));
       },
       "fetching the signature: /relay/latest.json.sig answered 404 File not found"},
      {"redirect to another host",
       [&](ReleaseSite& s) {
         s.release("2026.12.1", good, testKey);
         s.redirect("/relay/latest.json",
                    "http://localhost:" + s.proc->first() + "/relay/latest.json");
       },
       "fetching latest.json: the site redirected to localhost:%s, which is not 127.0.0.1:%[1]s"},
      {"too many redirects",
       [&](ReleaseSite& s) {
         s.release("2026.12.1", good, testKey);
         // Five redirects in a row: latest.json to /r1, then on up to /r5. Nothing is published at
         // /r5, so a 404 in the error would show that the limit had not stopped the chain.
         for (int i = 0; i < 5; i++)
           s.redirect(i ? "/r" + std::to_string(i) : "/relay/latest.json",
                      "/r" + std::to_string(i + 1));
       },
       "fetching latest.json: too many redirects"},
      {"file one byte longer than stated",
       [&](ReleaseSite& s) { s.release("2026.12.1", good, testKey, "", -1); },
       base::Sprintf("the file is not the %d bytes latest.json says", int(good.size()) - 1)},
      {"file one byte shorter than stated",
       [&](ReleaseSite& s) { s.release("2026.12.1", good, testKey, "", +1); },
       base::Sprintf("the file is not the %d bytes latest.json says", int(good.size()) + 1)},
      {"wrong SHA-256",
       [&](ReleaseSite& s) {
         // A well-formed SHA-256, but of other content. The stated size stays right, so the check
         // of the size passes and the hash decides.
         s.release("2026.12.1", good, testKey, "", 0, base::Hex(channel::SHA256("other")));
       },
       "the file's SHA-256 is not the one latest.json says"},
      {"file saying another version",
       [&](ReleaseSite& s) { s.release("2026.12.1", versionScript("2026.12.2"), testKey); },
       R"(the downloaded file says "vantoric 2026.12.2", not "vantoric 2026.12.1")"},
      {"file that does not run",
       [&](ReleaseSite& s) { s.release("2026.12.1", "#!/bin/sh\nexit 3\n", testKey); },
       "the downloaded file does not run: exit status 3"},
      {"path climbing out", [&](ReleaseSite& s) { s.release("2026.12.1", good, testKey, "../vantoric"); },
       R"(release 2026.12.1: the path "../vantoric" is not a path under the release site)"},
      {"no file for this platform",
       [&](ReleaseSite& s) {
         // Written by hand because release publishes for the platform of this machine. The
         // manifest is signed and readable but lists only a platform the test does not run on.
         s.manifest(
             R"({"version":"2026.12.1","files":{"plan9-mips":{"path":"x","sha256":"","size":1}}})",
             testKey);
       },
       "release 2026.12.1 has no file for " + updatePlatform()},
      {"size over 64 MiB",
       [&](ReleaseSite& s) { s.release("2026.12.1", good, testKey, "", 67108865 - int64_t(good.size())); },
       "release 2026.12.1: the size of the " + updatePlatform() +
           " file, 67108865, is not acceptable"},
      {"SHA-256 too short", [&](ReleaseSite& s) { s.release("2026.12.1", good, testKey, "", 0, "abcd"); },
       "release 2026.12.1: the SHA-256 of the " + updatePlatform() + " file is not a SHA-256"},
      {"not a release version", [&](ReleaseSite& s) { s.release("2026.13.1", good, testKey); },
       R"(latest.json names "2026.13.1", which is not a release version)"},
      {"number of seven digits", [&](ReleaseSite& s) { s.release("2026.11.1234567", good, testKey); },
       R"(latest.json names "2026.11.1234567", which is not a release version)"},
  };
  // Each fault gets a site and an installation of its own, so nothing one case publishes or leaves
  // can reach the next.
  for (auto& f : faults) {
    SCOPED_TRACE(f.name);
    ReleaseSite s;
    f.make(s);
    installation in;
    auto [r, err] = runUpdate({}, in.env({s.base()}));
    EXPECT_FALSE(r.replaced);
    // The expected text is a format. The port fills %s, and %[1]s takes the same argument again,
    // so the redirect case names one port with two hosts. A literal percent sign in an entry would
    // have to be doubled.
    EXPECT_EQ(err.Text(), base::Sprintf(f.err, s.proc->first()));
    EXPECT_EQ(readFile(in.exe), "the old program");
    EXPECT_TRUE(in.others().empty());
  }
}

// What the file system refuses is said with the call, the paths and the system's reason, and
// the program stays as it was with no temporary file left.
TEST_F(updateTest, fileSystemRefusalsNameTheCallAndThePaths) {
  ReleaseSite s;
  s.release("2026.12.1", versionScript("2026.12.1"), testKey);
  {
    SCOPED_TRACE("no directory for the new file");
    installation in;
    auto env = in.env({s.base()});
    // The new file is created in the directory of the program, so that the final rename stays
    // within one file system. A missing directory is therefore noticed when the temporary file is
    // created.
    env.executable = in.dir.file("gone/vantoric");
    auto [r, err] = runUpdate({}, env);
    EXPECT_FALSE(r.replaced);
    EXPECT_EQ(err.Text(),
              "creating a file in " + in.dir.file("gone") + ": No such file or directory");
  }
  {
    SCOPED_TRACE("the old name taken by a directory");
    installation in;
    // The old program is moved to vantoric.old before the new one takes its name. A directory
    // there makes that first rename fail, while the program is still in place.
    std::filesystem::create_directories(in.dir.file("vantoric.old/inside"));
    auto [r, err] = runUpdate({}, in.env({s.base()}));
    EXPECT_FALSE(r.replaced);
    EXPECT_EQ(err.Text(),
              "rename " + in.exe + " " + in.dir.file("vantoric.old") + ": Is a directory");
    EXPECT_EQ(readFile(in.exe), "the old program");
    EXPECT_EQ(in.others(), std::vector<std::string>{"vantoric.old"});
  }
}

// A signed manifest may still name a path that leaves the release directory, literally or
// percent-encoded for a site that decodes before it resolves: refused before it is requested.
TEST_F(updateTest, pathsOutsideTheReleaseAreNeverRequested) {
  // The encoded forms stand for dots, a slash (%2f) and a backslash (%5c), in either case and
  // mixed with literal dots: "%2e%2e/%2e%2e/evil" is "../../evil" to a site that decodes it.
  for (std::string p :
       {"../vantoric", "%2e%2e/%2e%2e/evil", "%2E%2E/evil", ".%2e/evil", "%2e./evil",
        "2026.12.1%2fevil", "2026.12.1%2F%2E%2E%2Fevil", "%2e%2e%5cevil", "2026.12.1%5Cevil"}) {
    SCOPED_TRACE(p);
    ReleaseSite s;
    s.release("2026.12.1", versionScript("2026.12.1"), testKey, p);
    installation in;
    auto [r, err] = runUpdate({}, in.env({s.base()}));
    EXPECT_EQ(
        err.Text(),
        base::Sprintf("release 2026.12.1: the path %q is not a path under the release site", p));
    std::string ua = base::Sprintf("vantoric/2026.11.5 (linux/%s)", updateArch());
    // The whole list again: a request for the path itself would be a third line.
    EXPECT_EQ(s.requests(), "/relay/latest.json " + ua + "\n/relay/latest.json.sig " + ua + "\n");
    EXPECT_EQ(readFile(in.exe), "the old program");
    EXPECT_TRUE(in.others().empty());
  }
}

TEST_F(updateTest, versionsDecideWhetherToUpdate) {
  struct {
    // The running version, the version the site offers, and what is printed.
    std::string have, latest, out;
    bool replaced;
  } cases[] = {
      {"2026.11.5", "2026.11.5", "already the newest: vantoric 2026.11.5\n", false},
      {"v2026.11.5", "2026.11.5", "already the newest: vantoric 2026.11.5\n", false},
      {"2026.12.1", "2026.11.9",
       "not going back: vantoric 2026.12.1 is newer than the latest release, 2026.11.9\n", false},
      {"2026.11.5", "2026.11.123456",
       "installed 2026.11.123456 over 2026.11.5; the old binary is vantoric.old\n", true},
      // A development build always takes the release.
      {"dev", "2026.11.1", "installed 2026.11.1 over dev; the old binary is vantoric.old\n", true},
  };
  // The parts are compared as numbers: 123456 is newer than 5, though as text it would sort before
  // it. A leading v on the running version does not count, so v2026.11.5 is the same as 2026.11.5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.have + " " + c.latest);
    ReleaseSite s;
    s.release(c.latest, versionScript(c.latest), testKey);
    installation in;
    auto env = in.env({s.base()});
    env.version = c.have;
    auto [r, err] = runUpdate({}, env);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(r.replaced, c.replaced);
    EXPECT_EQ(in.out, c.out);
    // Nothing is downloaded when there is nothing to install.
    if (!c.replaced) {
      // The name of the published file begins this way, so any download of it would show among the
      // requests.
      EXPECT_EQ(s.requests().find("vantoric-linux"), std::string::npos);
    }
  }
}

TEST_F(updateTest, triesTheNextAddressAndSumsUpWhenNoneWorked) {
  ReleaseSite bad, good;
  // A complete release that fails only on its signature, a fault that another address may not
  // have.
  bad.release("2026.12.1", versionScript("2026.12.1"), SigningKey::fresh());
  good.release("2026.12.1", versionScript("2026.12.1"), testKey);
  {
    installation in;
    auto [r, err] = runUpdate({}, in.env({bad.base(), good.base()}));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(r.replaced);
    // The reason for passing over a site is printed with its host and port, and the run goes on to
    // the next. What worked in the end is reported as if it had been the only address.
    EXPECT_EQ(in.out, bad.hostPort() +
                          ": latest.json is not signed by a key this build trusts; nothing was "
                          "changed; trying " +
                          good.hostPort() +
                          "\ninstalled 2026.12.1 over 2026.11.5; the old binary is vantoric.old\n");
  }
  {
    installation in;
    // The same address twice counts as two. The error gives the number tried and only the last
    // reason.
    auto [r, err] = runUpdate({}, in.env({bad.base(), bad.base()}));
    EXPECT_EQ(err.Text(),
              "none of the 2 update addresses worked, the last: latest.json is not signed by a key "
              "this build trusts; nothing was changed");
    EXPECT_EQ(readFile(in.exe), "the old program");
  }
  {
    // A failure no other site can cure ends the run at once.
    ReleaseSite wrong;
    // The signature is good and the file matches its hash, but the file names another version than
    // the manifest. The fault lies in the signed release itself, so asking a further site would
    // not help.
    wrong.release("2026.12.1", versionScript("2026.12.9"), testKey);
    installation in;
    // good has already served the first block, so its requests are compared with this earlier
    // state and not with an empty list.
    std::string before = good.requests();
    auto [r, err] = runUpdate({}, in.env({wrong.base(), good.base()}));
    EXPECT_EQ(err.Text(),
              R"(the downloaded file says "vantoric 2026.12.9", not "vantoric 2026.12.1")");
    EXPECT_EQ(good.requests(), before);
  }
}

TEST_F(updateTest, settingsMistakesComeFirst) {
  installation in;
  struct {
    std::vector<std::string> addresses;
    // Whether the build has keys; false empties the list that env filled in.
    bool keys;
    std::string err;
  } cases[] = {
      {{"http://127.0.0.1:1/"},
       false,
       "this build has no update key, so it cannot check or install updates"},
      {{}, true, "no update address"},
      {{"http://127.0.0.1:1/", "not an address"}, true, R"(bad update address "not an address")"},
      {{"http:///relay/"}, true, R"(bad update address "http:///relay/")"},
  };
  // Nothing needs to listen on these addresses, since the mistakes are found before a connection
  // is tried. The third case has a well-formed address first and is refused all the same: the
  // whole list is checked before the first one is used.
  for (const auto& c : cases) {
    auto env = in.env(c.addresses);
    if (!c.keys) env.keys.clear();
    EXPECT_EQ(runUpdate({}, env).err.Text(), c.err);
  }
}

TEST_F(updateTest, httpsWithTheTestCAAndRedirectsOnTheSameHost) {
  TempDir d;
  testing::TestCA ca(d);
  EXPECT_EQ(ca.error, "");
  ReleaseSite s(&ca);
  s.release("2026.12.1", versionScript("2026.12.1"), testKey);
  // Only the manifest is moved. No signature is published under moved/, so it has to be fetched
  // from its own place and not from beside the redirect's target.
  s.redirect("/relay/latest.json", "/relay/moved/latest.json");
  s.put("moved/latest.json", readFile(s.dir.file("relay/latest.json")));
  installation in;
  auto env = in.env({s.base()});
  env.check = true;
  // Changes the environment of the whole test process. The checks up to the unsetenv below are
  // EXPECT and not ASSERT, so that a failure does not leave the variable set for the tests that
  // follow.
  setenv("SSL_CERT_FILE", ca.ca.c_str(), 1);
  auto [r, err] = runUpdate({}, env);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(in.out, "would install 2026.12.1 over 2026.11.5\n");

  // Without the CA the site is a stranger.
  setenv("SSL_CERT_FILE", (srcDir + "/tests/testdata/update_key.pub").c_str(), 1);
  auto [r2, err2] = runUpdate({}, env);
  unsetenv("SSL_CERT_FILE");
  // Only the beginning is compared, because the rest is the reason given for the failed connection
  // and not a text of the update's own.
  EXPECT_EQ(err2.Text().rfind("fetching latest.json: ", 0), 0u) << err2.Text();
}

TEST(verifySignature, acceptsOnlyAWholeSignatureByATrustedKey) {
  std::string data = R"({"version":"2026.12.1"})";
  std::string sig = testKey.sign(data);
  // The signing key stands second, so the check has to go on after a key that does not fit.
  std::vector<std::string> keys{SigningKey::fresh().publicRaw(), testKey.publicRaw()};
  EXPECT_TRUE(verifySignature(keys, data, sig));
  // White space around the base64 is allowed, as a signature file may end in a line break.
  EXPECT_TRUE(verifySignature(keys, data, "  " + sig + "\r\n"));
  EXPECT_FALSE(verifySignature(keys, data + " ", sig));
  EXPECT_FALSE(verifySignature({keys[0]}, data, sig));
  // The same 64 bytes, but in the URL alphabet and without padding: only the standard form with
  // its padding is taken.
  EXPECT_FALSE(verifySignature(keys, data, base::Base64RawURL(base::DecodeBase64Std(sig).value)));
  EXPECT_FALSE(verifySignature(keys, data, ""));
}

TEST(releaseFileURL, takesOnlyPathsUnderTheSite) {
  const std::string base = "https://example.net/relay/";
  EXPECT_EQ(releaseFileURL(base, "2026.12.1/vantoric").value,
            "https://example.net/relay/2026.12.1/vantoric");
  // Each would leave the site or change the meaning of the address: steps upward, even where they
  // would end inside it, an absolute path, another host or scheme, a query, a fragment, a space, a
  // broken escape, or an escaped dot or separator.
  for (std::string p : {"", "../x", "a/../../x", "a/..", "/x", "//evil.net/x", "https://evil.net/x",
                        "a?b=1", "a#b", "c:x", "a b", "%zz", "%2e%2e/x", "a%2Fb", "a%5cb"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(releaseFileURL(base, p).err.Text(),
              base::Sprintf("the path %q is not a path under the release site", p));
  }
}

TEST(parseRelease, readsOnlyYearMonthNumber) {
  EXPECT_EQ(parseRelease("2026.11.5"), (releaseVersion{2026, 11, 5}));
  // The month always has two digits, and the number may have up to six; seven are refused below.
  EXPECT_EQ(parseRelease("2026.01.123456"), (releaseVersion{2026, 1, 123456}));
  // The last entries are ones a lenient reader of numbers would let through: a leading v, which is
  // dropped only from the running version, a fourth part, and a sign before the number.
  for (std::string v : {"2026.13.1", "2026.00.1", "26.11.5", "2026.1.5", "2026.11.1234567",
                        "2026.11.", "v2026.11.5", "2026.11.5.1", "2026.11.+5", ""})
    EXPECT_FALSE(parseRelease(v)) << v;
  // The month outweighs the number, 9 against 1, and in the next line the year outweighs the
  // month.
  EXPECT_LT(*parseRelease("2026.11.9"), *parseRelease("2026.12.1"));
  EXPECT_LT(*parseRelease("2026.12.1"), *parseRelease("2027.01.1"));
}

TEST(decodeUpdateKeys, namesTheKeyThatIsNot32Bytes) {
  // Any 32 bytes will do, as only the encoding and the length are checked here.
  std::string good = base::Base64Std(std::string(32, 'k'));
  EXPECT_EQ(decodeUpdateKeys({good, good}).value.size(), 2u);
  // One byte too few, no base64 at all, and the right 32 bytes without their padding. The bad key
  // is given second and the error counts from 1, hence "update key 2".
  for (std::string bad : {base::Base64Std(std::string(31, 'k')), std::string("not base64!"),
                          base::Base64RawStd(std::string(32, 'k'))})
    EXPECT_EQ(decodeUpdateKeys({good, bad}).err.Text(),
              "update key 2 is not the base64 of a 32-byte Ed25519 public key");
  // Commas, semicolons and white space all separate, and the empty pieces between them are
  // dropped.
  EXPECT_EQ(splitUpdateList(" a, b;c\n"), (std::vector<std::string>{"a", "b", "c"}));
}

// A systemctl stand-in first on PATH: it records its calls in CALLS and fails "restart" when
// FAIL_RESTART exists, and "is-active" from the Nth call on when FAIL_ACTIVE_FROM holds N.
struct systemctlStandIn {
  TempDir dir;
  // PATH may be unset, and a string must not be made from a null pointer.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  systemctlStandIn() {
    writeFile(dir.file("systemctl"),
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "echo \"$*\" >> \"$d/CALLS\"\n"
              "case \"$1\" in\n"
              "restart) [ -e \"$d/FAIL_RESTART\" ] && { echo 'Job failed' >&2; exit 1; } ;;\n"
              "is-active)\n"
              "  n=$(grep -c '^is-active' \"$d/CALLS\")\n"
              "  [ -e \"$d/FAIL_ACTIVE_FROM\" ] && [ \"$n\" -ge \"$(cat \"$d/FAIL_ACTIVE_FROM\")\" "
              "] && exit 3 ;;\n"
              "esac\nexit 0\n");
    chmod(dir.file("systemctl").c_str(), 0755);
    // The old PATH stays behind the new directory because the script itself needs dirname, grep
    // and cat.
    setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
  }
  // Puts back the PATH this object found. When two exist at once, the later one goes first and
  // brings back the earlier one's, as the order of destruction in a block has it.
  ~systemctlStandIn() { setenv("PATH", oldPath.c_str(), 1); }
  std::string calls() const { return readFile(dir.file("CALLS")); }
};

TEST(restartOrRollBack, keepsTheNewFileOnlyWhenTheServiceStaysUp) {
  struct {
    std::string name;
    int failActiveFrom;  // 0: never
    bool failRestart;
    std::string err;
    // How many is-active calls are expected, which is also the seconds slept.
    int checks;
  } cases[] = {
      {"stays up", 0, false, "", 20},
      {"down after 3 s", 3, false,
       "vantoric-relay.service did not come up on the new binary (it was not active 3 s after "
       "the restart); the old binary is back in place",
       3},
      {"restart fails", 0, true,
       "vantoric-relay.service did not come up on the new binary (systemctl restart "
       "vantoric-relay.service: exit status 1 (Job failed)); the old binary is back in place",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemctlStandIn sc;
    if (c.failActiveFrom)
      writeFile(sc.dir.file("FAIL_ACTIVE_FROM"), std::to_string(c.failActiveFrom));
    if (c.failRestart) writeFile(sc.dir.file("FAIL_RESTART"), "");
    TempDir d;
    writeFile(d.file("vantoric"), "new");
    writeFile(d.file("vantoric.old"), "old");
    base::Duration slept{};
    // The sleep only adds up the time, so the 20 s of watching pass at once.
    serviceRestart sr{systemctlRunner(), [&](base::Duration t) { slept += t; }};
    Error err = sr.restartOrRollBack(d.file("vantoric"), d.file("vantoric.old"));
    EXPECT_EQ(err.Text(), c.err);
    // One second before each check: down at the third check means 3 s slept, and a failed restart
    // means none.
    EXPECT_EQ(slept, c.checks * base::Second);
    EXPECT_EQ(readFile(d.file("vantoric")), c.err.empty() ? "new" : "old");
    std::string want = "restart vantoric-relay.service\n";
    for (int i = 0; i < c.checks; i++) want += "is-active --quiet vantoric-relay.service\n";
    // A failure brings a second restart, so that the service runs the old binary again. In the
    // case "restart fails" this one fails too, since FAIL_RESTART is still there, yet the old file
    // is back and the error tells of the first.
    if (!c.err.empty()) want += "restart vantoric-relay.service\n";
    EXPECT_EQ(sc.calls(), want);
  }
}

TEST_F(updateTest, restartServiceRollsBackWhenTheServiceDoesNotStayUp) {
  systemctlStandIn sc;
  // Active before the update, down at the second check after the restart.
  writeFile(sc.dir.file("FAIL_ACTIVE_FROM"), "3");
  ReleaseSite s;
  s.release("2026.12.1", versionScript("2026.12.1"), testKey);
  installation in;
  auto env = in.env({s.base()});
  env.restart = serviceRestart{systemctlRunner(), [](base::Duration) {}};
  auto [r, err] = runUpdate({}, env);
  EXPECT_EQ(err.Text(),
            "update to 2026.12.1: vantoric-relay.service did not come up on the new binary (it "
            "was not active 2 s after the restart); the old binary is back in place");
  EXPECT_EQ(readFile(in.exe), "the old program");
  // Even vantoric.old is gone, as the roll back moves it to its old name and does not copy it.
  EXPECT_TRUE(in.others().empty());

  // Not active before: the file is replaced and nothing is restarted.
  systemctlStandIn inactive;
  writeFile(inactive.dir.file("FAIL_ACTIVE_FROM"), "1");
  installation in2;
  auto env2 = in2.env({s.base()});
  env2.restart = serviceRestart{systemctlRunner(), [](base::Duration) {}};
  auto [r2, err2] = runUpdate({}, env2);
  EXPECT_FALSE(err2) << err2.Text();
  // The single question before the update. No restart follows, so a service that was stopped is
  // not started by an update.
  EXPECT_EQ(inactive.calls(), "is-active --quiet vantoric-relay.service\n");
  EXPECT_EQ(in2.out, "installed 2026.12.1 over 2026.11.5; the old binary is vantoric.old\n");
}

TEST(updateDaily, checksWithinSixHoursThenDailyUntilReplaced) {
  std::vector<base::Duration> sleeps;
  // True means the time was slept to its end; false stands for a sleep that was cut short.
  auto sleep = [&](std::stop_token, base::Duration d) {
    sleeps.push_back(d);
    return true;
  };
  std::vector<base::Duration> asked;
  // Records the limit it is asked for and gives a fixed 2 hours, so that the sleeps can be
  // foretold.
  auto jitter = [&](base::Duration d) {
    asked.push_back(d);
    return 2 * base::Hour;
  };
  int runs = 0;
  // The first run fails, the second finds nothing to install, and the third replaces the program,
  // which ends the loop.
  auto update = [&](std::stop_token) -> base::Result<bool> {
    runs++;
    if (runs == 1) return {false, Error::New("no site answered")};
    return {runs == 3, {}};
  };
  std::vector<std::string> lines;
  base::LogFunc logf([&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(updateDaily({}, sleep, jitter, update, logf));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(asked, std::vector<base::Duration>(3, 6 * base::Hour));
  // A random part comes before each run and a full day between runs: 2 h, run 1, 24 h, 2 h, run 2,
  // 24 h, 2 h, run 3. After the replacement there is no further sleep.
  EXPECT_EQ(sleeps, (std::vector<base::Duration>{2 * base::Hour, 24 * base::Hour, 2 * base::Hour,
                                                 24 * base::Hour, 2 * base::Hour}));
  // Only the failed run leaves a line, and it does not end the loop.
  EXPECT_EQ(lines, std::vector<std::string>{"update: no site answered"});

  // A context that ends during a sleep ends the loop without a replacement.
  int n = 0;
  // The first sleep succeeds and one run follows, which replaces nothing because runs is now 4.
  // The second sleep reports the end.
  EXPECT_FALSE(updateDaily(
      {}, [&](std::stop_token, base::Duration) { return ++n < 2; }, jitter, update, logf));
  // The real jitter is random, so many draws are checked against its range: 0 is allowed, the full
  // 6 hours are not.
  for (int i = 0; i < 200; i++) {
    base::Duration j = randomJitter(6 * base::Hour);
    ASSERT_GE(j, base::Duration::zero());
    ASSERT_LT(j, 6 * base::Hour);
  }
}

// An update killed during its download leaves its temporary file; the next update removes it,
// a check does not, and neither touches anything else.
TEST_F(updateTest, theNextUpdateRemovesWhatAKilledOneLeft) {
  ReleaseSite s;
  std::string script = versionScript("2026.12.1");
  s.release("2026.12.1", script, testKey);
  s.stall("2026.12.1/vantoric-linux-amd64");
  TempDir d;
  std::string exe = d.file("vantoric");
  std::filesystem::copy_file(VANTORIC_TESTKEYS_BIN, exe);
  // The address reaches the started programs through the environment they inherit.
  setenv(updateAddressesEnv, s.base().c_str(), 1);
  auto names = [&] {
    std::set<std::string> n;
    for (const auto& e : std::filesystem::directory_iterator(d.path()))
      n.insert(e.path().filename().string());
    return n;
  };
  std::string left;
  {
    // In sh -c the argument after the script is $0, here the program's path. The exec puts the
    // program in the shell's own process, so the kill hits the program and not a shell around it.
    Background up({"/bin/sh", "-c", "echo; exec \"$0\" relay update", exe});
    // Killed (at the end of this block) once half the file is written.
    testing::waitFor([&] {
      for (const auto& n : names()) {
        std::error_code ec;
        // The file may vanish between the listing and the question for its size. file_size then
        // returns the largest number there is, which is also above 0, so ec has to be looked at as
        // well.
        if (n.rfind(".vantoric-update-", 0) == 0 && std::filesystem::file_size(d.file(n), ec) > 0 &&
            !ec)
          left = n;
      }
      return !left.empty();
    });
    ASSERT_FALSE(left.empty());
  }
  ASSERT_TRUE(names().count(left));

  // Not a stale temporary file of this update's: held by a run in progress, no random part
  // of 16 lower-case hex digits, another extension or prefix, a link (and where it points),
  // a directory.
  const std::string held = ".vantoric-update-00112233445566ff";
  writeFile(d.file(held), "");
  int heldFd = open(d.file(held).c_str(), O_RDONLY | O_CLOEXEC);
  // Holds the lock as a running update would. The descriptor must stay open until the last update
  // below has ended, since closing it gives up the lock.
  ASSERT_EQ(flock(heldFd, LOCK_EX), 0);
  for (std::string n :
       {".vantoric-update-0011223344556677.exe", ".vantoric-update-00112233445566",
        ".vantoric-update-00112233445566FF", ".vantoric-update-00112233445566gg",
        ".vantoric-install-0011223344556677", "vantoric-update-0011223344556677", "target"})
    writeFile(d.file(n), "kept");
  // Its name fits the pattern exactly, so only being a link saves it. The same goes for the
  // directory in the next line.
  std::filesystem::create_symlink("target", d.file(".vantoric-update-1111111111111111"));
  std::filesystem::create_directory(d.file(".vantoric-update-2222222222222222"));
  // All that has to survive: the names as they are now, less the one file the killed update left.
  std::set<std::string> others = names();
  others.erase(left);

  auto check = testing::runProgram({exe, "relay", "update", "--check"});
  EXPECT_EQ(check.out, "would install 2026.12.1 over 2026.11.5\n") << check.err;
  EXPECT_TRUE(names().count(left));

  // Lifts the stall, so that this time the download can finish.
  std::filesystem::remove(s.dir.file("stalls"));
  auto up = testing::runProgram({exe, "relay", "update"});
  unsetenv(updateAddressesEnv);
  EXPECT_EQ(up.out, "installed 2026.12.1 over 2026.11.5; the old binary is vantoric.old\n")
      << up.err;
  others.insert("vantoric.old");
  // Compared as a whole set: left is gone, vantoric.old is new, and nothing else has come or gone.
  EXPECT_EQ(names(), others);
  // Reads the link's target as well, because a removal that followed the link would have hit this
  // file.
  EXPECT_EQ(readFile(d.file("target")), "kept");
  close(heldFd);
}

// The program itself, built with the test key, against the stand-in site.
TEST_F(updateTest, theProgramUpdatesItself) {
  ReleaseSite s;
  std::string script = versionScript("2026.12.1");
  TempDir rel;
  writeFile(rel.file("vantoric-linux"), script);
  // The release is made by the release tool, as the maker would.
  auto made = testing::runProgram(
      {srcDir + "/tools/release", srcDir + "/tests/testdata/update_key.pem", "2026.12.1",
       s.dir.file("relay"), updatePlatform() + "=" + rel.file("vantoric-linux")});
  // The rest depends on this release, so the test ends here if the tool fails. The environment has
  // not been changed yet.
  ASSERT_EQ(made.code, 0) << made.err;
  TempDir d;
  std::string exe = d.file("vantoric");
  std::filesystem::copy_file(VANTORIC_TESTKEYS_BIN, exe);
  setenv(updateAddressesEnv, s.base().c_str(), 1);
  auto check = testing::runProgram({exe, "relay", "update", "--check"});
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, "would install 2026.12.1 over 2026.11.5\n");

  {
    // The service does not stay up on the new file: the old one comes back.
    systemctlStandIn sc;
    // The first is-active call is the question before the update, so the second one, 1 s after the
    // restart, is the first to fail.
    writeFile(sc.dir.file("FAIL_ACTIVE_FROM"), "2");
    auto up = testing::runProgram({exe, "relay", "update", "--restart-service"});
    EXPECT_EQ(up.code, 1);
    EXPECT_EQ(up.err,
              "vantoric: update to 2026.12.1: vantoric-relay.service did not come up on the new "
              "binary (it was not active 1 s after the restart); the old binary is back in "
              "place\n");
    // Compared byte by byte with the built program: the roll back brought back exactly the file
    // that was there.
    EXPECT_EQ(readFile(exe), readFile(VANTORIC_TESTKEYS_BIN));
  }
  // Runs the restored file, which also shows that it still works after the roll back. Without
  // --restart-service the service is left alone.
  auto up = testing::runProgram({exe, "relay", "update"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out, "installed 2026.12.1 over 2026.11.5; the old binary is vantoric.old\n");
  EXPECT_EQ(readFile(exe), script);
  EXPECT_EQ(readFile(d.file("vantoric.old")), readFile(VANTORIC_TESTKEYS_BIN));

  // The shipped build without keys says so.
  auto none = testing::runProgram({VANTORIC_BIN, "relay", "update", "--check"});
  // Only now, after the last program has run: the build without keys had an address too, so its
  // refusal is about the keys alone.
  unsetenv(updateAddressesEnv);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "vantoric: this build has no update key, so it cannot check or install updates\n");
}

}  // namespace
}  // namespace vantoric
