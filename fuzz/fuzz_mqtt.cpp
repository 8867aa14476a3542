// fuzz_mqtt.cpp: the MQTT side of the relay as a JetKVM (or anything on port 1883) sees it. The
// first byte chooses: 0  the codec: fixed headers one after another, each body given to the parser
// of its type 1  a broker connection fed the rest as everything the client sends; the broker knows
// one login, user "jetkvm-m1" with password "secret"
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "base/log.h"
#include "fuzz_stream.h"
#include "mqtt/broker.h"
#include "mqtt/codec.h"

namespace vantoric::fuzz {
namespace {

void codec(std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto [h, err] = parseFixedHeader(b);
    if (err || h.size == 0) return;
    if (h.length > mqttMaxBody || h.size > 5) std::abort();
    if (b.size() - h.size < h.length) return;
    auto body = b.subspan(h.size, h.length);
    switch (h.type) {
      case mqttConnectType:
        (void)parseConnect(body);
        break;
      case mqttSubscribeType:
        (void)parseSubscribe(body);
        break;
      case mqttPublishType: {
        auto [p, perr] = parsePublish(h.flags, body);
        // What parses must encode back into a packet that parses the same.
        if (!perr && p.qos == 1 && p.packetID != 0) {
          std::string again = publishPacket(p.topic, p.packetID, p.payload);
          std::span<const uint8_t> a(reinterpret_cast<const uint8_t*>(again.data()), again.size());
          auto [h2, e2] = parseFixedHeader(a);
          if (e2 || h2.size == 0) std::abort();
          auto [q, qerr] = parsePublish(h2.flags, a.subspan(h2.size));
          if (qerr || q.topic != p.topic || q.payload != p.payload || q.packetID != p.packetID)
            std::abort();
        }
        break;
      }
      default: {
        mqttBody m(body);
        while (!m.empty() && !m.err()) (void)m.str();
      }
    }
    b = b.subspan(h.size + h.length);
  }
}

// Hands out one stream, then reports itself closed once that stream is done with.
class oneListener : public base::Listener {
 public:
  explicit oneListener(std::shared_ptr<BufferStream> s) : s_(std::move(s)) {}
  base::Result<std::unique_ptr<base::Stream>> Accept() override {
    {
      std::lock_guard lk(mu_);
      if (!given_) {
        given_ = true;
        return {std::make_unique<shared>(s_), {}};
      }
    }
    s_->waitDone();
    return {nullptr, base::ErrClosed};
  }
  void Close() override { s_->Close(); }
  std::string Addr() const override { return "127.0.0.1:1883"; }
  int Port() const override { return 1883; }

 private:
  // The broker owns what it accepts; the stream itself stays with the target.
  struct shared : base::Stream {
    explicit shared(std::shared_ptr<BufferStream> s) : s(std::move(s)) {}
    base::Result<size_t> Read(uint8_t* p, size_t n) override { return s->Read(p, n); }
    base::Error Write(const uint8_t* p, size_t n) override { return s->Write(p, n); }
    void Close() override { s->Close(); }
    void SetReadDeadline(base::MonoTime t) override { s->SetReadDeadline(t); }
    void SetWriteDeadline(base::MonoTime t) override { s->SetWriteDeadline(t); }
    std::string RemoteAddr() const override { return s->RemoteAddr(); }
    std::shared_ptr<BufferStream> s;
  };
  std::mutex mu_;
  bool given_ = false;
  std::shared_ptr<BufferStream> s_;
};

void broker(std::string_view rest) {
  auto s = std::make_shared<BufferStream>(std::string(rest), 13);
  mqttBroker b;
  b.logf = base::LogFunc([](const std::string&) {});
  b.failsMax = 1 << 30;  // the fuzzer is one address with many wrong logins
  b.setLogins({{"m1", {"jetkvm-m1", "secret"}}});
  b.attach(std::make_shared<oneListener>(s));
  b.serve(std::stop_token{});
  (void)b.status("m1");
  (void)b.atx("m1");
  (void)b.sessions("m1");
}

}  // namespace
}  // namespace vantoric::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantoric::fuzz;
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    codec(rest);
  } else {
    broker(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
