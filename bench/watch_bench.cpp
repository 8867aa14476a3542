// watch_bench.cpp: one watcher round over 64 machines on kept connections (the same loopback sshd
// under 64 ids), beside OpenSSH's own client running the same commands over ControlMaster
// connections, 8 at a time, in the same iterations. The references are the CPU of the ssh processes
// each command starts and, second, that of the 64 masters that hold the connections (what the
// watcher's own kept connections cost it). Needs root (a test user and sshd); skipped otherwise.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "proc_figures.h"
#include "relay/store/store.h"
#include "relay/machines/watch.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

using namespace vantoric;
namespace fs = std::filesystem;

// Shared by both benchmarks, so that their per-round figures cover the same number of machines.
constexpr int machines = 64;

// CPU time of the ended children this process has reaped.
double childrenCPU() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// This process's CPU time, all its threads.
double selfCPU() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Resident memory now, not the peak. The kernel gives it in kB and stod stops at the unit, so
// "VmRSS: 20480 kB" yields 20; 0 when the line is missing.
double rssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The loopback server, its user and the relay's key, made once for both benchmarks.
struct rig {
  // Declared first and so destroyed last, after the user and the server whose files lie under it.
  testing::TempDir root;
  std::unique_ptr<testing::TestUser> user;
  testing::Sshd sshd;
  relayKeys keys;
  std::string err;

  rig() {
    if (geteuid() != 0) {
      err = "needs root";
      return;
    }
    // The test user's home and the bin directory are below root, so users other than root must be
    // able to enter it.
    chmod(root.path().c_str(), 0755);
    // The remainder keeps the name to 12 characters at most: pid 1234567 gives vtbench34567.
    user = std::make_unique<testing::TestUser>("vtbench" + std::to_string(getpid() % 100000),
                                               root.file("home"));
    relayStore st(root.file("relay"), 0);
    auto [k, kerr] = st.prepare();
    if (kerr) {
      err = kerr.Text();
      return;
    }
    keys = k;
    user->authorize({keys.sshLine});
    fs::create_directories(root.file("bin"));
    // Links the program expected beside the benchmark's own executable, so that sessions find it
    // through the PATH set below.
    fs::create_symlink(fs::read_symlink("/proc/self/exe").parent_path() / "vantoric",
                       root.file("bin/vantoric"));
    if (std::string e = testing::makeHostKeys(root.file("keys"), {"ed25519"}); !e.empty()) {
      err = e;
      return;
    }
    err = sshd.start(root.file("sshd"), root.file("keys"), *user,
                     {"SetEnv PATH=" + root.file("bin") + ":/usr/bin:/bin", "MaxSessions 64"});
  }
  // Built on the first call and kept until exit, a failed setup included, so setup is never tried
  // twice.
  static rig& get() {
    static rig r;
    return r;
  }
};

// OpenSSH's client with a ControlMaster per machine. The masters go to the background, so
// they are found through `ssh -O check` and read through /proc, not reaped.
struct controlMasters {
  rig& r;
  std::string known;
  std::vector<pid_t> pids;
  std::string err;

  explicit controlMasters(rig& rg) : r(rg), known(rg.root.file("known_hosts")) {
    {
      std::ofstream f(known);
      for (auto& k : r.sshd.hostKeys()) f << "[127.0.0.1]:" << r.sshd.port() << " " << k << "\n";
    }
    for (int i = 0; i < machines; i++) {
      auto argv = base(i);
      argv.insert(argv.end(), {"-M", "-f", "-N", "-o", "ControlPersist=yes", "127.0.0.1"});
      if (testing::runProgram(argv).code != 0) {
        err = "ControlMaster did not start";
        return;
      }
      argv = base(i);
      argv.insert(argv.end(), {"-O", "check", "127.0.0.1"});
      std::string said = testing::runProgram(argv).err;
      size_t at = said.find("pid=");
      if (at == std::string::npos) {
        err = "no master pid: " + said;
        return;
      }
      pids.push_back(pid_t(std::atoi(said.c_str() + at + 4)));
    }
  }
  ~controlMasters() {
    for (int i = 0; i < machines; i++) {
      auto argv = base(i);
      argv.insert(argv.end(), {"-O", "exit", "127.0.0.1"});
      testing::runProgram(argv);
    }
  }
  controlMasters(const controlMasters&) = delete;
  controlMasters& operator=(const controlMasters&) = delete;

