// json_bench.cpp: the parser the server uses (bounded) beside nlohmann-json reading the same text,
// in the same iterations. Times are the measuring thread's CPU time; ratio = the reference's time
// over ours (1.0: as fast). The realistic texts, a ping, a state push and a set-home as the relay
// and a phone write them, are accepted by both; there the reference is nlohmann-json parsing the
// text into the same kind of value, without bounds (nlohmann_parse_us). The costliest requests a
// peer can send in one frame (1 MiB), every shape that once cost far more than its size, are
// refused by ours (accepted = 0) but for the long string, which is parsed like the first. For the
// refused ones the reference is nlohmann-json checking the text without building anything
// (nlohmann_accept_us): the cost of reading it once, since building some of them unbounded takes
// seconds.
#include <benchmark/benchmark.h>
#include <time.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "machine/hook.h"
#include "relay/kvm/reader.h"
#include "relay/machines/watch.h"
#include "relay/state.h"
#include "relay/store/home.h"

namespace {

using namespace vantoric;
using base::OJson;
using base::ParseJSON;

double threadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

constexpr size_t frame = 1 << 20;
constexpr int homeSize = 16;

// Distinct keys, so none can be merged as a duplicate. An entry is far shorter than the 32 bytes
// kept free, so the text stays within the frame; the last comma becomes the closing brace.
std::string manyKeys() {
  std::string s = "{";
  for (int i = 0; s.size() < frame - 32; i++) s += "\"k" + std::to_string(i) + "\":0,";
  s.back() = '}';
  return s;
}

// 524,288 levels of nesting, filling the frame exactly.
std::string deep() { return std::string(frame / 2, '[') + std::string(frame / 2, ']'); }

// 524,287 zeros of two bytes each, the largest number of values for the size; the last comma
// becomes the bracket.
std::string flatArray() {
  std::string s = "[";
  while (s.size() < frame - 2) s += "0,";
  s.back() = ']';
  return s;
}

// 349,524 empty objects, each a container of its own for only three bytes of input.
std::string emptyObjects() {
  std::string s = "[";
  while (s.size() < frame - 3) s += "{},";
  s.back() = ']';
  return s;
}

// The 8 bytes taken off are the six before the text and the two after it.
std::string longString() { return "{\"t\":\"" + std::string(frame - 8, 'a') + "\"}"; }

// One integer of 1,048,574 digits, far beyond the range of a double.
std::string longNumber() { return "[1" + std::string(frame - 3, '1') + "]"; }

// The commonest request: a ping.
std::string request() { return R"({"t":"ping","id":4711})"; }

// A home of 16 machines as a phone sends it: SSH host keys pinned, every fourth with a PiKVM
// (a sealed login), one with a JetKVM.
std::string setHome() {
  OJson ms = OJson::array();
  for (int i = 0; i < homeSize; i++) {
    machine m;
    m.id = "m" + std::to_string(i);
    m.name = "Workstation " + std::to_string(i);
    m.host = "192.168.1." + std::to_string(20 + i);
    m.port = 22;
    m.user = "admin";
    m.mac = "3c:7c:3f:1e:a2:" + std::to_string(10 + i);
    m.os = "linux";
    m.hostKeys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOq5wq9ybfX3kTz0m8Lh2v6Qy1Gd4WcHnR7s3ePz" +
                  std::to_string(i)};
    m.phoneKeys = i % 2 == 0;
    if (i % 4 == 0 || i == homeSize - 1) {
      kvmConfig k;
      bool jet = i == homeSize - 1;
      k.kind = jet ? "jetkvm" : "pikvm";
      k.origin = "https://192.168.1." + std::to_string(120 + i);
      k.user = jet ? "" : "admin";
      k.login = std::string(142, 'Q');  // a sealed login's length in base64url
      k.board = jet ? "dc" : "atx";
      m.kvm = k;
    }
    ms.push_back(toJSON(m));
  }
  return base::JSONCompact(
      OJson{{"t", "set-home"}, {"id", 12}, {"place", "Home"}, {"machines", ms}});
}

