// tls_test.cpp: the TLS client's certificate checks against an OpenSSL server on loopback, run in a
// thread of the test: names and addresses, untrusted, expired and not yet valid certificates, pins,
// and a caller's own check that runs the chain check itself. Certificates come from the test CA of
// support/kvm_standin.h and, for the ones out of date, are made here.
#include "wsock/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "base/net.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/waiting_call.h"

namespace vantoric::wsock {
namespace {

const int64_t day = 24 * 3600;

// A certificate for 127.0.0.1 and localhost signed by the test CA, valid from `from` to `to`
// seconds from now; written to certs' NAME.pem and NAME.key. False when OpenSSL failed.
bool makeDated(const testing::TestCerts& certs, const std::string& name, int64_t from, int64_t to) {
  FILE* f = fopen(certs.pem("ca").c_str(), "r");
  X509* ca = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  f = fopen(certs.key("ca").c_str(), "r");
  EVP_PKEY* caKey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = ca && caKey && key && x;
  if (ok) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1000 + static_cast<long>(name.size()));
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from));
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(to));
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(ca));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, ca, x, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    ok = san && X509_add_ext(x, san, -1) == 1 && X509_sign(x, caKey, EVP_sha256()) > 0;
    X509_EXTENSION_free(san);
  }
  if (ok) {
    FILE* out = fopen(certs.pem(name).c_str(), "w");
    ok = out && PEM_write_X509(out, x) == 1;
    if (out) fclose(out);
    out = fopen(certs.key(name).c_str(), "w");
    ok = ok && out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out) fclose(out);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  X509_free(ca);
  return ok;
}

// A TLS server on 127.0.0.1 in a thread of the test. For each connection: the handshake, then
// "hello", then it echoes what it reads until the client's close_notify, answers with its own
// and closes.
class tlsServer {
 public:
  tlsServer(const std::string& cert, const std::string& key) {
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
#endif
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    fd_ = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
#else
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  ~tlsServer() {
#ifdef _WIN32
    // A shutdown wakes no accept under Wine; a connection does.
    stopping_ = true;
    if (th_.joinable()) (void)base::DialTCP(addr(), 10 * base::Second);
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) closesocket(fd_);
#else
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes accept
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) close(fd_);
#endif
    SSL_CTX_free(ctx_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  void serve() {
    for (;;) {
#ifdef _WIN32
      SOCKET a = accept(fd_, nullptr, nullptr);
      if (a == INVALID_SOCKET || stopping_) {
        if (a != INVALID_SOCKET) closesocket(a);
        return;
      }
      int c = static_cast<int>(a);
#else
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
#endif
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1 && SSL_write(ssl, "hello", 5) == 5) {
        char b[64];
        for (int n; (n = SSL_read(ssl, b, sizeof b)) > 0;) {
          if (SSL_write(ssl, b, n) != n) break;
        }
        if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) SSL_shutdown(ssl);
      }
      SSL_free(ssl);
#ifdef _WIN32
      closesocket(c);
#else
      close(c);
#endif
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
#ifdef _WIN32
  std::atomic<bool> stopping_{false};
#endif
  int port_ = 0;
  std::thread th_;
};

class wsockTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    certs_ = new testing::TestCerts(dir_->file("certs"));
    ASSERT_EQ(certs_->err, "");
    ASSERT_TRUE(makeDated(*certs_, "expired", -2 * day, -day));
    ASSERT_TRUE(makeDated(*certs_, "early", day, 2 * day));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  // Dials srv and runs the client's handshake for host with cfg.
  static base::Result<std::unique_ptr<base::Stream>> connect(const tlsServer& srv,
                                                             const TLSConfig& cfg,
                                                             const std::string& host) {
    auto [raw, err] = base::DialTCP(srv.addr(), 10 * base::Second);
    if (err) return {nullptr, err};
    raw->SetDeadline(base::MonoNow() + 10 * base::Second);  // bounds a broken test only
    return clientTLS(std::shared_ptr<base::Stream>(std::move(raw)), cfg, host);
  }

