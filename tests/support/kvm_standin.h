// kvm_standin.h: a PiKVM and JetKVM stand-in (tests/support/kvm_standin.py under the Debian
// Python) over HTTP or HTTPS, started by the test and stopped by pid; the certificates it
// serves come from support/test_certs.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/test_certs.h"

namespace vantoric::testing {

class KvmStandIn {
 public:
  // Plain HTTP when cert is empty. Files go to dir.
  KvmStandIn(const std::string& dir, const std::string& cert = "", const std::string& key = "");
  ~KvmStandIn();
  KvmStandIn(const KvmStandIn&) = delete;
  KvmStandIn& operator=(const KvmStandIn&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http).
  std::string origin() const;
  // Replaces the answers (keys: see kvm_standin.py).
  void control(const base::Json& c);
  // Every request so far: method, path, headers, body.
  std::vector<base::OJson> requests() const;
  // How many requests had a path starting with prefix.
  int count(const std::string& prefix) const;
  void clearLog();
  void stop();

 private:
  std::string dir_, ctl_, log_;
  bool tls_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vantoric::testing
