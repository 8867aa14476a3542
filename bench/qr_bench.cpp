#include <benchmark/benchmark.h>

#include <string>

#include "qr/qr.h"

namespace {

using namespace vantoric;

// About the size of a pairing URI with three addresses.
const std::string pairingURI =
    "vantoric-relay:?v=1&k=BOr9y2hF0QzR7mLx3aKcV1pS8uWn4tYe6jGdXbZq5iMf2oHlAvEk9gNsCw7PyJr0"
    "TUDIxQ1mZ3Fb8hLeRaWc4s&a=192.168.1.20:7420,10.0.0.7:7420,100.101.102.103:7420"
    "&s=K7QPM2XD9F";

void BM_EncodePairingURI(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qr::Encode(pairingURI));
}
BENCHMARK(BM_EncodePairingURI);

// The worst case: version 40, all eight masks scored.
void BM_EncodeLargest(benchmark::State& state) {
  const std::string text(2331, 'q');
  for (auto _ : state) benchmark::DoNotOptimize(qr::Encode(text));
}
BENCHMARK(BM_EncodeLargest);

void BM_TerminalPairingURI(benchmark::State& state) {
  const qr::Code code = qr::Encode(pairingURI).value;
  const qr::Writer discard = [](std::string_view) { return vantoric::base::Error(); };
  for (auto _ : state) benchmark::DoNotOptimize(qr::Terminal(code, discard, true));
}
BENCHMARK(BM_TerminalPairingURI);

}  // namespace
