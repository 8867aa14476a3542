// mqtt_bench.cpp: MQTT QoS-1 ingest on the relay's broker beside mosquitto, both driven by the one
// load generator here: plain TCP on loopback, clients that sign in like a JetKVM (a will on
// PREFIX/status, a user and password) and publish its DC report with QoS 1, each waiting for its
// PUBACKs with 1 or 16 in flight. Ours is the real `vantoric relay --mqtt` with sixteen JetKVM
// machines in its home, so the figure includes what the relay does with each report; mosquitto runs
// from a generated config (anonymous, no persistence, no log) and, having no subscribers, only
// acknowledges, as ours does. Reports messages per second and each broker's CPU per message (the
// scheduler's count), and the anonymous resident memory an idle signed-in client adds.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "mqtt/codec.h"
#include "relay/store/home.h"
#include "relay/kvm/mqtt_logins.h"
#include "relay/store/store.h"
#include "proc_figures.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace {

using namespace vantoric;
using base::Error;
using bench::processCPUSeconds;

// The relay's broker takes at most sixteen connections.
constexpr int maxClients = 16;
const char* const mosquittoBin = "/usr/sbin/mosquitto";
// A JetKVM's DC report, which the relay's broker checks and keeps.
const std::string dcReport = R"({"isOn":true,"voltage":12.02,"current":1.51,"power":18.15})";

// The anonymous part of a process's resident memory (RssAnon) in KiB, or -1: its heaps and
// stacks, without the pages of its program and libraries that first use brings in once.
int64_t rssKiB(pid_t pid) { return bench::statusKiB(pid, "RssAnon"); }

// The resident size once two readings 100 ms apart agree (at most 3 s), so that work a
// broker does after it starts or after the last packet is not counted against what follows.
int64_t settledRSSKiB(pid_t pid) {
  int64_t prev = rssKiB(pid);
  for (int i = 0; i < 30; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t cur = rssKiB(pid);
    if (cur == prev) break;
    prev = cur;
  }
  return prev;
}

struct clientLogin {
  std::string user, password, prefix;
};

// A broker in a process of its own, its port and the logins of its clients.
struct broker {
  testing::TempDir dir;
  pid_t pid = -1;
  int port = 0;
  std::vector<clientLogin> logins;
  std::unique_ptr<testing::RelayProcess> relay;
  bool ownPID = false;  // a mosquitto this process started and reaps

