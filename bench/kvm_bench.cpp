// kvm_bench.cpp: the KVM reader's cost: CPU per PiKVM ATX read over HTTPS (sign-in reused, a new
// TLS connection per request) beside libcurl making the same exchange in the same process and the
// same iterations (a fresh handle and connection per GET, the test CA's file to verify the chain
// and name, the session's cookie, the body read into memory); and one round over 32 answering and
// 32 silent KVMs, its duration beside the least that the reader's 4 slots allow (ratio = that bound
// over the round's duration; 1.0: no time is lost).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <time.h>

#include <cmath>
#include <fstream>

#include "base/net.h"
#include "channel/crypto.h"
#include "relay/kvm/reader.h"
#include "support/kvm_standin.h"
#include "support/phone.h"
#include "support/temp_dir.h"

namespace {

using namespace vantoric;

// This process's CPU time, every thread's (curl may resolve on a thread of its own).
double processCPU() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double rssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct fixture {
  testing::TempDir dir;
  testing::TestCerts certs{dir.file("certs")};
  testing::KvmStandIn pi{dir.file("pi"), certs.pem("leaf"), certs.key("leaf")};
  kvmReader k{certs.pem("ca")};
  fixture() {
    // Must be set before pikvm is called, which seals each login to this key's public point.
    k.seal = channel::GenerateP256().value;
    k.logf = base::LogFunc([](const std::string&) {});
    k.now = [] { return std::chrono::system_clock::now(); };
    k.sleep = [](std::stop_token, base::Duration) { return false; };
    pi.control({{"user", "admin"}, {"passwd", "pw"}});
  }
  // The login is sealed together with the machine's id and origin, so each machine gets one of its
  // own even where many share an origin.
  machine pikvm(const std::string& id, const std::string& origin) {
    machine m;
    m.id = id;
    m.kvm = kvmConfig{"pikvm", origin, "admin",
                      phone::SealLogin(k.seal.PublicPoint(), id, origin, "admin", "pw"),
                      false, "", false, "atx"};
    return m;
  }
};

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One exchange as a plain libcurl user writes it: the status, or -1 when none came.
long curlExchange(const std::string& url, const std::string& caFile, curl_slist* headers,
                  const char* post, std::string& body, std::string* cookie) {
  CURL* c = curl_easy_init();
  if (!c) return -1;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (post) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post);
  if (cookie) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // keep what the answer sets
  long status = -1;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (cookie) {
    curl_slist* got = nullptr;
    curl_easy_getinfo(c, CURLINFO_COOKIELIST, &got);
    // Netscape lines: the name and value are the last two fields.
    for (curl_slist* l = got; l; l = l->next) {
      std::string line = l->data;
      size_t v = line.rfind('\t'), k = line.rfind('\t', v - 1);
      if (line.compare(k + 1, v - k - 1, "auth_token") == 0) *cookie = line.substr(v + 1);
    }
    curl_slist_free_all(got);
  }
  curl_easy_cleanup(c);
  return status;
}

// ratio = libcurl's CPU per read over ours (1.0: the reader adds nothing to the exchange).
void BM_kvmReadHTTPS(benchmark::State& state) {
  fixture f;
  f.k.setHome({f.pikvm("m1", f.pi.origin())});
  auto t = f.k.find("m1");
  if (!t->readATX()) return state.SkipWithError("the reader's first read failed");  // signs in
  std::string token, ignored;
  if (curlExchange(f.pi.origin() + "/api/auth/login", f.certs.pem("ca"), nullptr,
                   "user=admin&passwd=pw", ignored, &token) != 200 ||
      token.empty())
    return state.SkipWithError("libcurl's sign-in failed");
  curl_slist* headers = curl_slist_append(nullptr, ("Cookie: auth_token=" + token).c_str());
  const std::string url = f.pi.origin() + "/api/atx";
  double mine = 0, ref = 0;
  for (auto _ : state) {
    double t0 = processCPU();
    bool ok = t->readATX();
    double t1 = processCPU();
    std::string body;
    long status = curlExchange(url, f.certs.pem("ca"), headers, nullptr, body, nullptr);
    double t2 = processCPU();
    if (!ok) return state.SkipWithError("a read failed");
    if (status != 200 || body.empty()) return state.SkipWithError("a libcurl GET failed");
    mine += t1 - t0;
    ref += t2 - t1;
  }
  curl_slist_free_all(headers);
  const double n = double(state.iterations());
  state.counters["relay_cpu_ms_per_read"] = mine * 1000 / n;
  state.counters["libcurl_cpu_ms_per_get"] = ref * 1000 / n;
  state.counters["ratio"] = ref / mine;
}
BENCHMARK(BM_kvmReadHTTPS)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_kvmRound32Answering32Silent(benchmark::State& state) {
  fixture f;
  auto [silent, err] = base::ListenTCP("127.0.0.1:0");
  if (err) return state.SkipWithError("listen");
  std::vector<machine> home;
  for (int i = 0; i < 32; i++) home.push_back(f.pikvm("a" + std::to_string(i), f.pi.origin()));
  for (int i = 0; i < 32; i++)
    home.push_back(f.pikvm("s" + std::to_string(i),
                           "https://127.0.0.1:" + std::to_string(silent->Port())));
  double rss = rssMiB();
  for (auto _ : state) {
    // The answering ones alone first, signed in by a first round: what their share of the
    // round takes here.
    f.k.setHome(std::vector<machine>(home.begin(), home.begin() + 32));
    f.k.round();
    auto t0 = base::MonoNow();
    f.k.round();
    double answering = std::chrono::duration<double>(base::MonoNow() - t0).count();
    f.k.setHome(home);
    double cpu0 = processCPU();
    t0 = base::MonoNow();
    f.k.round();
    double whole = std::chrono::duration<double>(base::MonoNow() - t0).count();
    double cpu = processCPU() - cpu0;
    // At best the 4 slots wait out the 32 silent ones 4 at a time beside the others' reads.
    double bound = answering + std::ceil(32.0 / 4) * std::chrono::duration<double>(
                                                         f.k.callTimeout).count();
    state.counters["round_s"] = whole;
    state.counters["answering_alone_s"] = answering;
    state.counters["bound_s"] = bound;
    state.counters["ratio"] = bound / whole;
    state.counters["relay_cpu_ms"] = cpu * 1000;
  }
  state.counters["added_rss_mib"] = rssMiB() - rss;
}
BENCHMARK(BM_kvmRound32Answering32Silent)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
