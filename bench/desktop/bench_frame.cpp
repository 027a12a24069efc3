// Decoding cost of the stream reader alone (each frame checked by the engine's arithmetic,
// then decoded), frames back to back in large reads.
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
  for (auto _ : state) {
    out.clear();
    reader.feed(stream, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000, benchmark::Counter::kIsRate);
}
BENCHMARK(FrameReaderFeed);

// The check alone, on frames of a load that varies from frame to frame.
static void FrameCheckAlone(benchmark::State& state) {
  std::vector<std::array<uint8_t, frameSize>> frames;
  for (int i = 0; i < 1024; ++i) {
    frames.push_back(meterFrame(3768320 + i, 81920 + 7 * i, 5000, -588800 - 613 * i, -102400 + 97 * i).bytes());
  }
  const FrameCheck check;
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(check.check(frames[k++ & 1023].data()));
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(FrameCheckAlone);

static void RoundDecimals(benchmark::State& state) {
  double v = 1167.26171875;
  for (auto _ : state) {
    benchmark::DoNotOptimize(roundDecimals(v, 3));
    v += 0.001953125;
  }
}
BENCHMARK(RoundDecimals);
