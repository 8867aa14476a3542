// test_certs.cpp: a test CA with server certificates made with the openssl command.
#include "support/test_certs.h"

#include <filesystem>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric::testing {

namespace {

// Builds a small set of certificates as files under dir by running openssl for each step. The
// constructor makes the CA first, because signedBy needs its certificate and key, then the two
// certificates it signs and the two self-signed ones. Each step goes through run, which keeps only
// the first failure in err while later steps still run, so one look at err after construction is
// enough.
bool run(const std::vector<std::string>& argv, std::string* err) {
  ProgramResult r = runProgram(argv);
  if (r.code != 0 && err->empty()) *err = argv[0] + " " + argv[1] + ": " + r.err;
  return r.code == 0;
}

}  // namespace

TestCerts::TestCerts(const std::string& d) : dir(d) {
  std::filesystem::create_directories(dir);
  auto self = [&](const std::string& name, const std::string& san) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "3650", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san,
         "-keyout", key(name), "-out", pem(name)},
        &err);
  };
  auto signedBy = [&](const std::string& name, const std::string& san) {
    std::string ext = dir + "/" + name + ".ext";
    // The names are given at signing, through this file, because x509 -req does not by default
    // copy extensions from the request.
    writeFile(ext, "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", "/CN=" + name, "-keyout", key(name), "-out", dir + "/" + name + ".csr"},
        &err);
    run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", pem("ca"), "-CAkey",
         key("ca"), "-CAcreateserial", "-days", "3650", "-extfile", ext, "-out", pem(name)},
        &err);
  };
  run({"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-nodes",
       "-days",
       "3650",
       "-subj",
       "/CN=vantoric test root",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign",
       "-keyout",
       key("ca"),
       "-out",
       pem("ca")},
      &err);
  signedBy("leaf", "IP:127.0.0.1,DNS:localhost");
  signedBy("other", "DNS:other.example");
  self("self", "IP:127.0.0.1");
  // Same address as self but a new key, so the fingerprints differ.
  self("self2", "IP:127.0.0.1");
}

std::string TestCerts::fingerprint(const std::string& name) const {
  ProgramResult r =
      runProgram({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem(name)});
  std::string out;
  auto eq = r.out.find('=');
  // Of "...=AB:CD\n" this keeps "abcd". Without a '=' eq is npos, the loop does not run and the
  // result is empty.
  for (size_t i = eq + 1; eq != std::string::npos && i < r.out.size(); i++) {
    char c = r.out[i];
    if (c == ':' || c == '\n') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace vantoric::testing
