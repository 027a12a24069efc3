// Whole waveforms through the interrupt handler and the interval computation, 4000 pairs
// per second: interval lengths, the period average, the 90-degree shift, and the readings in
// engineering units through the calibration.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "driverlib.h"
#include "em_interval.h"
#include "em_losses.h"
#include "engine_fixture.h"

namespace {

constexpr double kPairsPerSecond = 4000.0;

// A sine pair on the 12-bit converter: codes around mid-scale, the current lagging.
struct Waveform {
  double frequency;         // Hz
  double voltageCounts;     // peak, ADC counts
  double currentCounts;     // peak, ADC counts
  double currentLagDegrees;
  double startPhase = 0.3;  // radians, so that no sample falls on a crossing by design
};

uint16_t code(double counts) { return static_cast<uint16_t>(2048 + std::lround(counts)); }

struct IntervalSeen {
  EM_Metrology record;      // the handed-over record as the foreground found it
  EM_Phase_Results result;  // what the foreground made of it
};

// What reaches the voltage input instead of the waveform's code at pair n (a loss of
// voltage, a spike); nullptr: the waveform alone.
using Disturbance = uint16_t (*)(long n, uint16_t voltageCode);

// Runs the waveform through the engine as the firmware does: one interrupt per pair, and
// after each hand-off the foreground pass and the clear of bit 0.
// periodRange: the least and the greatest running mains period of the accumulating record
// from pair 8000 on (the period has settled by then).
struct PeriodRange {
  uint32_t least = UINT32_MAX;
  uint32_t greatest = 0;
};
// lostAt, lost: from pair lostAt on, `lost` pairs never reach the handler (the CPU stalled)
// and the ADC reports the overflow before the next one.
std::vector<IntervalSeen> run(const Waveform& w, int intervals, Disturbance disturb = nullptr,
                              PeriodRange* periodRange = nullptr, long lostAt = -1, long lost = 0) {
  std::vector<IntervalSeen> seen;
  const double omega = 2.0 * std::numbers::pi * w.frequency / kPairsPerSecond;
  const double lag = w.currentLagDegrees * std::numbers::pi / 180.0;
  for (long n = 0; static_cast<int>(seen.size()) < intervals && n < 10L * 4097 * intervals; ++n) {
    if (n == lostAt) {
      n += lost;
      host_board::adcLoadPair(0, 0, DL_ADC12_IIDX_OVERFLOW);
      ADC0_IRQHandler();
    }
    const double phase = omega * static_cast<double>(n) + w.startPhase;
    uint16_t voltage = code(w.voltageCounts * std::sin(phase));
    if (disturb != nullptr) voltage = disturb(n, voltage);
    host_board::adcLoadPair(code(w.currentCounts * std::sin(phase - lag)), voltage);
    ADC0_IRQHandler();
    if (periodRange != nullptr && n >= 8000) {
      periodRange->least = std::min(periodRange->least, gEmSWResult.phaseMetrologyPing[0]->mainPeriod);
      periodRange->greatest = std::max(periodRange->greatest, gEmSWResult.phaseMetrologyPing[0]->mainPeriod);
    }
    if (phaseDataReady & 1u) {
      IntervalSeen s{};
      s.record = *gEmSWResult.phaseMetrologyPong[0];
      EM_processForegroundData(0);
      s.result = emPhaseResult[0];
      phaseDataReady = static_cast<uint8_t>(phaseDataReady & ~1u);
      seen.push_back(s);
    }
  }
  return seen;
}

class Signal : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(EM_configureEnergyMeasurement(&gEmSWConfig, &gEmSWResult), EM_message_code_no_error);
  }
};

TEST_F(Signal, Clean50HzGives4000PairIntervals) {
  const auto seen = run({50.0, 1800.0, 600.0, 0.0}, 6);
  ASSERT_EQ(seen.size(), 6u);
  for (size_t k = 1; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].record.sampleCount, 4000) << "interval " << k;
    EXPECT_EQ(seen[k].record.cycleCount, 50) << "interval " << k;
  }
  for (size_t k = 2; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].record.mainPeriod, 20479u) << "interval " << k;
    EXPECT_EQ(seen[k].result.frequency, 5000) << "interval " << k;  // 102400000 / 20479
  }
}

