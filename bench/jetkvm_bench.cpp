// jetkvm_bench.cpp: JetKVM pictures end to end: the picture manager as the relay runs it (broker
// with the JetKVM's MQTT side at zero sessions, capture processes kept between pictures, the real
// ffmpeg) against the aiortc sender in another network namespace. Reports the time from watch to the first
// JPEG, the time between pictures, the CPU of the relay side, of the capture processes and of the
// ffmpeg runs, and the relay side's RSS before, at its highest during, and after 20 pictures. The
// reference is the ffmpeg step alone: the same command run again on each keyframe right after the
// relay's own run on it, so that both meet the same load (its time is left out of the others);
// ratio_whole = the whole CPU per JPEG made (relay, capture and ffmpeg) over it. Needs root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "mqtt/broker.h"
#include "relay/kvm/jetkvm.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

using namespace vantoric;

// User plus system time in seconds. With RUSAGE_CHILDREN the kernel counts only children that have
// ended and been waited for, so a capture process still running adds nothing yet.
double cpuOf(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The kernel gives the figure in kB, and stod skips the blanks before the number and stops at the
// unit: "VmRSS: 20480 kB" gives 20.0. Without such a line the result is 0.
double rssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// A helper program started inside a namespace; its output lines read one at a time.
struct helper {
  pid_t pid = -1;
  int in = -1, out = -1;
  helper(const testing::Netns& ns, std::vector<std::string> args) {
    // i leads to the child's stdin and o comes from its stdout. O_CLOEXEC keeps the pipe ends out
    // of programs started later; the copies dup2 makes at 0 and 1 do not carry the flag, so they
    // survive execv.
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return;
    (void)ns.run([&] {
      // Forking inside ns.run is what puts the child in the namespace, since a child inherits it
      // from the thread that forks.
      pid = fork();
      if (pid == 0) {
        dup2(i[0], 0);
        dup2(o[1], 1);
        // A process group of its own lets the destructor's kill(-pid) reach whatever the helper
        // has started as well.
        setpgid(0, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
      }
    });
    close(i[0]);
    // With this copy of the write end left open, line() would not see end of file when the helper
    // ends and would sit out its whole timeout.
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  ~helper() {
    if (pid > 0) kill(-pid, SIGKILL), waitpid(pid, nullptr, 0);
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  // Reads byte by byte so that nothing after the newline is taken from the pipe and lost to the
  // next call. The 60 s limit applies to each byte; on a timeout, end of file or error the text so
  // far is returned, which may be empty.
  std::string line() {
    std::string l;
    char c;
    pollfd p{out, POLLIN, 0};
    while (poll(&p, 1, 60000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }
  // The negation is there because GCC still warns about an ignored write result under a plain cast
  // to void.
  void say(const std::string& l) { (void)!::write(in, (l + "\n").data(), l.size() + 1); }
};

void BM_jetkvmPictures(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root for the network namespaces");
    return;
  }
  auto [relayNs, rerr] = testing::Netns::Make("bjrelay");
  auto [kvmNs, kerr] = testing::Netns::Make("bjkvm");
  if (rerr || kerr ||
      testing::linkPair(*relayNs, "vr0", "10.231.9.1/24", *kvmNs, "vk0", "10.231.9.2/24")) {
    state.SkipWithError("no network namespaces here");
    return;
  }
  std::string src = VANTORIC_SOURCE_DIR;
  helper sender(*kvmNs,
                {"/usr/bin/python3", src + "/tests/support/jetkvm_webrtc.py", "10.231.9.2", "-"});
  std::string port = sender.line();

  base::LogFunc quiet(std::function<void(const std::string&)>([](const std::string&) {}));
  kvmReader k;
  k.logf = quiet;
  k.sleep = [](std::stop_token, base::Duration) { return false; };
  mqttBroker b;
  b.logf = quiet;
  mqttLogin login{"vantoric-0000j1j1", "abcdefghijklmnopqrst"};
  std::unique_ptr<base::Listener> l;
  (void)relayNs->run([&] { l = base::ListenTCP("127.0.0.1:0").value; });
  b.attach(std::shared_ptr<base::Listener>(std::move(l)));
  b.setLogins({{"j1", login}});
  std::jthread server([&](std::stop_token st) { b.serve(st); });
  helper jet(*relayNs, {"/usr/bin/python3", src + "/tests/support/jetkvm_mqtt.py", "127.0.0.1",
                        std::to_string(b.listening()), login.user, login.password, "j1"});
  jet.line();  // ready
  jet.say("sessions 0");
  jet.line();  // sent

  machine m;
  m.id = "j1";
  m.kvm = kvmConfig{"jetkvm", "http://10.231.9.2:" + port, "", "", false, "", true, "dc"};
  k.setHome({m});

  std::mutex mu;
  std::condition_variable cv;
  int pictures = 0;
  double captureCPU = 0;
  jetPics jp;
  jp.kv = &k;
  jp.mqtt = &b;
  jp.logf = quiet;
  jp.every = base::Duration::zero();
  jetChildCaptures inner = jetChildCapture(VANTORIC_BIN, false, quiet);
  jp.captureRest = inner.rest;
  // The capture processes start in the relay's namespace and stay for the captures after; their
  // CPU is what all children used once the loop ended them, less ffmpeg's. ffmpeg's CPU is what
  // was reaped while it ran; then the reference's, the same command on the same keyframe once
  // more.
  double decodeCPU = 0, aloneCPU = 0, aloneAllCPU = 0, aloneOwnCPU = 0;
  int alone = 0, decodes = 0, captures = 0;
  base::Duration aloneTime{};
  jp.decode = [&](std::stop_token st, base::Duration limit, const std::string& program,
                  const std::string& h264) {
    double before = cpuOf(RUSAGE_CHILDREN);
    auto got = ffmpegJPEG(st, limit, program, h264);
    double between = cpuOf(RUSAGE_CHILDREN);
    auto t = base::MonoNow();
    double own = cpuOf(RUSAGE_THREAD);
    bool ok = !ffmpegJPEG(st, limit, program, h264).err;
    std::lock_guard lk(mu);
    aloneOwnCPU += cpuOf(RUSAGE_THREAD) - own;
    aloneTime += base::MonoNow() - t;
    decodeCPU += between - before;
    decodes++;
    aloneAllCPU += cpuOf(RUSAGE_CHILDREN) - between;
    if (ok) aloneCPU += cpuOf(RUSAGE_CHILDREN) - between, alone++;
    return got;
  };
  jp.capture = [&](const jetCtx& ctx, const std::string& id, kvmTarget& t, const std::string& token,
                   const std::function<void()>& iceUp) {
    jetCapture got;
    (void)relayNs->run([&] { got = inner.capture(ctx, id, t, token, iceUp); });
    std::lock_guard lk(mu);
    captures++;
    return got;
  };
  base::Time last{};
  jp.changed = [&] {
    auto p = jp.latest("j1");
    std::lock_guard lk(mu);
    if (p && p->second != last) {
      last = p->second;
      pictures++;
      cv.notify_all();
    }
  };
  jp.setHome({m});
  jp.poke("j1");

  for (auto _ : state) {
    double rssBefore = rssMiB(), rssHigh = rssBefore;
    double cpu0 = cpuOf(RUSAGE_SELF), children0 = cpuOf(RUSAGE_CHILDREN);
    std::jthread loop([&](std::stop_token st) { jp.loop(st); });
    auto t0 = base::MonoNow();
    jp.watch("j1");
    base::Duration first{};
    for (int want = 1; want <= 20; want++) {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return pictures >= want; })) break;
      if (want == 1) first = base::MonoNow() - t0 - aloneTime;
      lk.unlock();
      jp.watch("j1");
      rssHigh = std::max(rssHigh, rssMiB());
    }
    auto total = base::MonoNow() - t0;
    {
      std::lock_guard lk(mu);
      total -= aloneTime;
    }
    loop.request_stop();
    loop.join();  // the kept capture processes end with the loop
    double rssAfter = rssMiB();
    std::lock_guard lk(mu);
    captureCPU = cpuOf(RUSAGE_CHILDREN) - children0 - decodeCPU - aloneAllCPU;
    double relayCPU = cpuOf(RUSAGE_SELF) - cpu0 - aloneOwnCPU;
    if (alone == 0) return state.SkipWithError("ffmpeg never decoded a keyframe");
    // Per JPEG made (decodes): the new pictures seen here (pictures) are fewer, and a capture
    // without a keyframe still costs its CPU.
    int n = std::max(decodes, 1);
    double whole = (relayCPU + captureCPU + decodeCPU) * 1000 / n;
    state.counters["pictures"] = pictures;
    state.counters["captures"] = captures;
    state.counters["decodes"] = decodes;
    state.counters["first_s"] = std::chrono::duration<double>(first).count();
    state.counters["per_picture_s"] =
        std::chrono::duration<double>(total - first).count() / std::max(pictures - 1, 1);
    state.counters["relay_cpu_ms"] = relayCPU * 1000 / n;
    state.counters["capture_cpu_ms"] = captureCPU * 1000 / n;
    state.counters["ffmpeg_cpu_ms"] = decodeCPU * 1000 / n;
    state.counters["whole_cpu_ms"] = whole;
    state.counters["ffmpeg_alone_cpu_ms"] = aloneCPU * 1000 / alone;
    state.counters["ratio_whole"] = whole / (aloneCPU * 1000 / alone);
    state.counters["rss_before_MiB"] = rssBefore;
    state.counters["rss_high_MiB"] = rssHigh;
    state.counters["rss_after_MiB"] = rssAfter;
  }
  server.request_stop();
}
BENCHMARK(BM_jetkvmPictures)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