// The state message for the same home after a round: numbers for every machine, the KVMs'
// states, and two Claude Code sessions on every fourth machine.
std::string statePush() {
  const base::Time at = base::FromUnix(1767225600);
  OJson machines = OJson::array();
  for (int i = 0; i < homeSize; i++) {
    machineState m;
    m.id = "m" + std::to_string(i);
    m.reachable = i != 7;
    m.since = 1767200000 + i;
    m.ssh = i == 7 ? errc::failed : errc::ok;
    if (i == 7) m.error = "dial tcp 192.168.1.27:22: no route to host";
    if (m.reachable) {
      m.cpuPercent = 3.25 + i;
      m.memUsedBytes = int64_t(6) << 30;
      m.memTotalBytes = int64_t(32) << 30;
      m.netRxBytesPerSec = 18234 + i;
      m.netTxBytesPerSec = 4211 + i;
    }
    if (i % 4 == 1) {
      OJson sessions = OJson::array();
      for (int k = 0; k < 2; k++) {
        Session s;
        s.sessionID = "6f1c2d9e-4b7a-4e1f-9a3c-0d5b8e7f21a" + std::to_string(k);
        s.cwd = "/home/admin/src/project" + std::to_string(k);
        s.hookEventName = k == 0 ? "Notification" : "Stop";
        s.state = k == 0 ? "waiting" : "idle";
        if (k == 0) {
          s.notificationType = "permission_prompt";
          s.message = "Claude needs your permission to use Bash";
          s.toolName = "Bash";
          s.toolInput = OJson{{"command", "cmake --build build -j 6 && ctest --test-dir build"},
                              {"description", "Build and run the tests"}};
        } else {
          s.lastAssistantMessage =
              "The tests pass now. I changed the parser so that a truncated frame is refused "
              "with a clear error instead of being read past its end.";
        }
        s.updatedAt = at - std::chrono::minutes(3 * k);
        sessions.push_back(sessionJSON(s));
      }
      m.claude = sessions;
    }
    std::optional<kvmState> kvm;
    if (i % 4 == 0) {
      kvmState k;
      k.kind = "pikvm";
      k.status = errc::ok;
      k.readAt = 1767225598;
      k.atx = kvmATX{true, true, false};
      k.pictureAt = 1767225590;
      k.signal = true;
      kvm = k;
    } else if (i == homeSize - 1) {
      kvmState k;
      k.kind = "jetkvm";
      k.status = errc::ok;
      k.readAt = 1767225597;
      k.dc = kvmDC{true, 12.02, 1.51, 18.15};
      k.mqtt = "connected";
      k.picture = errc::ok;
      kvm = k;
    }
    m.takesPhoneKeys = i % 2 == 0;
    if (m.takesPhoneKeys) {
      m.phoneKeys = errc::ok;
      m.phoneKeysAt = 1767225000;
    }
    machines.push_back(toJSON(m, kvm));
  }
  base::Json rel{{"host", "homeserver"}, {"version", "2026.11.5"}};
  return base::JSONCompact(base::SortKeys(OJson{{"t", "state"},
                                                {"at", base::Unix(at)},
                                                {"round", 1442},
                                                {"home_rev", 9},
                                                {"relay", base::ToOrdered(rel)},
                                                {"machines", machines}}));
}

// build: the reference parses into a value; otherwise it only checks the text.
void parseBeside(benchmark::State& state, const std::string& text, bool build) {
  double mine = 0, ref = 0;
  bool accepted = false, refAccepted = false;
  for (auto _ : state) {
    double t0 = threadCPU();
    {
      auto got = ParseJSON(text);
      accepted = !got.err;
      benchmark::DoNotOptimize(got);
    }
    double t1 = threadCPU();
    if (build) {
      OJson v = OJson::parse(text, nullptr, false);
      refAccepted = !v.is_discarded();
      benchmark::DoNotOptimize(v);
    } else {
      refAccepted = OJson::accept(text);
    }
    double t2 = threadCPU();
    mine += t1 - t0;
    ref += t2 - t1;
  }
  const double n = double(state.iterations());
  state.counters["bytes"] = double(text.size());
  state.counters["accepted"] = accepted;
  state.counters["nlohmann_accepted"] = refAccepted;
  state.counters["ours_us"] = mine / n * 1e6;
  state.counters[build ? "nlohmann_parse_us" : "nlohmann_accept_us"] = ref / n * 1e6;
  state.counters["ratio"] = ref / mine;
}

void BM_ParseRequest(benchmark::State& s) { parseBeside(s, request(), true); }
void BM_ParseStatePush(benchmark::State& s) { parseBeside(s, statePush(), true); }
void BM_ParseSetHome(benchmark::State& s) { parseBeside(s, setHome(), true); }
BENCHMARK(BM_ParseRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseStatePush)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSetHome)->Unit(benchmark::kMicrosecond);

void BM_ParseManyKeys(benchmark::State& s) { parseBeside(s, manyKeys(), false); }
void BM_ParseDeep(benchmark::State& s) { parseBeside(s, deep(), false); }
void BM_ParseFlatArray(benchmark::State& s) { parseBeside(s, flatArray(), false); }
void BM_ParseEmptyObjects(benchmark::State& s) { parseBeside(s, emptyObjects(), false); }
void BM_ParseLongString(benchmark::State& s) { parseBeside(s, longString(), true); }
void BM_ParseLongNumber(benchmark::State& s) { parseBeside(s, longNumber(), false); }
BENCHMARK(BM_ParseManyKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDeep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFlatArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseEmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLongString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLongNumber)->Unit(benchmark::kMillisecond);

}  // namespace
