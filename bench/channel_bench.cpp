// channel_bench.cpp: the channel beside the bare OpenSSL primitives it is made of, measured in the
// same process and the same iterations so that a busy machine slows both alike. Times are the
// measuring thread's CPU time. Each benchmark prints its own figure, the reference, and ratio =
// figure's speed over the reference's (1.0: the channel costs nothing beyond the primitives).
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <time.h>

#include <cstring>
#include <string>

#include "base/stream.h"
#include "channel/crypto.h"
#include "channel/handshake.h"
#include "channel/identity.h"
#include "channel/session.h"
#include "support/phone.h"

namespace {

using namespace vantoric;

double threadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "channel_bench: %s failed\n", what);
  std::abort();
}

// What a server handshake cannot do without, straight from OpenSSL with every key object made
// ahead: one key generation, one ECDH with an imported peer, one signature, one verification.
struct primitives {
  EVP_PKEY* peer = EVP_EC_gen("P-256");
  EVP_PKEY* signer = EVP_EC_gen("P-256");
  unsigned char msg[161] = {};
  unsigned char sig[80];
  size_t sigLen = sizeof sig;

  primitives() {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    if (EVP_DigestSignInit_ex(m, nullptr, "SHA256", nullptr, nullptr, signer, nullptr) <= 0 ||
        EVP_DigestSign(m, sig, &sigLen, msg, sizeof msg) <= 0)
      die("signing");
    EVP_MD_CTX_free(m);
  }
  ~primitives() {
    EVP_PKEY_free(peer);
    EVP_PKEY_free(signer);
  }

  void once() {
    EVP_PKEY* eph = EVP_EC_gen("P-256");
    EVP_PKEY_CTX* d = EVP_PKEY_CTX_new_from_pkey(nullptr, eph, nullptr);
    unsigned char z[32];
    size_t zn = sizeof z;
    if (EVP_PKEY_derive_init(d) <= 0 || EVP_PKEY_derive_set_peer_ex(d, peer, 0) <= 0 ||
        EVP_PKEY_derive(d, z, &zn) <= 0)
      die("ECDH");
    EVP_PKEY_CTX_free(d);
    unsigned char s[80];
    size_t sn = sizeof s;
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    if (EVP_DigestSignInit_ex(m, nullptr, "SHA256", nullptr, nullptr, signer, nullptr) <= 0 ||
        EVP_DigestSign(m, s, &sn, msg, sizeof msg) <= 0)
      die("signing");
    EVP_MD_CTX_reset(m);
    if (EVP_DigestVerifyInit_ex(m, nullptr, "SHA256", nullptr, nullptr, signer, nullptr) <= 0 ||
        EVP_DigestVerify(m, sig, sigLen, msg, sizeof msg) != 1)
      die("verifying");
    EVP_MD_CTX_free(m);
    EVP_PKEY_free(eph);
  }
};

// The phone's side of a handshake run inside the relay's reads and writes on one thread: the
// relay's frames reach the stand-in as they are written and its answers wait to be read. The
// stand-in's own CPU time is kept apart, so what is left is the relay's alone, free of the
// thread switches a pipe or socket would add.
class scriptedPhone : public base::Stream {
 public:
  explicit scriptedPhone(const phone::Key& key) : hs_(key) { out_ = frame(hs_.Hello()); }
  double phoneCPU = 0;

  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    if (pos_ == out_.size()) return {0, base::ErrEOF};
    size_t k = std::min(n, out_.size() - pos_);
    std::memcpy(p, out_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }
  base::Error Write(const uint8_t* p, size_t n) override {
    in_.append(reinterpret_cast<const char*>(p), n);
    if (in_.size() < 4) return {};
    size_t len = size_t(uint8_t(in_[0])) << 24 | size_t(uint8_t(in_[1])) << 16 |
                 size_t(uint8_t(in_[2])) << 8 | size_t(uint8_t(in_[3]));
    if (in_.size() < 4 + len) return {};
    double t0 = threadCPU();
    base::Error err = hs_.ReadServerHello(std::string_view(in_).substr(4, len));
    if (!err) out_ += frame(hs_.Auth());
    phoneCPU += threadCPU() - t0;
    in_.erase(0, 4 + len);
    return err;
  }
  void Close() override {}
  void SetReadDeadline(base::MonoTime) override {}
  void SetWriteDeadline(base::MonoTime) override {}
  std::string RemoteAddr() const override { return "scripted phone"; }

