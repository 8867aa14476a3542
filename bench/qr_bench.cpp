// The QR encoder beside libqrencode making the same symbol (byte mode, level M, same version)
// in the same process and iterations. ratio = libqrencode's time over ours (1.0: as fast).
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

void BM_TerminalPairingURI(benchmark::State& state) {
  const qr::Code code = qr::Encode(pairingURI).value;
  const qr::Writer discard = [](std::string_view) { return vantoric::base::Error(); };
  for (auto _ : state) benchmark::DoNotOptimize(qr::Terminal(code, discard, true));
}
BENCHMARK(BM_TerminalPairingURI);

}  // namespace
