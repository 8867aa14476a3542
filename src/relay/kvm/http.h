// http.h: HTTP exchanges with a KVM and the check of its TLS certificate. The one file
// that knows the HTTP library. Every exchange has its own connection: nothing is kept alive,
// no TLS session is resumed, no proxy is used, no redirect followed, no compression asked for.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "relay/codes/codes.h"

namespace vantoric {

// Why a KVM's certificate was refused: verdict certUnknown or certChanged and the leaf's
// fingerprint (empty when no certificate came).
struct certRejection {
  errc verdict;
  std::string fingerprint;
  std::string text() const { return "the KVM's certificate is not trusted"; }
};

// Trusted roots: a PEM file, or the system's (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR). Loaded once; safe to share between threads.
class certRoots {
 public:
  explicit certRoots(std::string file = "");
  ~certRoots();
  certRoots(const certRoots&) = delete;
  certRoots& operator=(const certRoots&) = delete;
  // The store, loaded on first use; null when it could not be loaded.
  X509_STORE* store();

 private:
  std::string file_;
  std::once_flag once_;
  X509_STORE* store_ = nullptr;
};

// SHA-256 over the certificate's DER bytes, 64 lowercase hex digits.
std::string certFingerprint(X509* cert);

// The certificate rule of a KVM: chain is what the KVM sent, leaf first. Accepted (nullopt)
// when the leaf verifies for hostname with the rest as intermediates against roots at now,
// or else when its fingerprint equals pin; otherwise the rejection.
std::optional<certRejection> evaluateCert(const std::vector<X509*>& chain,
                                          const std::string& hostname, const std::string& pin,
                                          certRoots& roots, base::Time now);
// The same rule inside a TLS handshake, for a verify callback set with
// SSL_CTX_set_cert_verify_callback (as curl's and the WebSocket client's hooks are): takes the
// peer's chain from ctx.
std::optional<certRejection> verifyCert(X509_STORE_CTX* ctx, const std::string& hostname,
                                        const std::string& pin, certRoots& roots,
                                        base::Time now);

// Where and how one KVM is reached.
struct kvmEndpoint {
  std::string origin;    // scheme://host[:port]
  std::string hostname;  // the name the certificate must carry
  std::string pin;
  certRoots* roots = nullptr;
  std::function<base::Time()> now = base::Now;    // the time certificates are checked at
  base::Duration callTimeout = 5 * base::Second;  // connect, TLS, and the whole exchange
};

using httpHeaders = std::vector<std::pair<std::string, std::string>>;

// An answer; body holds at most the limit of the call.
struct kvmResp {
  long status = 0;
  std::string body;
  bool over = false;  // more than the limit came and was cut off
  httpHeaders header;  // in the order received
  // The first value of the header name (ignoring case), trimmed; empty when absent.
  std::string get(const std::string& name) const;
  // Every value of the header name, in order.
  std::vector<std::string> all(const std::string& name) const;
};

// An exchange that gave no usable answer; exactly one kind applies, tested in this order:
// verdict (hold the KVM), noAnswer, text (an unexpected answer).
struct kvmFail {
  std::optional<errc> verdict;
  std::string fingerprint;
  bool noAnswer = false;
  std::string text;
};

struct kvmOutcome {
  kvmResp resp;
  std::optional<kvmFail> fail;
};

// One exchange: method and path at ep.origin with the extra headers and, when body is given,
// that body. At most limit + 1 bytes of the answer's body are ever held: the transfer stops
// there and over is set. stop ends a running exchange (as no answer). A certificate refused by
// evaluateCert fails the handshake, so nothing is sent, and comes back as its verdict.
kvmOutcome httpExchange(const kvmEndpoint& ep, std::stop_token stop, const std::string& method,
                        const std::string& path, const httpHeaders& extra, size_t limit,
                        const std::string* body);

}  // namespace vantoric