TEST_F(Signal, At49_3HzThePeriodSettlesAt20770) {
  const auto seen = run({49.3, 1800.0, 600.0, 0.0}, 6);
  ASSERT_EQ(seen.size(), 6u);
  for (size_t k = 2; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].record.mainPeriod, 20770u) << "interval " << k;
    EXPECT_EQ(seen[k].record.cycleCount, 50);
    EXPECT_NEAR(seen[k].record.sampleCount, 4057, 1) << "interval " << k;
    EXPECT_EQ(seen[k].result.frequency, 4930);
  }
}

// Away from 50 Hz both records must end up shifting with the coefficient of the measured
// frequency, not only the one the foreground happened to refresh last.
TEST_F(Signal, BothRecordsUseTheCoefficientOfASteadyFrequency) {
  const auto seen = run({49.1, 1800.0, 600.0, 36.87}, 10);
  ASSERT_EQ(seen.size(), 10u);
  const _iq30 g49_10 = EM_reactPowTableEntry(&G_CONSTANT, 205);  // (4910 - 4500) >> 1
  for (size_t k = 4; k < seen.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "interval " << k);
    EXPECT_EQ(seen[k].result.frequency, 4910);
    EXPECT_EQ(seen[k].record.reactPowGConst, g49_10);
    const double ratio = static_cast<double>(seen[k].record.reactPowDotProd) /
                         static_cast<double>(seen[k].record.actPowDotProd);
    EXPECT_NEAR(ratio / std::tan(36.87 * std::numbers::pi / 180.0), 1.0, 0.005);
  }
}

// Every interval with a frequency reads the mains' 50.00 Hz, and the running period never
// left 80 samples (20480 in 1/256 sample; a clean 50 Hz settles at 20479).
void expectFiftyHertz(const std::vector<IntervalSeen>& seen, const PeriodRange& range) {
  for (size_t k = 2; k < seen.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "interval " << k);
    if (seen[k].record.cycleCount >= EM_MIN_CYCLES_FOR_FREQUENCY) {
      EXPECT_EQ(seen[k].result.frequency, 5000);
    }
  }
  EXPECT_GE(range.least, 20478u);
  EXPECT_LE(range.greatest, 20481u);
}

// 75 ms without voltage (300 pairs at mid-scale) in the third interval: longer than the
// 64 ms a 16-bit count of 1/256 sample holds. The first crossing after it ends no cycle.
TEST_F(Signal, SeventyFiveMillisecondsWithoutVoltageGiveNoFalseFrequency) {
  PeriodRange range;
  const auto seen = run({50.0, 1800.0, 600.0, 0.0}, 6, [](long n, uint16_t v) -> uint16_t {
    return n >= 10013 && n < 10313 ? 2048 : v;
  }, &range);
  ASSERT_EQ(seen.size(), 6u);
  expectFiftyHertz(seen, range);
}

// One pair whose voltage jumps by more than full scale (a spike to the bottom of the range at
// a positive peak) is no crossing, and its time still counts: the cycle keeps its length.
TEST_F(Signal, ASpikeCostsNoTime) {
  PeriodRange range;
  const auto seen = run({50.0, 1800.0, 600.0, 0.0}, 6, [](long n, uint16_t v) -> uint16_t {
    return n == 10000 + 16 ? 0 : v;  // pair 10016 lies near a positive peak
  }, &range);
  ASSERT_EQ(seen.size(), 6u);
  expectFiftyHertz(seen, range);
}

