// Decoding cost of the stream reader alone, frames back to back in large reads.
#include <benchmark/benchmark.h>

#include <vector>

#include "frameBytes.h"

static void FrameReaderFeed(benchmark::State& state) {
  const auto frame = exampleFrame().bytes();
  std::vector<uint8_t> stream;
  for (int i = 0; i < 1000; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  FrameReader reader;
  std::vector<meterData> out;
  out.reserve(1000);
  int64_t now = 0;
  for (auto _ : state) {
    out.clear();
    reader.feed(stream, ++now, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000, benchmark::Counter::kIsRate);
}
BENCHMARK(FrameReaderFeed);

static void RoundDecimals(benchmark::State& state) {
  double v = 1167.26171875;
  for (auto _ : state) {
    benchmark::DoNotOptimize(roundDecimals(v, 3));
    v += 0.001953125;
  }
}
BENCHMARK(RoundDecimals);
