// Nanoseconds per sample pair through ADC0_IRQHandler and per interval computation, on the
// host, with a 230 V / 5 A / 50 Hz waveform (current lagging 30 degrees) in 12-bit codes.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "host_board.h"
#include "metrology.h"
#include "telemetry.h"
#include "user_config.h"

// The frame writer is not part of what is measured.
void EM_sendResultFrame(const EM_Phase_Results* result) { benchmark::DoNotOptimize(result); }

namespace {

constexpr int kPairs = 4000;  // one second: 50 whole mains cycles

struct Codes {
  uint16_t current, voltage;
};

// One second of pairs, at the amplitudes the calibration maps to 230 V and 5 A.
std::array<Codes, kPairs> makeWaveform() {
  std::array<Codes, kPairs> w{};
  const double voltsPerCount = EM_CAL_VOLTAGE_SF / 67108864.0;
  const double ampsPerCount = EM_CAL_CURRENT_SF / 67108864.0;
  const double vPeak = 230.0 * std::numbers::sqrt2 / voltsPerCount;
  const double iPeak = 5.0 * std::numbers::sqrt2 / ampsPerCount;
  for (int n = 0; n < kPairs; ++n) {
    const double phase = 2.0 * std::numbers::pi * 50.0 * n / 4000.0 + 0.3;
    w[n].voltage = static_cast<uint16_t>(2048 + std::lround(vPeak * std::sin(phase)));
    w[n].current = static_cast<uint16_t>(2048 + std::lround(iPeak * std::sin(phase - std::numbers::pi / 6.0)));
  }
  return w;
}

const std::array<Codes, kPairs> kWaveform = makeWaveform();

void configureOnce() {
  static bool done = false;
  if (!done) {
    EM_configureEnergyMeasurement(&gEmSWConfig, &gEmSWResult);
    V_dc_estimate = 1677712;
    done = true;
  }
}

// Feeds pairs; after each hand-off the foreground pass runs as on the board (once per 4000
// pairs, so it adds well under 1 % to the figure).
void feed(int n) {
  const Codes& c = kWaveform[static_cast<size_t>(n)];
  host_board::adcLoadPair(c.current, c.voltage, 10);
  ADC0_IRQHandler();
  if (phaseDataReady & 1u) {
    EM_processForegroundData(0);
    phaseDataReady = static_cast<uint8_t>(phaseDataReady & ~1u);
  }
}

void BM_SamplePair(benchmark::State& state) {
  configureOnce();
  int n = 0;
  for (auto _ : state) {
    feed(n);
    n = n + 1 == kPairs ? 0 : n + 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ns per pair: ADC0_IRQHandler incl. host ADC reads");
}
BENCHMARK(BM_SamplePair);

void BM_IntervalComputation(benchmark::State& state) {
  configureOnce();
  // Settle, then keep a finished record of a steady interval to compute again and again.
  for (int k = 0; k < 3 * kPairs; ++k) feed(k % kPairs);
  EM_Metrology finished{};
  for (int k = 0;; ++k) {
    const Codes& c = kWaveform[static_cast<size_t>(k % kPairs)];
    host_board::adcLoadPair(c.current, c.voltage, 10);
    ADC0_IRQHandler();
    if (phaseDataReady & 1u) {
      finished = *gEmSWResult.phaseMetrologyPong[0];
      break;
    }
  }
  // A changed sample count and period each time: the divisions of steps 1 and 2 run too.
  finished.prevSampleCount = 0;
  finished.prevMainPeriod = 0;
  EM_Metrology* const pong = gEmSWResult.phaseMetrologyPong[0];
  for (auto _ : state) {
    *pong = finished;
    EM_processForegroundData(0);
    benchmark::DoNotOptimize(emPhaseResult[0]);
  }
  phaseDataReady = 0;
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("EM_processForegroundData, worst case (reciprocal and frequency recomputed)");
}
BENCHMARK(BM_IntervalComputation);

}  // namespace