  static testing::TempDir* dir_;
  static testing::TestCerts* certs_;
};
testing::TempDir* wsockTLS::dir_ = nullptr;
testing::TestCerts* wsockTLS::certs_ = nullptr;

// What a pinning caller does: accept the leaf whose SHA-256 is pin.
std::function<bool(X509_STORE_CTX*)> pinned(std::string pin) {
  return [pin](X509_STORE_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf == nullptr || X509_digest(leaf, EVP_sha256(), md, &n) != 1) return false;
    return base::Hex(std::string_view(reinterpret_cast<char*>(md), n)) == pin;
  };
}

// A caller's own check that is the chain check itself.
bool chainCheck(X509_STORE_CTX* ctx) { return X509_verify_cert(ctx) == 1; }

TEST_F(wsockTLS, certificateChecks) {
  const std::string ca = certs_->pem("ca");
  struct {
    const char* name;
    std::string cert;  // the server's
    std::string host;
    TLSConfig cfg;
    std::string err;  // the whole error; empty: the connection is made
  } cases[] = {
      {"trusted, by name", "leaf", "localhost", {.rootsFile = ca}, ""},
      {"trusted, by address", "leaf", "127.0.0.1", {.rootsFile = ca}, ""},
      {"trusted, the name given for an address",
       "other",
       "127.0.0.1",
       {.serverName = "other.example", .rootsFile = ca},
       ""},
      {"a name the certificate lacks",
       "leaf",
       "localhost",
       {.serverName = "other.example", .rootsFile = ca},
       "tls handshake: certificate verify failed: hostname mismatch"},
      {"an address the certificate lacks",
       "other",
       "127.0.0.1",
       {.rootsFile = ca},
       "tls handshake: certificate verify failed: IP address mismatch"},
      {"a root the system does not trust",
       "leaf",
       "localhost",
       {},
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"self-signed",
       "self",
       "127.0.0.1",
       {.rootsFile = ca},
       "tls handshake: certificate verify failed: self-signed certificate"},
      {"expired",
       "expired",
       "localhost",
       {.rootsFile = ca},
       "tls handshake: certificate verify failed: certificate has expired"},
      {"not yet valid",
       "early",
       "localhost",
       {.rootsFile = ca},
       "tls handshake: certificate verify failed: certificate is not yet valid"},
      {"self-signed and pinned",
       "self",
       "127.0.0.1",
       {.verifyCert = pinned(certs_->fingerprint("self"))},
       ""},
      {"pinned to another certificate",
       "self",
       "127.0.0.1",
       {.verifyCert = pinned(certs_->fingerprint("self2"))},
       "tls handshake: certificate verify failed: application verification failure"},
      {"a pin decides alone, even against a trusted chain",
       "leaf",
       "localhost",
       {.rootsFile = ca, .verifyCert = pinned(certs_->fingerprint("self"))},
       "tls handshake: certificate verify failed: application verification failure"},
      {"own chain check, trusted",
       "leaf",
       "localhost",
       {.rootsFile = ca, .verifyCert = chainCheck},
       ""},
      {"own chain check still checks the name",
       "leaf",
       "localhost",
       {.serverName = "other.example", .rootsFile = ca, .verifyCert = chainCheck},
       "tls handshake: certificate verify failed: hostname mismatch"},
      {"own chain check still checks the time",
       "expired",
       "localhost",
       {.rootsFile = ca, .verifyCert = chainCheck},
       "tls handshake: certificate verify failed: certificate has expired"},
      {"own chain check still checks the roots",
       "self",
       "127.0.0.1",
       {.rootsFile = ca, .verifyCert = chainCheck},
       "tls handshake: certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlsServer srv(certs_->pem(c.cert), certs_->key(c.cert));
    ASSERT_TRUE(srv.ok());
    auto [s, err] = connect(srv, c.cfg, c.host);
    EXPECT_EQ(err.Text(), c.err);
    if (err) continue;
    uint8_t b[5];
    ASSERT_FALSE(base::ReadFull(*s, b, sizeof b));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), sizeof b), "hello");
    // close_notify both ways: the server's reads as the end of the stream.
    s->CloseWrite();
    EXPECT_TRUE(s->Read(b, sizeof b).err.Is(base::ErrEOF));
  }
}