  broker() = default;
  broker(const broker&) = delete;
  broker& operator=(const broker&) = delete;
  ~broker() {
    if (relay) relay->Stop();
    if (ownPID && pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The real relay with --mqtt on a free loopback port and one JetKVM machine per client. The
// machines point at closed local ports, so the relay's first rounds end at once; rounds come
// an hour apart after that.
Error startRelay(broker& b) {
  relayStore st(b.dir.path(), int(geteuid()));
  if (auto [keys, err] = st.prepare(); err) return err;
  homeFile h;
  h.rev = 1;
  for (int i = 0; i < maxClients; i++) {
    machine m;
    m.id = base::Sprintf("j%d", i);
    m.name = m.id;
    m.host = "127.0.0.1";
    m.port = 1;
    m.os = "linux";
    kvmConfig k;
    k.kind = "jetkvm";
    k.origin = "http://127.0.0.1:9";
    k.http = true;
    k.board = "dc";
    m.kvm = k;
    h.machines.push_back(m);
  }
  if (Error err = st.writeJSON("home.json", toJSON(h))) return err;
  testing::RelayProcess::Options o;
  o.state = b.dir.path();
  o.every = "1h";
  o.extra = {"--mqtt", "127.0.0.1:0"};
  auto [r, err] = testing::RelayProcess::Start(o);
  if (err) return err;
  b.relay = std::move(r);
  b.pid = b.relay->pid();
  int at = b.relay->waitFor("mqtt: JetKVMs connect on port ");
  if (at < 0) return Error::New("the relay's broker did not start: " + b.relay->dump());
  std::string line = b.relay->lines()[size_t(at)];
  b.port = std::stoi(line.substr(line.rfind(' ') + 1));
  // The relay makes the logins as it starts and keeps them in mqtt.json.
  auto [logins, lerr] = loadMQTT(st);
  if (lerr) return lerr;
  for (int i = 0; i < maxClients; i++) {
    std::string id = base::Sprintf("j%d", i);
    auto it = logins.find(id);
    if (it == logins.end()) return Error::New("no login for " + id);
    b.logins.push_back({it->second.user, it->second.password, id});
  }
  return {};
}

// A port free on loopback just now.
int freePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &alen) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// mosquitto on a free loopback port, its clients signing in with the given logins (any login
// is let in).
Error startMosquitto(broker& b, std::vector<clientLogin> logins) {
  if (access(mosquittoBin, X_OK) != 0) return Error::New("no mosquitto at /usr/sbin/mosquitto");
  b.port = freePort();
  b.logins = std::move(logins);
  std::string conf = b.dir.file("mosquitto.conf");
  testing::writeFile(conf, base::Sprintf("listener %d 127.0.0.1\n"
                                         "allow_anonymous true\n"
                                         "persistence false\n"
                                         "log_dest none\n"
                                         "max_connections -1\n",
                                         b.port));
  b.pid = fork();
  if (b.pid < 0) return Error::New("fork failed");
  if (b.pid == 0) {
    execl(mosquittoBin, mosquittoBin, "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  b.ownPID = true;
  // Ready once it accepts a connection; it may have ended instead.
  for (int i = 0; i < 300; i++) {
    if (int fd = dialLoopback(b.port); fd >= 0) {
      close(fd);
      return {};
    }
    if (waitpid(b.pid, nullptr, WNOHANG) == b.pid) {
      b.ownPID = false;
      return Error::New("mosquitto ended as it started");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Error::New("mosquitto did not listen");
}

// One client of the load generator on a blocking socket, reading through a buffer so that
// PUBACKs that arrive together cost one read.
class mqttClient {
 public:
  mqttClient() = default;
  mqttClient(const mqttClient&) = delete;
  mqttClient& operator=(const mqttClient&) = delete;
  ~mqttClient() {
    if (fd_ >= 0) close(fd_);
  }

  // Connects and signs in as a JetKVM does: clean session, a will on PREFIX/status, keep-alive
  // 60 s, user and password.
  Error signIn(int port, const clientLogin& l) {
    fd_ = dialLoopback(port);
    if (fd_ < 0) return Error::New("connect failed");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A hang guard, not a timing check.
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string body = str("MQTT") + '\x04' + '\xC6' + std::string("\x00\x3C", 2) +
                       str("jetkvm-" + l.prefix) + str(l.prefix + "/status") + str("offline") +
                       str(l.user) + str(l.password);
    if (Error err = sendAll(packet(0x10, body))) return err;
    uint8_t ack[4];
    if (Error err = readN(ack, 4)) return err;
    if (ack[0] != 0x20 || ack[1] != 2 || ack[3] != 0)
      return base::Errorf("not signed in (CONNACK code %d)", ack[3]);
    topic_ = l.prefix + "/dc/state";
    return {};
  }

  // PINGREQ and its PINGRESP: the broker has handled everything sent before.
  Error ping() {
    if (Error err = sendAll(packet(0xC0, ""))) return err;
    uint8_t resp[2];
    if (Error err = readN(resp, 2)) return err;
    if (resp[0] != 0xD0 || resp[1] != 0) return Error::New("not a PINGRESP");
    return {};
  }

  // Publishes count DC reports with QoS 1, at most window of them waiting for their PUBACK,
  // which must come in order.
  Error publish(int count, int window) {
    std::string pkt = publishPacket(topic_, 1, dcReport);
    const size_t idAt = pkt.size() - dcReport.size() - 2;
    std::string out;
    out.reserve(pkt.size() * size_t(window));
    int sent = 0, acked = 0;
    while (acked < count) {
      out.clear();
      for (; sent < count && sent - acked < window; sent++) {
        uint16_t id = packetID(sent);
        pkt[idAt] = char(id >> 8);
        pkt[idAt + 1] = char(id & 0xFF);
        out += pkt;
      }
      if (!out.empty())
        if (Error err = sendAll(out)) return err;
      // One PUBACK, waiting for it, then those already read.
      do {
        uint8_t ack[4];
        if (Error err = readN(ack, 4)) return err;
        uint16_t want = packetID(acked);
        if (ack[0] != 0x40 || ack[1] != 2 || ack[2] != uint8_t(want >> 8) ||
            ack[3] != uint8_t(want & 0xFF))
          return Error::New("not the PUBACK expected");
        acked++;
      } while (acked < sent && end_ - pos_ >= 4);
    }
    next_ += uint32_t(count);
    return {};
  }

 private:
  // Packet ids 1..65535 in turn across calls.
  uint16_t packetID(int k) const { return uint16_t((next_ + uint32_t(k)) % 65535 + 1); }

  static std::string str(const std::string& s) {
    return std::string{char(s.size() >> 8), char(s.size() & 0xFF)} + s;
  }
  static std::string packet(uint8_t first, const std::string& body) {
    return std::string(1, char(first)) + remainingLength(uint32_t(body.size())) + body;
  }

  Error sendAll(const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return base::Errorf("send: %s", strerror(errno));
      off += size_t(n);
    }
    return {};
  }

  Error readN(uint8_t* p, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        ssize_t k = recv(fd_, buf_, sizeof buf_, 0);
        if (k == 0) return Error::New("the broker closed the connection");
        if (k < 0) return base::Errorf("recv: %s", strerror(errno));
        pos_ = 0;
        end_ = size_t(k);
      }
      size_t k = std::min(n, end_ - pos_);
      std::memcpy(p, buf_ + pos_, k);
      pos_ += k;
      p += k;
      n -= k;
    }
    return {};
  }

  int fd_ = -1;
  std::string topic_;
  uint32_t next_ = 0;
  uint8_t buf_[4096];
  size_t pos_ = 0, end_ = 0;
};

// Clients signed in one after another (the relay's broker lets only a few wait unsigned per
// address).
Error signInAll(const broker& b, int n, std::vector<std::unique_ptr<mqttClient>>& out) {
  for (int i = 0; i < n; i++) {
    out.push_back(std::make_unique<mqttClient>());
    if (Error err = out.back()->signIn(b.port, b.logins[size_t(i)])) return err;
  }
  return {};
}

// Every client publishing count reports at once; the seconds it took, or -1 on a failure.
double publishAll(std::vector<std::unique_ptr<mqttClient>>& cs, int count, int window,
                  std::string& failure) {
  std::atomic<bool> failed = false;
  std::mutex mu;
  auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (auto& c : cs) {
      workers.emplace_back([&, cl = c.get()] {
        if (Error err = cl->publish(count, window)) {
          failed = true;
          std::lock_guard lk(mu);
          failure = err.Text();
        }
      });
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return failed ? -1 : s;
}

struct ingestFigures {
  double msgsPerS = 0, cpuUSPerMsg = 0;
};

// Signs in clients, warms up, then measures perClient reports from each.
Error ingest(const broker& b, int clients, int window, int perClient, ingestFigures& f) {
  std::vector<std::unique_ptr<mqttClient>> cs;
  if (Error err = signInAll(b, clients, cs)) return err;
  std::string failure;
  if (publishAll(cs, 200, window, failure) < 0) return Error::New(failure);
  double cpu0 = processCPUSeconds(b.pid);
  double secs = publishAll(cs, perClient, window, failure);
  double cpu = processCPUSeconds(b.pid) - cpu0;
  if (secs < 0) return Error::New(failure);
  double msgs = double(clients) * perClient;
  f.msgsPerS = msgs / secs;
  f.cpuUSPerMsg = cpu * 1e6 / msgs;
  return {};
}

// Both brokers started; ours first, since mosquitto's clients use the same logins.
Error startBoth(broker& ours, broker& mosq) {
  if (Error err = startRelay(ours)) return err;
  return startMosquitto(mosq, ours.logins);
}

// Args: clients, reports in flight per client, reports per client. Counters: ours, mosquitto's
// (mosq_*) and ratio_rate = our rate over mosquitto's, ratio_cpu = mosquitto's CPU per message
// over ours (above 1: ours does better).
void BM_MQTTIngest(benchmark::State& state) {
  const int clients = int(state.range(0)), window = int(state.range(1)),
            perClient = int(state.range(2));
  broker ours, mosq;
  if (Error err = startBoth(ours, mosq)) return state.SkipWithError(err.Text().c_str());
  for (auto _ : state) {
    ingestFigures a, m;
    if (Error err = ingest(ours, clients, window, perClient, a))
      return state.SkipWithError(("ours: " + err.Text()).c_str());
    if (Error err = ingest(mosq, clients, window, perClient, m))
      return state.SkipWithError(("mosquitto: " + err.Text()).c_str());
    state.counters["msgs_per_s"] = a.msgsPerS;
    state.counters["mosq_msgs_per_s"] = m.msgsPerS;
    state.counters["ratio_rate"] = a.msgsPerS / m.msgsPerS;
    state.counters["cpu_us_per_msg"] = a.cpuUSPerMsg;
    state.counters["mosq_cpu_us_per_msg"] = m.cpuUSPerMsg;
    state.counters["ratio_cpu"] = a.cpuUSPerMsg > 0 ? m.cpuUSPerMsg / a.cpuUSPerMsg : 0;
  }
}
BENCHMARK(BM_MQTTIngest)
    ->ArgNames({"clients", "window", "per_client"})
    ->Args({1, 1, 20000})
    ->Args({16, 1, 2000})
    ->Args({1, 16, 50000})
    ->Args({16, 16, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The anonymous resident memory sixteen idle signed-in clients add to a freshly started broker,
// per client in kB (1000 bytes); each client has had its PINGRESP, so the broker is done with
// it.
double kBPerClient(const broker& b, std::string& failure) {
  int64_t before = settledRSSKiB(b.pid);
  std::vector<std::unique_ptr<mqttClient>> cs;
  if (Error err = signInAll(b, maxClients, cs)) {
    failure = err.Text();
    return -1;
  }
  for (auto& c : cs)
    if (Error err = c->ping()) {
      failure = err.Text();
      return -1;
    }
  int64_t after = settledRSSKiB(b.pid);
  return double(after - before) * 1.024 / maxClients;
}

// Counters: ours, mosquitto's (mosq_*), and ratio_mem = mosquitto's over ours (above 1: ours
// takes less).
void BM_MQTTMemoryPerClient(benchmark::State& state) {
  for (auto _ : state) {
    broker ours, mosq;
    if (Error err = startBoth(ours, mosq)) return state.SkipWithError(err.Text().c_str());
    std::string failure;
    double a = kBPerClient(ours, failure);
    if (a < 0) return state.SkipWithError(("ours: " + failure).c_str());
    double m = kBPerClient(mosq, failure);
    if (m < 0) return state.SkipWithError(("mosquitto: " + failure).c_str());
    state.counters["kB_per_client"] = a;
    state.counters["mosq_kB_per_client"] = m;
    state.counters["ratio_mem"] = a > 0 ? m / a : 0;
  }
}
BENCHMARK(BM_MQTTMemoryPerClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