  std::vector<std::string> base(int i) const {
    return {"ssh",
            "-F",
            "/dev/null",
            "-i",
            r.root.file("relay/ssh_ed25519"),
            "-o",
            "UserKnownHostsFile=" + known,
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "BatchMode=yes",
            "-S",
            r.root.file("cm-" + std::to_string(i)),
            "-p",
            std::to_string(r.sshd.port()),
            "-l",
            r.user->name()};
  }
  double mastersCPU() const {
    double sum = 0;
    for (pid_t p : pids) sum += std::max(0.0, bench::processCPUSeconds(p));
    return sum;
  }
  // The watcher's two commands on every machine, 8 machines at a time.
  void round() {
    std::atomic<int> next{0};
    std::vector<std::thread> ws;
    for (int k = 0; k < 8; k++) {
      ws.emplace_back([&] {
        for (int i; (i = next++) < machines;) {
          for (const char* cmd :
               {"cat /proc/stat /proc/meminfo /proc/net/dev", "vantoric claude --json"}) {
            auto argv = base(i);
            argv.insert(argv.end(), {"127.0.0.1", cmd});
            testing::runProgram(argv);
          }
        }
      });
    }
    for (auto& t : ws) t.join();
  }
};

// ratio = the ssh clients' CPU per round over the watcher's; ratio_masters the masters' over
// the watcher's.
void BM_WatchRound64(benchmark::State& state) {
  rig& r = rig::get();
  if (!r.err.empty()) {
    state.SkipWithError(r.err.c_str());
    return;
  }
  watcher w;
  w.signer = r.keys.signer;
  w.logf = base::LogFunc([](const std::string&) {});
  w.now = [] { return std::chrono::system_clock::now(); };
  w.sleep = [](std::stop_token s, base::Duration d) { return base::SleepCtx(s, d); };
  w.dial = dialSocket;
  w.localAddrs = [] { return base::Result<std::vector<std::string>>{}; };
  w.localHostKeys = [] { return std::vector<std::string>{}; };
  std::vector<machine> ms;
  for (int i = 0; i < machines; i++) {
    machine m;
    m.id = "m" + std::to_string(i);
    m.host = "127.0.0.1";
    m.port = r.sshd.port();
    m.user = r.user->name();
    m.os = "linux";
    m.hostKeys = r.sshd.hostKeys();
    ms.push_back(m);
  }
  w.setHome(ms);
  w.round({});  // connects and takes the first pair of samples
  int ok = 0;
  for (auto& m : w.snapshot().machines) ok += m.ssh == errc::ok;
  if (ok != machines) {
    state.SkipWithError("not every machine signed in");
    return;
  }
  controlMasters cm(r);
  if (!cm.err.empty()) return state.SkipWithError(cm.err.c_str());
  cm.round();
  double mine = 0, clients = 0, masters = 0, mineWall = 0, theirWall = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = selfCPU();
    w.round({});
    double c1 = selfCPU();
    auto t1 = std::chrono::steady_clock::now();
    double k0 = childrenCPU(), m0 = cm.mastersCPU();
    cm.round();
    double k1 = childrenCPU(), m1 = cm.mastersCPU();
    auto t2 = std::chrono::steady_clock::now();
    mine += c1 - c0;
    clients += k1 - k0;
    masters += m1 - m0;
    mineWall += std::chrono::duration<double>(t1 - t0).count();
    theirWall += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = double(state.iterations());
  state.counters["relay_cpu_ms_per_round"] = mine * 1000 / n;
  state.counters["relay_cpu_ms_per_machine"] = mine * 1000 / n / machines;
  state.counters["round_ms"] = mineWall * 1000 / n;
  state.counters["clients_cpu_ms_per_round"] = clients * 1000 / n;
  state.counters["masters_cpu_ms_per_round"] = masters * 1000 / n;
  state.counters["openssh_round_ms"] = theirWall * 1000 / n;
  state.counters["ratio"] = clients / mine;
  state.counters["ratio_masters"] = masters / mine;
  state.counters["relay_rss_MiB"] = rssMiB();
}
BENCHMARK(BM_WatchRound64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
