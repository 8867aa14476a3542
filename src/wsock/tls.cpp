// tls.cpp: TLS client connections layered over any base::Stream, so deadlines, Close and the in-
// memory pipe work the same with and without TLS.
#include "wsock/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/net.h"

namespace vantoric::wsock {

namespace {

// The OpenSSL error queue as one line, emptied.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

bool isIP(const std::string& h) { return !base::ParseIP(h).empty(); }

// The TLS engine works on memory BIOs and this class moves their bytes to and from the stream
// below, so that no lock is held while waiting on the network and Close wakes everything.
class tlsStream : public base::Stream {
 public:
  tlsStream(std::shared_ptr<base::Stream> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {}
  ~tlsStream() override { SSL_free(ssl_); }

  base::Error handshake() {
    for (;;) {
      int r, e;
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        r = SSL_connect(ssl_);
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (base::Error err = flush()) return base::Errorf("tls handshake: %w", err);
      if (r == 1) return {};
      if (e == SSL_ERROR_WANT_READ) {
        if (base::Error err = pull()) return base::Errorf("tls handshake: %w", err);
        continue;
      }
      std::lock_guard lk(sslMu_);
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        ERR_clear_error();
        return base::Errorf("tls handshake: certificate verify failed: %s",
                            X509_verify_cert_error_string(v));
      }
      return base::Errorf("tls handshake: %s", sslErrors());
    }
  }

  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    for (;;) {
      int r, e;
      size_t got = 0;
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        r = SSL_read_ex(ssl_, p, n, &got);
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      // Reading may produce bytes to send (alerts, key updates).
      if (base::Error err = flush()) return {0, err};
      if (r == 1) return {got, {}};
      if (e == SSL_ERROR_WANT_READ) {
        if (base::Error err = pull()) return {0, err};
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN) return {0, base::ErrEOF};
      std::lock_guard lk(sslMu_);
      return {0, base::Errorf("tls read: %s", sslErrors())};
    }
  }

  base::Error Write(const uint8_t* p, size_t n) override {
    std::lock_guard out(outMu_);
    std::vector<uint8_t> wire;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      size_t done = 0;
      // Memory BIOs grow as needed, so the write completes at once.
      if (n > 0 && SSL_write_ex(ssl_, p, n, &done) != 1)
        return base::Errorf("tls write: %s", sslErrors());
      drainLocked(wire);
    }
    if (wire.empty()) return {};
    return raw_->Write(wire.data(), wire.size());
  }

  void Close() override { raw_->Close(); }
  // close_notify first, so the peer can tell this end from a cut connection; reading goes on
  // until the peer's own.
  void CloseWrite() override {
    std::lock_guard out(outMu_);
    std::vector<uint8_t> wire;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);  // 0: ours is queued, the peer's is not in yet
      drainLocked(wire);
    }
    // A failed send leaves nothing to do but end the stream below.
    if (!wire.empty()) (void)raw_->Write(wire.data(), wire.size());
    raw_->CloseWrite();
  }
  void SetReadDeadline(base::MonoTime t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(base::MonoTime t) override { raw_->SetWriteDeadline(t); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

 private:
  void drainLocked(std::vector<uint8_t>& wire) {
    BIO* w = SSL_get_wbio(ssl_);
    size_t pending = BIO_ctrl_pending(w);
    if (pending == 0) return;
    size_t at = wire.size();
    wire.resize(at + pending);
    int k = BIO_read(w, wire.data() + at, static_cast<int>(pending));
    wire.resize(at + (k > 0 ? static_cast<size_t>(k) : 0));
  }

  // Sends what the engine has produced. outMu_ keeps the records in their order on the wire.
  base::Error flush() {
    std::lock_guard out(outMu_);
    std::vector<uint8_t> wire;
    {
      std::lock_guard lk(sslMu_);
      drainLocked(wire);
    }
    if (wire.empty()) return {};
    return raw_->Write(wire.data(), wire.size());
  }

  // Feeds the engine one read from the stream.
  base::Error pull() {
    uint8_t buf[16384];
    auto [k, err] = raw_->Read(buf, sizeof buf);
    if (err) return err;
    std::lock_guard lk(sslMu_);
    BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(k));
    return {};
  }

  std::shared_ptr<base::Stream> raw_;
  SSL* ssl_;
  std::mutex outMu_;  // taken before sslMu_; serialises writes to raw_
  std::mutex sslMu_;  // guards ssl_ and its BIOs; never held across raw_ I/O
};

int verifyWith(X509_STORE_CTX* sctx, void* arg) {
  auto* fn = static_cast<const std::function<bool(X509_STORE_CTX*)>*>(arg);
  if ((*fn)(sctx)) {
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  if (X509_STORE_CTX_get_error(sctx) == X509_V_OK)
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

base::Result<std::unique_ptr<base::Stream>> clientTLS(std::shared_ptr<base::Stream> raw,
                                                      const TLSConfig& cfg,
                                                      const std::string& hostname) {
  using R = base::Result<std::unique_ptr<base::Stream>>;
  ERR_clear_error();
  // A context per connection: no session cache, so a resumed session can never skip the
  // certificate check.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return R{nullptr, base::Errorf("tls: %s", sslErrors())};
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  int ok = cfg.rootsFile.empty()
               ? SSL_CTX_set_default_verify_paths(ctx)
               : SSL_CTX_load_verify_locations(ctx, cfg.rootsFile.c_str(), nullptr);
  if (ok != 1) {
    SSL_CTX_free(ctx);
    return R{nullptr, base::Errorf("tls: loading the roots: %s", sslErrors())};
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (cfg.verifyCert) {
    // The function lives in cfg, which outlives the handshake; the context is only used there.
    SSL_CTX_set_cert_verify_callback(ctx, verifyWith,
                                     const_cast<void*>(static_cast<const void*>(&cfg.verifyCert)));
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // ssl keeps its own reference
  if (ssl == nullptr) return R{nullptr, base::Errorf("tls: %s", sslErrors())};
  auto t = std::make_unique<tlsStream>(std::move(raw), ssl);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl);

  const std::string& name = cfg.serverName.empty() ? hostname : cfg.serverName;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIP(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());  // no SNI for addresses
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (base::Error err = t->handshake()) return R{nullptr, err};
  // The callback's argument points into cfg, which the caller may free after Dial.
  SSL_CTX_set_cert_verify_callback(SSL_get_SSL_CTX(ssl), nullptr, nullptr);
  return R{std::move(t), {}};
}

}  // namespace vantoric::wsock
