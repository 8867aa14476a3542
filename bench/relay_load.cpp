// relay_load.cpp: load on a real relay process: one phone, then 64 paired phones on loopback, each
// sending "ping" and waiting for its reply, a fixed number of times; the one phone beside a raw TCP
// echo of 64 bytes in the same run, both pinned with their peer to one core. System calls are
// counted with `perf stat -e raw_syscalls:sys_enter` (-1 when perf cannot count). Reports requests
// per second, the round-trip's 50th and 99th percentiles, and the relay's peak resident memory
// (VmHWM). The same through the backend link, with the Python backend stand-in or the C++ hop
// bridging phones on loopback: one phone's round-trip beside a LAN phone's in the same run, and 48
// phones (the most the link may hold) through the one link beside 48 on the LAN of the same relay.
// CPU is the scheduler's count for the relay process, ended threads included. Only the one phone's
// benchmark pins anything, and it puts the affinity back before it returns.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net.h"
#include "hop_backend.h"
#include "proc_figures.h"
#include "relay/store/store.h"
#include "support/backend.h"
#include "support/phone.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace {

using namespace vantoric;
using bench::processCPUSeconds;

int64_t peakRSSKiB(pid_t pid) { return bench::statusKiB(pid, "VmHWM"); }

double thisThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<double> pings(phone::Conn& c, int count);

// System calls made by a process or one thread while it runs, counted by perf.
class syscallCount {
 public:
  // target is "-p" with a process id or "-t" with a thread id.
  syscallCount(const char* flag, pid_t id) {
    char path[] = "/tmp/vantoric-bench-perf-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    out_ = path;
    std::string target = std::to_string(id);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, 2);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execlp("perf", "perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", flag, target.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fd);
    // perf attaches after it starts; a short pause lets it before the counted work begins.
    usleep(300 * 1000);
  }
  // The count so far, ending perf; -1 when it could not count.
  double stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::ifstream f(out_);
    std::string line;
    double n = -1;
    while (std::getline(f, line))
      if (line.find("raw_syscalls:sys_enter") != std::string::npos) n = std::atof(line.c_str());
    unlink(out_.c_str());
    pid_ = -1;
    return n;
  }
  ~syscallCount() {
    if (pid_ > 0) stop();
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// Pins every thread of pid (and the threads they start later) to cpu.
void pinProcess(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') sched_setaffinity(pid_t(std::atoi(e->d_name)), sizeof set, &set);
    closedir(d);
  }
}

void pinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// The calling thread's CPUs, put back when it goes: a relay or a phone's thread started later
// inherits the affinity of the thread that starts it.
class affinityKept {
 public:
  affinityKept() { ok_ = sched_getaffinity(0, sizeof set_, &set_) == 0; }
  ~affinityKept() {
    if (ok_) sched_setaffinity(0, sizeof set_, &set_);
  }
  affinityKept(const affinityKept&) = delete;
  affinityKept& operator=(const affinityKept&) = delete;

 private:
  cpu_set_t set_;
  bool ok_ = false;
};