// Over TLS, a read that ended at its deadline leaves the stream usable, and Close ends a
// waiting read.
TEST_F(wsockTLS, aReadEndsAtItsDeadlineOrCloseAndTheStreamGoesOn) {
  tlsServer srv(certs_->pem("leaf"), certs_->key("leaf"));
  ASSERT_TRUE(srv.ok());
  auto [s, err] = connect(srv, {.rootsFile = certs_->pem("ca")}, "localhost");
  ASSERT_FALSE(err) << err.Text();
  uint8_t b[5];
  ASSERT_FALSE(base::ReadFull(*s, b, sizeof b));

  s->SetReadDeadline(base::MonoNow() + 200 * base::Millisecond);
  EXPECT_TRUE(s->Read(b, sizeof b).err.Is(base::ErrTimeout));
  s->SetReadDeadline(base::MonoNow() + 10 * base::Second);
  ASSERT_FALSE(s->Write("again"));
  ASSERT_FALSE(base::ReadFull(*s, b, sizeof b));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), sizeof b), "again");

  s->SetReadDeadline(base::MonoNow() + 30 * base::Second);  // bounds a broken test only
  testing::WaitingCall read([&] { return s->Read(b, sizeof b).err; });
  ASSERT_TRUE(read.waiting());
  s->Close();
  auto rerr = read.result([] {});
  ASSERT_TRUE(rerr) << "the read did not end";
  EXPECT_TRUE(rerr->Is(base::ErrClosed)) << rerr->Text();
}

// The handshake is bounded by the stream's deadline and ended by its Close, and a server that
// speaks no TLS is a handshake error.
TEST_F(wsockTLS, handshakeEndsAtTheDeadlineOrWithAPlainServer) {
  auto [l, lerr] = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr.Text();
  const std::string addr = "127.0.0.1:" + std::to_string(l->Port());
  TLSConfig cfg{.rootsFile = certs_->pem("ca")};

  auto [raw, derr] = base::DialTCP(addr, 10 * base::Second);
  ASSERT_FALSE(derr) << derr.Text();
  auto [silent, aerr] = l->Accept();
  ASSERT_FALSE(aerr) << aerr.Text();
  raw->SetDeadline(base::MonoNow() + 300 * base::Millisecond);
  auto [t, terr] = clientTLS(std::shared_ptr<base::Stream>(std::move(raw)), cfg, "localhost");
  EXPECT_TRUE(terr.Is(base::ErrTimeout)) << terr.Text();
  EXPECT_EQ(terr.Text(), "tls handshake: i/o timeout");

  auto [raw2, derr2] = base::DialTCP(addr, 10 * base::Second);
  ASSERT_FALSE(derr2) << derr2.Text();
  auto [plain, aerr2] = l->Accept();
  ASSERT_FALSE(aerr2) << aerr2.Text();
  raw2->SetDeadline(base::MonoNow() + 10 * base::Second);
  ASSERT_FALSE(plain->Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
  plain->Close();
  auto [t2, terr2] = clientTLS(std::shared_ptr<base::Stream>(std::move(raw2)), cfg, "localhost");
  ASSERT_TRUE(terr2);
  EXPECT_EQ(terr2.Text().rfind("tls handshake: ", 0), 0u) << terr2.Text();
  EXPECT_EQ(terr2.Text().find("certificate"), std::string::npos) << terr2.Text();
}

}  // namespace
}  // namespace vantoric::wsock
