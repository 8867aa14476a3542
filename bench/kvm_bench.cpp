// The KVM reader's cost: CPU per PiKVM ATX read over HTTPS (sign-in reused, a new TLS
// connection per request) against curl doing the same GET as a whole process, in the same
// run; and one round over 32 answering and 32 silent KVMs, its duration and the added RSS.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>

#include "base/net.h"
#include "channel/crypto.h"
#include "relay/kvm/reader.h"
#include "support/kvm_standin.h"
#include "support/phone.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace vantoric;

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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
    k.seal = channel::GenerateP256().value;
    k.logf = base::LogFunc([](const std::string&) {});
    k.now = [] { return std::chrono::system_clock::now(); };
    k.sleep = [](std::stop_token, base::Duration) { return false; };
    pi.control({{"user", "admin"}, {"passwd", "pw"}});
  }
  machine pikvm(const std::string& id, const std::string& origin) {
    machine m;
    m.id = id;
    m.kvm = kvmConfig{"pikvm", origin, "admin",
                      phone::SealLogin(k.seal.PublicPoint(), id, origin, "admin", "pw"),
                      false, "", false, "atx"};
    return m;
  }
};

void BM_kvmReadHTTPS(benchmark::State& state) {
  fixture f;
  f.k.setHome({f.pikvm("m1", f.pi.origin())});
  auto t = f.k.find("m1");
  t->readATX();  // signs in once
  double before = cpuSeconds(RUSAGE_SELF);
  for (auto _ : state)
    if (!t->readATX()) state.SkipWithError("read failed");
  state.counters["relay_cpu_ms_per_read"] =
      (cpuSeconds(RUSAGE_SELF) - before) * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_kvmReadHTTPS)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_curlProcessHTTPS(benchmark::State& state) {
  fixture f;
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "--cacert", f.certs.pem("ca"),
                                   "-b", "auth_token=x", f.pi.origin() + "/api/atx"};
  double before = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) testing::runProgram(argv);
  state.counters["curl_cpu_ms_per_get"] =
      (cpuSeconds(RUSAGE_CHILDREN) - before) * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_curlProcessHTTPS)->Iterations(200)->Unit(benchmark::kMillisecond);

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
  f.k.setHome(home);
  for (auto _ : state) f.k.round();
  state.counters["added_rss_mib"] = rssMiB() - rss;
}
BENCHMARK(BM_kvmRound32Answering32Silent)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
