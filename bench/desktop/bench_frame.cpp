// Decoding cost of the stream reader alone (each frame checked by the engine's arithmetic,
// then decoded), frames back to back in large reads.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "frameBytes.h"

// Feeds `stream` to one reader per pass and counts its frames a second.
static void feedStream(benchmark::State& state, const std::vector<uint8_t>& stream) {
  const std::size_t frames = stream.size() / frameSize;
  FrameReader reader;
  std::vector<meterData> out;
  out.reserve(frames);
  for (auto _ : state) {
    out.clear();
    reader.feed(stream, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(frames), benchmark::Counter::kIsRate);
}

static void FrameReaderFeed(benchmark::State& state) {
  const auto frame = exampleFrame().bytes();
  std::vector<uint8_t> stream;
  for (int i = 0; i < 1000; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
  feedStream(state, stream);
}
BENCHMARK(FrameReaderFeed);

// Frames of a load that varies from frame to frame.
static std::vector<std::array<uint8_t, frameSize>> variedFrames() {
  std::vector<std::array<uint8_t, frameSize>> frames;
  for (int i = 0; i < 1024; ++i) {
    frames.push_back(meterFrame(3768320 + i, 81920 + 7 * i, 5000, -588800 - 613 * i, -102400 + 97 * i).bytes());
  }
  return frames;
}

// The reader over those: the check and the decoders see different values every frame.
static void FrameReaderFeedVaried(benchmark::State& state) {
  std::vector<uint8_t> stream;
  for (const auto& f : variedFrames()) stream.insert(stream.end(), f.begin(), f.end());
  feedStream(state, stream);
}
BENCHMARK(FrameReaderFeedVaried);

// Garbage: random bytes and runs of header bytes, where every 0x80 starts a candidate.
static void FrameReaderGarbage(benchmark::State& state) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> stream(1 << 16);
  for (uint8_t& b : stream) b = static_cast<uint8_t>(byte(rng));
  stream.insert(stream.end(), 1 << 16, 0x80);
  FrameReader reader;
  std::vector<meterData> out;
  for (auto _ : state) {
    reader.feed(stream, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(stream.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(FrameReaderGarbage);

// The check alone, on the same frames.
static void FrameCheckAlone(benchmark::State& state) {
  const auto frames = variedFrames();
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
