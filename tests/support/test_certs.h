// test_certs.h: a test CA with server certificates made with the openssl command.
#pragma once

#include <string>

namespace vantoric::testing {

// Certificates under dir: ca.pem (the test root), leaf (signed by it for 127.0.0.1 and
// localhost), self (self-signed for 127.0.0.1), other (signed by the CA for other.example)
// and self2 (another self-signed one). Each NAME has NAME.pem and NAME.key.
struct TestCerts {
  std::string dir;
  std::string err;  // why they could not be made, or empty
  explicit TestCerts(const std::string& dir);
  std::string pem(const std::string& name) const { return dir + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir + "/" + name + ".key"; }
  // SHA-256 fingerprint of NAME.pem in lowercase hex, as the openssl command prints it.
  std::string fingerprint(const std::string& name) const;
};

}  // namespace vantoric::testing