// How many CPUs a process (0: this thread) may run on, so that a figure shows it was not pinned.
int allowedCPUs(pid_t pid) {
  cpu_set_t set;
  return sched_getaffinity(pid, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

double percentileOf(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A raw TCP echo of 64-byte messages on loopback: its round-trips and the echo thread's
// system calls per message.
struct echoFigures {
  std::vector<double> rtt;
  double syscalls = -1;
};
echoFigures rawEcho(int count) {
  echoFigures out;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    return out;
  std::atomic<pid_t> echoTID = 0;
  std::jthread echo([&] {
    pinThisThread(0);
    echoTID = pid_t(syscall(SYS_gettid));
    int c = accept(ls, nullptr, nullptr);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[64];
    for (;;) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0 || send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
    }
    close(c);
  });
  pinThisThread(0);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return out;
  while (echoTID == 0) std::this_thread::yield();
  char msg[64] = "ping";
  syscallCount sc("-t", echoTID);
  for (int i = 0; i < count; i++) {
    auto t0 = std::chrono::steady_clock::now();
    size_t got = 0;
    if (send(c, msg, sizeof msg, MSG_NOSIGNAL) != sizeof msg) break;
    while (got < sizeof msg) {
      ssize_t n = recv(c, msg + got, sizeof msg - got, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    out.rtt.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  out.syscalls = sc.stop() / double(count);
  close(c);
  close(ls);
  return out;
}

// One phone pinging the relay, phone and relay pinned to one core, beside a raw TCP echo
// pinned the same way in the same run. ratio_p50 = the phone's p50 over the echo's.
void BM_PingOnePhone(benchmark::State& state) {
  const int count = int(state.range(0));
  affinityKept kept;
  testing::TempDir dir;
  testing::RelayProcess::Options o;
  o.state = dir.path();
  o.every = "10s";
  auto [relay, err] = testing::RelayProcess::Start(o);
  if (err) return state.SkipWithError(err.Text().c_str());
  relayStore st(dir.path(), int(geteuid()));
  phone::Key key = phone::Key::New();
  deviceRec rec;
  rec.Name = "bench";
  if (auto r = st.addDeviceWith(key.pub, std::chrono::system_clock::now(), rec); r.err)
    return state.SkipWithError(r.err.Text().c_str());
  auto [s, derr] = base::DialTCP(relay->addr(), 10 * base::Second);
  if (derr) return state.SkipWithError(derr.Text().c_str());
  auto [c, herr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key);
  if (herr) return state.SkipWithError(herr.Text().c_str());
  for (auto _ : state) {
    echoFigures echo = rawEcho(count);
    if (echo.rtt.empty()) return state.SkipWithError("the echo failed");
    pinProcess(relay->pid(), 0);
    pinThisThread(0);
    (void)pings(*c, 100);  // warm up on the pinned core
    syscallCount sc("-p", relay->pid());
    double cpu0 = processCPUSeconds(relay->pid());
    double phone0 = thisThreadCPUSeconds();
    auto rtt = pings(*c, count);
    double phoneCPU = thisThreadCPUSeconds() - phone0;
    double cpu = processCPUSeconds(relay->pid()) - cpu0;
    double calls = sc.stop();
    if (rtt.empty()) return state.SkipWithError("a ping failed");
    state.counters["p50_us"] = percentileOf(rtt, 0.5);
    state.counters["p99_us"] = percentileOf(rtt, 0.99);
    state.counters["echo_p50_us"] = percentileOf(echo.rtt, 0.5);
    state.counters["echo_p99_us"] = percentileOf(echo.rtt, 0.99);
    state.counters["ratio_p50"] = percentileOf(rtt, 0.5) / percentileOf(echo.rtt, 0.5);
    state.counters["syscalls_per_req"] = calls < 0 ? -1 : calls / count;
    state.counters["echo_syscalls_per_req"] = echo.syscalls;
    state.counters["relay_cpu_us_per_req"] = cpu * 1e6 / count;
    // The phone's own part of the round trip: sealing, opening and its system calls.
    state.counters["phone_cpu_us_per_req"] = phoneCPU * 1e6 / count;
  }
}

void BM_RelayPing64Phones(benchmark::State& state) {
  const int phones = 64;
  const int count = int(state.range(0));
  testing::TempDir dir;
  // Rounds every 10 s, as by default, so that they do not crowd the measurement.
  testing::RelayProcess::Options o;
  o.state = dir.path();
  o.every = "10s";
  auto [relay, err] = testing::RelayProcess::Start(o);
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  int64_t idleKiB = peakRSSKiB(relay->pid());

  // The phones are listed as devices directly, through the store's lock.
  relayStore st(dir.path(), int(geteuid()));
  std::vector<phone::Key> keys(phones);
  for (int i = 0; i < phones; i++) {
    keys[size_t(i)] = phone::Key::New();
    deviceRec rec;
    rec.Name = base::Sprintf("bench %d", i);
    if (auto r = st.addDeviceWith(keys[size_t(i)].pub, std::chrono::system_clock::now(), rec);
        r.err) {
      state.SkipWithError(r.err.Text().c_str());
      return;
    }
  }
  std::vector<std::unique_ptr<phone::Conn>> conns;
  double oneCPU = 0;
  int64_t oneKiB = 0;
  for (const auto& k : keys) {
    auto [s, derr] = base::DialTCP(relay->addr(), 10 * base::Second);
    if (derr) {
      state.SkipWithError(derr.Text().c_str());
      return;
    }
    auto [c, herr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), k);
    if (herr) {
      state.SkipWithError(herr.Text().c_str());
      return;
    }
    conns.push_back(std::move(c));
    if (conns.size() == 1) {
      // The reference: the first phone alone, the relay's CPU and resident size with it.
      if (pings(*conns[0], 100).empty()) return state.SkipWithError("a warm-up ping failed");
      double c0 = processCPUSeconds(relay->pid());
      if (pings(*conns[0], 2000).empty()) return state.SkipWithError("a ping failed");
      oneCPU = (processCPUSeconds(relay->pid()) - c0) * 1e6 / 2000;
      oneKiB = bench::statusKiB(relay->pid(), "VmRSS");
    }
  }

  // A few pings each first, so the connections' first requests do not weigh on the figure.
  for (auto& c : conns) {
    if (pings(*c, 10).empty()) {
      state.SkipWithError("a warm-up ping failed");
      return;
    }
  }

  std::vector<std::vector<double>> rtts(phones);
  std::atomic<int> failures = 0;
  double seconds = 0;
  syscallCount sc("-p", relay->pid());
  // Counted as for one phone: the relay's run time as its scheduler counts it.
  double cpuBefore = processCPUSeconds(relay->pid());
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> workers;
      for (int i = 0; i < phones; i++) {
        workers.emplace_back([&, i] {
          phone::Conn& c = *conns[size_t(i)];
          auto& mine = rtts[size_t(i)];
          mine.reserve(size_t(count));
          for (int n = 0; n < count; n++) {
            auto t0 = std::chrono::steady_clock::now();
            if (c.Send(base::Sprintf(R"({"t":"ping","id":%d})", n)) || c.Recv().err) {
              failures++;
              return;
            }
            auto t1 = std::chrono::steady_clock::now();
            mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
          }
        });
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  double cpuUsed = processCPUSeconds(relay->pid()) - cpuBefore;
  double calls = sc.stop();
  int cpus = allowedCPUs(relay->pid());
  int64_t peakKiB = peakRSSKiB(relay->pid());
  int64_t allKiB = bench::statusKiB(relay->pid(), "VmRSS");
  relay->Stop();
  if (failures > 0) {
    state.SkipWithError(base::Sprintf("%d phones failed", failures.load()).c_str());
    return;
  }

  std::vector<double> all;
  for (auto& v : rtts) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all[std::min(all.size() - 1, size_t(p * double(all.size())))];
  };
  state.counters["requests_per_s"] = double(all.size()) / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  // The relay's own work per request, which a busy machine does not inflate as it does the
  // round-trip.
  state.counters["relay_cpu_us_per_req"] = cpuUsed * 1e6 / double(all.size());
  state.counters["one_cpu_us_per_req"] = oneCPU;
  state.counters["ratio_cpu"] = cpuUsed * 1e6 / double(all.size()) / oneCPU;
  state.counters["syscalls_per_req"] = calls < 0 ? -1 : calls / double(all.size());
  state.counters["rss_idle_KiB"] = double(idleKiB);
  state.counters["rss_peak_KiB"] = double(peakKiB);
  state.counters["rss_one_KiB"] = double(oneKiB);
  state.counters["rss_all_KiB"] = double(allKiB);
  state.counters["KiB_per_phone"] = double(allKiB - oneKiB) / (phones - 1);
  state.counters["relay_cpus"] = cpus;
}
BENCHMARK(BM_PingOnePhone)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayPing64Phones)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The backend on the other end of the link: the tests' Python stand-in, or the C++ hop.
enum class standIn { python, hop };

// A relay with a backend link up and keys of phones listed with an account.
struct linkedRelay {
  testing::TempDir dir;
  std::unique_ptr<testing::Backend> py;
  std::unique_ptr<bench::hopBackend> hop;
  std::unique_ptr<testing::RelayProcess> relay;
  std::vector<phone::Key> keys;
  std::string relayKey;
  std::string phoneAddr;  // where a phone reaches the relay through the link

  base::Error start(int phones, standIn with) {
    relayStore st(dir.path(), int(geteuid()));
    auto [k, perr] = st.prepare();
    if (perr) return perr;
    relayKey = k.id.Public();
    keys.resize(size_t(phones));
    for (int i = 0; i < phones; i++) {
      keys[size_t(i)] = phone::Key::New();
      deviceRec rec;
      rec.Name = base::Sprintf("bench %d", i);
      rec.Account = "1001";
      if (auto r = st.addDeviceWith(keys[size_t(i)].pub, std::chrono::system_clock::now(), rec);
          r.err)
        return r.err;
    }
    testing::RelayProcess::Options o;
    if (with == standIn::python) {
      auto [bk, berr] = testing::Backend::Start({});
      if (berr) return berr;
      py = std::move(bk);
      o.backend = py->address();
      phoneAddr = py->phoneAddr();
    } else {
      auto [bk, berr] = bench::hopBackend::Start();
      if (berr) return berr;
      hop = std::move(bk);
      o.backend = hop->address();
      phoneAddr = hop->phoneAddr();
    }
    o.state = dir.path();
    o.every = "10s";
    auto [rp, rerr] = testing::RelayProcess::Start(o);
    if (rerr) return rerr;
    relay = std::move(rp);
    if (relay->waitFor("link up") < 0) return base::Error::New("the link did not come up");
    // The relay says so once its hello is written; the hop has it once it has read it.
    if (hop && !hop->waitLinked(30 * base::Second))
      return base::Error::New("the hop backend got no hello");
    return {};
  }
  base::Result<std::unique_ptr<phone::Conn>> connect(const std::string& addr, size_t i) {
    auto [s, err] = base::DialTCP(addr, 10 * base::Second);
    if (err) return {nullptr, err};
    return phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), keys[i], relayKey);
  }
};

// count pings in a row; their round-trips in microseconds, or an empty list on a failure.
std::vector<double> pings(phone::Conn& c, int count) {
  std::vector<double> out;
  for (int n = 0; n < count; n++) {
    auto t0 = std::chrono::steady_clock::now();
    if (c.Send(base::Sprintf(R"({"t":"ping","id":%d})", n)) || c.Recv().err) return {};
    out.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
}

// One phone on the LAN and one through the link to the same relay, one after the other.
// ratio_p50 and ratio_cpu: the link's figure over the LAN's. The second argument picks the
// backend: 0 the Python stand-in, 1 the C++ hop.
void BM_LinkPingBesideLAN(benchmark::State& state) {
  const int count = int(state.range(0));
  linkedRelay lr;
  if (base::Error err = lr.start(2, state.range(1) ? standIn::hop : standIn::python)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  auto [lan, lerr] = lr.connect(lr.relay->addr(), 0);
  auto [far, ferr] = lr.connect(lr.phoneAddr, 1);
  if (lerr || ferr) {
    state.SkipWithError((lerr ? lerr : ferr).Text().c_str());
    return;
  }
  if (pings(*lan, 100).empty() || pings(*far, 100).empty())
    return state.SkipWithError("a warm-up ping failed");
  for (auto _ : state) {
    const pid_t pid = lr.relay->pid();
    double c0 = processCPUSeconds(pid);
    auto lanRTT = pings(*lan, count);
    double c1 = processCPUSeconds(pid);
    auto linkRTT = pings(*far, count);
    double c2 = processCPUSeconds(pid);
    if (lanRTT.empty() || linkRTT.empty()) {
      state.SkipWithError("a ping failed");
      return;
    }
    double lanCPU = (c1 - c0) * 1e6 / count, linkCPU = (c2 - c1) * 1e6 / count;
    state.counters["lan_p50_us"] = percentile(lanRTT, 0.5);
    state.counters["link_p50_us"] = percentile(linkRTT, 0.5);
    state.counters["lan_p99_us"] = percentile(lanRTT, 0.99);
    state.counters["link_p99_us"] = percentile(linkRTT, 0.99);
    state.counters["ratio_p50"] = percentile(linkRTT, 0.5) / percentile(lanRTT, 0.5);
    state.counters["lan_relay_cpu_us_per_req"] = lanCPU;
    state.counters["link_relay_cpu_us_per_req"] = linkCPU;
    state.counters["ratio_cpu"] = linkCPU / lanCPU;
    state.counters["relay_cpus"] = allowedCPUs(pid);
  }
}
BENCHMARK(BM_LinkPingBesideLAN)
    ->ArgNames({"pings", "hop"})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Phones each pinging count times at once; their round-trips, the seconds it took and the
// relay's CPU meanwhile, or an empty list when a phone failed.
struct loadFigures {
  std::vector<double> rtt;
  double seconds = 0, cpu = 0;
};
loadFigures pingAll(std::vector<std::unique_ptr<phone::Conn>>& conns, int count, pid_t relay) {
  loadFigures f;
  std::vector<std::vector<double>> rtts(conns.size());
  double cpu0 = processCPUSeconds(relay);
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < conns.size(); i++)
      workers.emplace_back([&, i] { rtts[i] = pings(*conns[i], count); });
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu = processCPUSeconds(relay) - cpu0;
  for (auto& v : rtts) {
    if (v.empty()) return {};
    f.rtt.insert(f.rtt.end(), v.begin(), v.end());
  }
  std::sort(f.rtt.begin(), f.rtt.end());
  return f;
}

// 48 phones at once on the LAN, then 48 through the link, to the same relay: the relay holds
// at most 64 connections, so the LAN's are closed before the link's connect. ratio_cpu is the
// link's CPU per request over the LAN's, ratio_rate the LAN's rate over the link's.
void BM_Link48Phones(benchmark::State& state) {
  const int phones = 48;
  const int count = int(state.range(0));
  linkedRelay lr;
  if (base::Error err = lr.start(phones, state.range(1) ? standIn::hop : standIn::python)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  const pid_t pid = lr.relay->pid();
  int64_t idleKiB = peakRSSKiB(pid);
  // A place is free again once the relay has seen a closed connection go; until then a new
  // one is refused, so each is tried for a while.
  auto connectAll = [&](const std::string& addr, std::vector<std::unique_ptr<phone::Conn>>& out) {
    for (size_t i = 0; i < size_t(phones); i++) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        auto [c, err] = lr.connect(addr, i);
        if (!err) {
          out.push_back(std::move(c));
          break;
        }
        if (std::chrono::steady_clock::now() > until) return err;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pings(*out.back(), 10).empty()) return base::Error::New("a warm-up ping failed");
    }
    return base::Error();
  };
  for (auto _ : state) {
    loadFigures lan, link;
    {
      std::vector<std::unique_ptr<phone::Conn>> conns;
      if (base::Error err = connectAll(lr.relay->addr(), conns))
        return state.SkipWithError(("LAN: " + err.Text()).c_str());
      lan = pingAll(conns, count, pid);
    }
    int64_t lanKiB = peakRSSKiB(pid);
    std::vector<std::unique_ptr<phone::Conn>> conns;
    if (base::Error err = connectAll(lr.phoneAddr, conns))
      return state.SkipWithError(("link: " + err.Text()).c_str());
    link = pingAll(conns, count, pid);
    if (lan.rtt.empty() || link.rtt.empty()) return state.SkipWithError("a phone failed");
    state.SetIterationTime(link.seconds);
    const double n = double(link.rtt.size());
    state.counters["requests_per_s"] = n / link.seconds;
    state.counters["lan_requests_per_s"] = double(lan.rtt.size()) / lan.seconds;
    state.counters["ratio_rate"] = (double(lan.rtt.size()) / lan.seconds) / (n / link.seconds);
    state.counters["p50_us"] = percentile(link.rtt, 0.5);
    state.counters["p99_us"] = percentile(link.rtt, 0.99);
    state.counters["lan_p50_us"] = percentile(lan.rtt, 0.5);
    state.counters["relay_cpu_us_per_req"] = link.cpu * 1e6 / n;
    state.counters["lan_relay_cpu_us_per_req"] = lan.cpu * 1e6 / double(lan.rtt.size());
    state.counters["ratio_cpu"] = (link.cpu / n) / (lan.cpu / double(lan.rtt.size()));
    state.counters["rss_idle_KiB"] = double(idleKiB);
    state.counters["rss_lan_peak_KiB"] = double(lanKiB);
    state.counters["rss_peak_KiB"] = double(peakRSSKiB(pid));
    state.counters["relay_cpus"] = allowedCPUs(pid);
  }
}
BENCHMARK(BM_Link48Phones)
    ->ArgNames({"pings", "hop"})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