 private:
  static std::string frame(const std::string& payload) {
    uint32_t n = uint32_t(payload.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
  }
  phone::Handshake hs_;
  std::string in_, out_;
  size_t pos_ = 0;
};

// The relay's side of whole handshakes with the phone stand-in, on one thread; only the
// relay's CPU counts. Beside it, the primitives' bound.
void BM_ServerHandshake(benchmark::State& state) {
  auto [id, err] = channel::NewIdentity();
  if (err) return state.SkipWithError(err.Text().c_str());
  const phone::Key key = phone::Key::New();
  primitives ref;
  double mine = 0, bound = 0;
  for (auto _ : state) {
    auto ph = std::make_shared<scriptedPhone>(key);
    double t0 = threadCPU();
    auto res = channel::ServerHandshake(ph, id, 10 * base::Second);
    double t1 = threadCPU();
    if (res.err) return state.SkipWithError(res.err.Text().c_str());
    ref.once();
    double t2 = threadCPU();
    mine += t1 - t0 - ph->phoneCPU;
    bound += t2 - t1;
  }
  const double n = double(state.iterations());
  state.counters["handshake_us"] = mine / n * 1e6;
  state.counters["per_cpu_s"] = n / mine;
  state.counters["bound_us"] = bound / n * 1e6;
  state.counters["bound_per_cpu_s"] = n / bound;
  state.counters["ratio"] = bound / mine;
}
BENCHMARK(BM_ServerHandshake)->Unit(benchmark::kMicrosecond)->MinTime(2);

// A stream that keeps what is written until it is read, on one thread: the frames' bytes
// cross it with one copy each way, as through a socket.
class memStream : public base::Stream {
 public:
  base::Result<size_t> Read(uint8_t* p, size_t n) override {
    if (pos_ == buf_.size()) return {0, base::ErrEOF};
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(p, buf_.data() + pos_, k);
    pos_ += k;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return {k, {}};
  }
  base::Error Write(const uint8_t* p, size_t n) override {
    buf_.append(reinterpret_cast<const char*>(p), n);
    return {};
  }
  void Close() override {}
  void SetReadDeadline(base::MonoTime) override {}
  void SetWriteDeadline(base::MonoTime) override {}
  std::string RemoteAddr() const override { return "memory"; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// Seal then open with one context each, made once, as `openssl speed -evp` does.
struct bareGCM {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  unsigned char key[32] = {1}, nonce[12] = {};
  std::string out, back;
  unsigned char tag[16];

  explicit bareGCM(size_t n) : out(n, '\0'), back(n, '\0') {
    if (EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key, nullptr) != 1)
      die("AES-GCM set-up");
  }
  ~bareGCM() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  void once(const std::string& plain) {
    int n = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    auto* b = reinterpret_cast<unsigned char*>(back.data());
    if (EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(enc, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(enc, o + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
      die("sealing");
    if (EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(dec, b, &n, o, int(out.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(dec, b + n, &n) != 1)
      die("opening");
    nonce[11]++;
  }
};

// One way through a pair of sessions: Send seals and frames into the stream, the peer's Recv
// reads and opens. Beside it, a bare AES-256-GCM seal and open of the same size.
void BM_SessionOneWay(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const std::string k1(32, 'a'), k2(32, 'b');
  auto conn = std::make_shared<memStream>();
  channel::Session tx(conn, "", "", k1, k2), rx(conn, "", "", k2, k1);
  const std::string plain(size, 'p');
  bareGCM ref(size);
  double mine = 0, bound = 0;
  for (auto _ : state) {
    double t0 = threadCPU();
    if (base::Error err = tx.Send(plain)) return state.SkipWithError(err.Text().c_str());
    auto got = rx.Recv();
    if (got.err || got.value.size() != size) return state.SkipWithError("a frame was lost");
    double t1 = threadCPU();
    ref.once(plain);
    double t2 = threadCPU();
    mine += t1 - t0;
    bound += t2 - t1;
  }
  const double bytes = double(state.iterations()) * double(size);
  state.counters["session_GBps"] = bytes / mine / 1e9;
  state.counters["gcm_GBps"] = bytes / bound / 1e9;
  state.counters["ratio"] = bound / mine;
}
BENCHMARK(BM_SessionOneWay)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg((1 << 20) - 16)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1);

}  // namespace
