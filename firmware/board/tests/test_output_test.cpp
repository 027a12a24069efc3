// The test output (port A pin 11): one pulse per 0.1 Wh of active energy, import and export,
// carried exactly from the registers; pulse width and gap; no pulse without current (no-load
// creep) and pulses from the starting current.
#include <gtest/gtest.h>

#include <random>

#include "board_config.h"
#include "board_harness.h"
#include "energyRegisters.h"
#include "energy_line.h"
#include "engine_state.h"
#include "host_board.h"
#include "metrology.h"

namespace {

namespace el = energy_line;

constexpr uint64_t kPairsPerSecond = el::kSampleHz;

uint64_t activeUnits() { return ER_state().registers[el::kImport].units + ER_state().registers[el::kExport].units; }

class TestOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_state::restore();
    host_board::reset(nullptr);
    SYSCFG_DL_init();
    ER_start();
  }
  void TearDown() override { engine_state::restore(); }
  // Ticks of the output until it has nothing left to send.
  static void drain() {
    for (int t = 0; t < 2 * kPulseTicks * 70000; ++t) ER_testOutput();
  }
};

TEST_F(TestOutput, ADayOfIntervalsGivesTheRegistersPulses) {
  std::mt19937_64 random(11);
  // Up to 4.75 kW (the front end's full scale) either way, 3,990 to 4,010 pairs an interval.
  std::uniform_int_distribution<int64_t> power(-4750 * 512, 4750 * 512);
  std::uniform_int_distribution<int> pairs(3990, 4010);
  for (int s = 0; s < 86400; ++s) {
    EM_Phase_Results r{};
    r.activePower = power(random);
    ER_addInterval(&r, static_cast<uint16_t>(pairs(random)));
    // One second is 8,000 passes, 2,000 ticks: room for 250 pulses.
    for (int t = 0; t < 2000; ++t) ER_testOutput();
  }
  drain();
  const uint64_t expected = activeUnits() / el::kRegisterUnitsPerPulse;
  EXPECT_GT(expected, 100'000u);
  // The remainders of the two registers are each below one unit: within one pulse.
  EXPECT_LE(host_board::record().testPulses.count, expected);
  EXPECT_GE(host_board::record().testPulses.count + 1, expected);
  EXPECT_EQ(host_board::record().gpioaLevels & BOARD_TEST_OUTPUT_PIN, 0u);
}

TEST_F(TestOutput, EachPulseIsHighAndThenLowForItsTicks) {
  EM_Phase_Results r{};
  r.activePower = -3600 * 512;  // 3.6 kW for 1 s: 1 Wh, ten pulses
  ER_addInterval(&r, 4000);
  int high = 0, rises = 0;
  bool was = false;
  std::vector<int> levels;
  for (int t = 0; t < 200; ++t) {
    ER_testOutput();
    const bool now = (host_board::record().gpioaLevels & BOARD_TEST_OUTPUT_PIN) != 0;
    levels.push_back(now ? 1 : 0);
    if (now && !was) ++rises;
    high += now ? 1 : 0;
    was = now;
  }
  EXPECT_EQ(rises, 10);
  EXPECT_EQ(high, 10 * kPulseTicks);
  // High for kPulseTicks ticks, low for kPulseTicks, while pulses are owed.
  for (int t = 0; t < 10 * 2 * kPulseTicks; ++t) EXPECT_EQ(levels[t], t % (2 * kPulseTicks) < kPulseTicks) << t;
  EXPECT_EQ(host_board::record().testPulses.count, 10u);
}

// The whole firmware for an hour: pulses against its registers, their width and gap in board
// time.
TEST(TestOutputOnTheBoard, PulsesFollowTheRegistersWithWidthAndGap) {
  board_harness::Scenario s;
  s.pairs = 3600 * kPairsPerSecond;
  s.amps = 15.0;
  s.phaseDeg = 0.0;
  board_harness::runFirmware(s);
  const host_board::TestPulses& p = host_board::record().testPulses;
  const uint64_t expected = activeUnits() / el::kRegisterUnitsPerPulse;
  EXPECT_GT(expected, 34000u);  // 3.45 kW for an hour: 3.45 kWh
  EXPECT_LE(p.count, expected);
  EXPECT_GE(p.count + 1, expected);
  const uint64_t ms = host_board::kTicksPerSecond / 1000;
  EXPECT_GE(p.minHigh, 2 * ms - ms / 10);
  EXPECT_GE(p.minLow, 2 * ms - ms / 10);
  std::printf("pulses %llu, registers %llu mWh, shortest high %.3f ms, shortest gap %.3f ms\n",
              static_cast<unsigned long long>(p.count), static_cast<unsigned long long>(activeUnits()),
              static_cast<double>(p.minHigh) / static_cast<double>(ms), static_cast<double>(p.minLow) / static_cast<double>(ms));
}

// No load: 230 V, no current, the converter's noise on both inputs. The no-load test's period
// for class 0.5S, 600e6 / (k m Un Imax) minutes with k = 10,000/kWh, m = 1 element, Un = 230 V
// and Imax = 18.78 A, is 13.9 minutes (833 s): at most one pulse in it; none here.
TEST(TestOutputOnTheBoard, NoPulseWithoutCurrent) {
  board_harness::Scenario s;
  constexpr double kPeriodS = 600e6 / (10'000.0 * 1 * 230.0 * 18.78) * 60.0;
  s.pairs = static_cast<uint64_t>(kPeriodS * kPairsPerSecond) + kPairsPerSecond;
  s.amps = 0.0;
  s.noiseCounts = 1.0;
  board_harness::runFirmware(s);
  EXPECT_EQ(host_board::record().testPulses.count, 0u);
  std::printf("no load for %.0f s: %llu pulses, active registers %llu mWh\n", kPeriodS,
              static_cast<unsigned long long>(host_board::record().testPulses.count),
              static_cast<unsigned long long>(activeUnits()));
}

}  // namespace

namespace {

// The starting current of class 0.5S, 0.001 In with In = Ib = 5 A: 5 mA at PF 1 and 230 V,
// 1.15 W, one pulse per 313 s. The converter's noise (1 count RMS) dithers a current below one
// code. Pulses begin within 1.5 pulse periods and go on at that rate.
TEST(TestOutputOnTheBoard, PulsesBeginAtTheStartingCurrent) {
  constexpr double kPulseS = 0.1 * 3600.0 / (230.0 * 0.005);  // 313 s
  board_harness::Scenario s;
  s.pairs = static_cast<uint64_t>(2.5 * kPulseS) * kPairsPerSecond;
  s.amps = 0.005;
  s.phaseDeg = 0.0;
  s.noiseCounts = 1.0;
  board_harness::runFirmware(s);
  const host_board::TestPulses& p = host_board::record().testPulses;
  ASSERT_EQ(p.count, 2u);
  const double first = static_cast<double>(p.rise[0]) / host_board::kTicksPerSecond;
  const double second = static_cast<double>(p.rise[1]) / host_board::kTicksPerSecond;
  EXPECT_LT(first, 1.5 * kPulseS);
  EXPECT_NEAR(second - first, kPulseS, 0.05 * kPulseS);
  std::printf("5 mA: pulses at %.1f s and %.1f s (one per %.1f s expected)\n", first, second, kPulseS);
}

}  // namespace