// 15 pairs lost to a stall in the third interval: that interval is counted and not sent,
// the cycle the gap falls into ends no cycle, and every other interval is sent as usual.
TEST_F(Signal, AnIntervalWithLostPairsIsCountedNotSent) {
  datasendflag = 1;
  PeriodRange range;
  const auto seen = run({50.0, 1800.0, 600.0, 0.0}, 6, nullptr, &range, 10030, 15);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(emLossCounts.adcOverruns, 1);
  EXPECT_EQ(emLossCounts.shortIntervals, 1);
  EXPECT_EQ(emLossCounts.handOffSkipped, 0);
  ASSERT_EQ(sentFrames().results.size(), 5u);
  EXPECT_EQ(seen[2].record.lostPairs, 1);
  EXPECT_EQ(sentFrames().results[2].VRMS, seen[3].result.VRMS);  // the third sent is the fourth seen
  EXPECT_EQ(seen[2].record.cycleCount, 50);
  EXPECT_EQ(seen[2].record.sampleCount, 4000 + 80 - 15);  // one cycle more, less the lost pairs
  expectFiftyHertz(seen, range);
}

TEST_F(Signal, ThirtyDegreeLagGivesTan30BetweenTheProducts) {
  const auto seen = run({50.0, 1800.0, 600.0, 30.0}, 5);
  ASSERT_EQ(seen.size(), 5u);
  for (size_t k = 1; k < seen.size(); ++k) {
    const EM_Metrology& r = seen[k].record;
    ASSERT_GT(r.actPowDotProd, 0);
    ASSERT_GT(r.reactPowDotProd, 0);  // lagging current: positive reactive product
    const double ratio = static_cast<double>(r.reactPowDotProd) / static_cast<double>(r.actPowDotProd);
    EXPECT_NEAR(ratio / std::tan(std::numbers::pi / 6.0), 1.0, 0.005) << "interval " << k;
  }
}

TEST_F(Signal, EndToEndReadingsInEngineeringUnits) {
  // Start values of the DC filters as the firmware sets them.
  V_dc_estimate = 1677712;
  I_dc_estimate = 0;
  datasendflag = 1;

  // Front end: sample units per ADC count are 4096 and the results count 1/16384 V, A, so
  // one count is voltageSF / 2^26 volts (currentSF / 2^26 amperes).
  const double voltsPerCount = g_emPhaseCalibration[0].voltageSF / 67108864.0;
  const double ampsPerCount = g_emPhaseCalibration[0].currentSF / 67108864.0;
  const double vrms = 230.0, irms = 5.0;
  const Waveform w{50.0, vrms * std::numbers::sqrt2 / voltsPerCount, irms * std::numbers::sqrt2 / ampsPerCount,
                   30.0};
  ASSERT_LT(w.voltageCounts, 2047.0);
  const auto seen = run(w, 6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(sentFrames().results.size(), 6u);

  const double p = vrms * irms * std::cos(std::numbers::pi / 6.0);  // 995.9 W
  const double q = vrms * irms * std::sin(std::numbers::pi / 6.0);  // 575 var
  for (size_t k = 2; k < seen.size(); ++k) {
    const EM_Phase_Results& r = seen[k].result;
    SCOPED_TRACE(testing::Message() << "interval " << k);
    EXPECT_NEAR(r.VRMS / 16384.0, vrms, vrms * 0.001);
    EXPECT_NEAR(r.IRMS / 16384.0, irms, irms * 0.001);
    EXPECT_EQ(r.frequency, 5000);
    EXPECT_LT(r.activePower, 0);  // sign opposite to the positive v x i products
    EXPECT_LT(r.reactivePower, 0);
    EXPECT_NEAR(std::abs(r.activePower / 512.0), p, p * 0.003);
    EXPECT_NEAR(std::abs(r.reactivePower / 512.0), q, q * 0.005);
    EXPECT_NEAR(r.apparentPower / 512.0, vrms * irms, vrms * irms * 0.005);
    EXPECT_NEAR(r.powerFactor / 10000.0, std::cos(std::numbers::pi / 6.0), 0.001);
    EXPECT_EQ(sentFrames().results[k].VRMS, r.VRMS);
    EXPECT_EQ(sentFrames().results[k].powerFactor, r.powerFactor);
  }
}

}  // namespace
