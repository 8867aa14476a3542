// Parsing the costliest requests a peer can send in one frame (1 MiB): every shape that once
// cost far more than its size, measured through the parser the server uses.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"

namespace {

using vantoric::base::ParseJSON;

constexpr size_t frame = 1 << 20;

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

// The text is built once by the caller, outside the timed loop. The result is not examined, so a
// refusal is timed just as a successful parse is.
void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseJSON(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_ParseManyKeys(benchmark::State& s) { parse(s, manyKeys()); }
void BM_ParseDeep(benchmark::State& s) { parse(s, deep()); }
void BM_ParseFlatArray(benchmark::State& s) { parse(s, flatArray()); }
void BM_ParseEmptyObjects(benchmark::State& s) { parse(s, emptyObjects()); }
void BM_ParseLongString(benchmark::State& s) { parse(s, longString()); }
void BM_ParseLongNumber(benchmark::State& s) { parse(s, longNumber()); }
BENCHMARK(BM_ParseManyKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDeep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseFlatArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseEmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLongString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLongNumber)->Unit(benchmark::kMillisecond);

}  // namespace
