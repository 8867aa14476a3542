// qr_bench.cpp: the QR encoder beside libqrencode making the same symbol (byte mode, level M, same
// version) in the same process and iterations, and the terminal drawing beside the same drawing
// made from libqrencode's symbol. ratio = the reference's time over ours (1.0: as fast).
#include <benchmark/benchmark.h>
#include <qrencode.h>
#include <time.h>

#include <string>

#include "qr/qr.h"

namespace {

using namespace vantoric;

double threadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// About the size of a pairing URI with three addresses: version 9.
const std::string pairingURI =
    "vantoric-relay:?v=1&k=BOr9y2hF0QzR7mLx3aKcV1pS8uWn4tYe6jGdXbZq5iMf2oHlAvEk9gNsCw7PyJr0"
    "TUDIxQ1mZ3Fb8hLeRaWc4s&a=192.168.1.20:7420,10.0.0.7:7420,100.101.102.103:7420"
    "&s=K7QPM2XD9F";

void encodeBeside(benchmark::State& state, const std::string& text) {
  double mine = 0, ref = 0;
  int version = 0;
  for (auto _ : state) {
    double t0 = threadCPU();
    auto code = qr::Encode(text);
    double t1 = threadCPU();
    if (code.err) return state.SkipWithError(code.err.Text().c_str());
    version = code.value.Version();
    QRcode* q =
        QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                          version, QR_ECLEVEL_M);
    double t2 = threadCPU();
    if (q == nullptr || q->version != version) return state.SkipWithError("libqrencode failed");
    QRcode_free(q);
    mine += t1 - t0;
    ref += t2 - t1;
  }
  const double n = double(state.iterations());
  state.counters["version"] = version;
  state.counters["ours_us"] = mine / n * 1e6;
  state.counters["libqrencode_us"] = ref / n * 1e6;
  state.counters["ratio"] = ref / mine;
}

void BM_EncodePairingURI(benchmark::State& state) { encodeBeside(state, pairingURI); }
BENCHMARK(BM_EncodePairingURI)->Unit(benchmark::kMicrosecond);

// The worst case: version 40, all eight masks scored.
void BM_EncodeLargest(benchmark::State& state) { encodeBeside(state, std::string(2331, 'q')); }
BENCHMARK(BM_EncodeLargest)->Unit(benchmark::kMicrosecond);

// The same drawing made from libqrencode's symbol of the same text (its module bytes, the low
// bit dark) in a plain loop, a string per line, in the same iterations. ratio = its time over
// ours.
std::string drawReference(const QRcode& q) {
  auto dark = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < q.width && y < q.width && (q.data[y * q.width + x] & 1) != 0;
  };
  std::string out;
  for (int y = -4; y < q.width + 4; y += 2) {
    std::string line = "\x1b[30;107m";
    for (int x = -4; x < q.width + 4; x++) {
      bool top = dark(x, y), bottom = dark(x, y + 1);
      line += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += line + "\x1b[0m\n";
  }
  return out;
}

void BM_TerminalPairingURI(benchmark::State& state) {
  const qr::Code code = qr::Encode(pairingURI).value;
  QRcode* q =
      QRcode_encodeData(int(pairingURI.size()),
                        reinterpret_cast<const unsigned char*>(pairingURI.data()), code.Version(),
                        QR_ECLEVEL_M);
  if (q == nullptr) return state.SkipWithError("libqrencode failed");
  const qr::Writer discard = [](std::string_view) { return vantoric::base::Error(); };
  double mine = 0, ref = 0;
  for (auto _ : state) {
    double t0 = threadCPU();
    benchmark::DoNotOptimize(qr::Terminal(code, discard, true));
    double t1 = threadCPU();
    std::string r = drawReference(*q);
    benchmark::DoNotOptimize(r);
    double t2 = threadCPU();
    mine += t1 - t0;
    ref += t2 - t1;
  }
  QRcode_free(q);
  const double n = double(state.iterations());
  state.counters["ours_us"] = mine / n * 1e6;
  state.counters["plain_loop_us"] = ref / n * 1e6;
  state.counters["ratio"] = ref / mine;
}
BENCHMARK(BM_TerminalPairingURI)->Unit(benchmark::kMicrosecond);

}  // namespace
