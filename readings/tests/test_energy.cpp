// Energy integration on the meter's own time base: exact sums over frame sequences, and an
// hour of the simulated meter.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "energy.h"
#include "frame.h"

namespace {

meterData reading(double freq, double p, double q) {
  meterData r;
  r.Freq = freq;
  r.Pactive = p;
  r.Preactive = q;
  return r;
}

TEST(EnergyInterval, FromTheFrequencyShownOrThePairLimit) {
  struct Case {
    double freq, seconds;
  };
  const Case cases[] = {
      {50.0, 1.0},
      {60.0, 50.0 / 60.0},
      {48.82, 50.0 / 48.82},   // just above 50 × 4000 / 4097: the 50th cycle ended it
      {48.81, 4097.0 / 4000},  // 50 cycles would take longer than the limit
      {45.0, 4097.0 / 4000},
      {0.0, 4097.0 / 4000},    // too few cycles seen
      {65.0, 50.0 / 65.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(intervalSeconds(c.freq), c.seconds) << c.freq;
}

struct Sequence {
  const char* what;
  std::vector<meterData> frames;
  EnergyTotals expected;  // kWh, kvarh
  double seconds;
};

TEST(EnergyIntegrator, ExactSumsOverFrameSequences) {
  const double h = 3600.0;
  const double capSeconds = 4097.0 / 4000.0;
  const std::vector<Sequence> sequences = {
      {"an hour of 1000 W drawn at 50 Hz", std::vector<meterData>(3600, reading(50.0, -1000.0, 0.0)),
       {1.0, 0, 0, 0}, 3600.0},
      {"an hour at 60 Hz: 4320 frames of 5/6 s", std::vector<meterData>(4320, reading(60.0, -1150.0, -200.0)),
       {1.15, 0, 0.2, 0}, 3600.0},
      {"no mains cycles: each frame the pair limit",
       std::vector<meterData>(10, reading(0.0, -400.0, 300.0)),
       {400.0 * 10 * capSeconds / h / 1000, 0, 0, 300.0 * 10 * capSeconds / h / 1000}, 10 * capSeconds},
      {"a generator exporting, capacitive",
       {reading(50.0, 2000.0, 500.0), reading(50.0, 2000.0, 500.0)},
       {0, 4000.0 / h / 1000, 0, 1000.0 / h / 1000}, 2.0},
      {"import and export apart, never netted",
       {reading(50.0, -3600.0, -1800.0), reading(50.0, 3600.0, 1800.0), reading(50.0, -3600.0, 0.0)},
       {0.002, 0.001, 0.0005, 0.0005}, 3.0},
      {"a negative zero adds nothing", {reading(50.0, -0.0, -0.0)}, {0, 0, 0, 0}, 1.0},
  };
  for (const Sequence& s : sequences) {
    EnergyIntegrator e;
    for (const meterData& f : s.frames) e.add(f);
    const EnergyTotals t = e.totals();
    EXPECT_NEAR(t.importKWh, s.expected.importKWh, 1e-12) << s.what;
    EXPECT_NEAR(t.exportKWh, s.expected.exportKWh, 1e-12) << s.what;
    EXPECT_NEAR(t.laggingKvarh, s.expected.laggingKvarh, 1e-12) << s.what;
    EXPECT_NEAR(t.leadingKvarh, s.expected.leadingKvarh, 1e-12) << s.what;
    EXPECT_NEAR(e.meterSeconds(), s.seconds, 1e-9) << s.what;
    EXPECT_EQ(e.intervals(), s.frames.size()) << s.what;
  }
}

TEST(EnergyIntegrator, EmptyReadingsAddNothingAndRestoreContinues) {
  EnergyIntegrator e;
  e.add(meterData::empty());
  EXPECT_EQ(e.totals(), EnergyTotals{});
  EXPECT_EQ(e.intervals(), 0u);

  e.restore({1.5, 0.25, 2.0, 0.125});
  e.add(reading(50.0, -3600.0, 3600.0));
  const EnergyTotals t = e.totals();
  EXPECT_DOUBLE_EQ(t.importKWh, 1.501);
  EXPECT_DOUBLE_EQ(t.exportKWh, 0.25);
  EXPECT_DOUBLE_EQ(t.laggingKvarh, 2.0);
  EXPECT_DOUBLE_EQ(t.leadingKvarh, 0.126);
  EXPECT_EQ(e.intervals(), 1u);

  e.reset();
  EXPECT_EQ(e.totals(), EnergyTotals{});
}

// The real firmware on the simulated board, an hour faster than real time. 230 V × 5 A at
// PF 1 is 1150 W, so 1.150 kWh imported, whatever the PC's clock did. The meter's power
// calibration reads every power about 0.16 % low (its active-power scale is 0.155 % below the
// product of the voltage and current scales; see the README's accuracy section), which the
// bound allows for; the time base itself must be exact: 3600 frames at 50.00 Hz are 3600 s.
TEST(EnergyIntegrator, AnHourOfTheSimulatedMeter) {
  const std::string command = std::string(AC_SIM) +
                              " --fast --stdout --start --frames 3600 --vrms 230 --irms 5 --phase 0 </dev/null";
  FILE* sim = popen(command.c_str(), "r");
  ASSERT_NE(sim, nullptr);
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, sim)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  ASSERT_EQ(pclose(sim), 0);

  FrameReader frames;
  std::vector<meterData> readings;
  frames.feed(bytes, readings);
  ASSERT_EQ(readings.size(), 3600u);

  EnergyIntegrator e;
  for (const meterData& r : readings) e.add(r);
  EXPECT_DOUBLE_EQ(e.meterSeconds(), 3600.0);
  const double calibrationOffset = 0.0016;
  EXPECT_NEAR(e.totals().importKWh, 1.150 * (1 - calibrationOffset), 1.150 * 0.001);
  EXPECT_EQ(e.totals().exportKWh, 0.0);
}

}  // namespace
