// The bench must not flatter the meter: its exact values are checked against the waveform
// it generates (numerical integration, a discrete Fourier analysis), its codes against its
// exact values, and its error arithmetic against known readings. With the simulator built,
// a few loads also run end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <complex>
#include <map>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "bench.h"
#include "signal_model.h"
#include "sim_runner.h"

using namespace accuracy;

namespace {

constexpr double kPi = std::numbers::pi;

// Means over exactly one period of the load, by the rectangle rule with `steps` points:
// exact for the trigonometric polynomials of order below steps / 2 that these products are.
struct Numeric {
  double vrms, irms, p, q1;
};

Numeric integrate(const Load& load, int steps = 4096) {
  const double period = 1.0 / load.frequency;
  double v2 = 0, i2 = 0, vi = 0, vqi = 0;
  for (int k = 0; k < steps; ++k) {
    const double t = period * (k + 0.37) / steps;
    const double v = voltageAt(load, t), i = currentAt(load, t);
    v2 += v * v;
    i2 += i * i;
    vi += v * i;
    // The voltage a quarter period earlier: for the fundamental alone, the product with the
    // current is the reactive power.
    vqi += voltageAt(load, t - period / 4) * i;
  }
  return {std::sqrt(v2 / steps), std::sqrt(i2 / steps), vi / steps, vqi / steps};
}

// Per-order reactive power from a discrete Fourier analysis of the generated waveform:
// sum over orders of Vh Ih sin(angle of V_h - angle of I_h).
double fourierReactive(const Load& load, int steps = 1024) {
  const double period = 1.0 / load.frequency;
  double q = 0.0;
  for (int h = 1; h <= 10; ++h) {
    std::complex<double> vh, ih;
    for (int k = 0; k < steps; ++k) {
      const double t = period * k / steps;
      const std::complex<double> e = std::polar(1.0, -2.0 * kPi * h * k / steps);
      vh += voltageAt(load, t) * e;
      ih += currentAt(load, t) * e;
    }
    // Scaled to RMS phasors: |X_h| = 2 |sum| / steps / sqrt2.
    vh *= std::numbers::sqrt2 / steps;
    ih *= std::numbers::sqrt2 / steps;
    q += std::imag(vh * std::conj(ih));
  }
  return q;
}

Load loadWith(double v, double i, double lagDeg, double f, bool harmonics) {
  Load l;
  l.voltage = v;
  l.current = i;
  l.lagRad = lagDeg * kPi / 180.0;
  l.frequency = f;
  l.startPhaseRad = 1.234;
  if (harmonics) {
    l.harmonics = {{3, 0.05, 0.05, l.lagRad}, {5, 0.03, 0.03, l.lagRad}, {7, 0.0, 0.02, 0.4}};
  }
  return l;
}

}  // namespace

TEST(ExactValues, MatchTheIntegratedWaveform) {
  for (bool harm : {false, true})
    for (double lag : {0.0, 60.0, -36.87, 90.0})
      for (double f : {45.0, 50.0, 63.3}) {
        const Load l = loadWith(207.0, 3.3, lag, f, harm);
        const Exact e = exactValues(l);
        const Numeric n = integrate(l);
        SCOPED_TRACE(testing::Message() << "lag " << lag << " f " << f << " harmonics " << harm);
        EXPECT_NEAR(e.vrms, n.vrms, 1e-9 * e.vrms);
        EXPECT_NEAR(e.irms, n.irms, 1e-9 * e.irms);
        EXPECT_NEAR(e.p, n.p, 1e-9 * e.s);
        EXPECT_NEAR(e.q, fourierReactive(l), 1e-9 * e.s);
        EXPECT_NEAR(e.s, std::hypot(e.p, e.q), 1e-12 * e.s);
        EXPECT_NEAR(e.pf, std::abs(e.p) / e.s, 1e-12);
        if (!harm) {
          EXPECT_NEAR(e.q, n.q1, 1e-9 * e.s);
        }
      }
}

TEST(ExactValues, ClosedFormOfASine) {
  // 230 V, 5 A, lagging 60 degrees: P = 575 W, Q = 995.9 var, S = 1150 VA, PF 0.5.
  const Exact e = exactValues(loadWith(230.0, 5.0, 60.0, 50.0, false));
  EXPECT_DOUBLE_EQ(e.vrms, 230.0);
  EXPECT_DOUBLE_EQ(e.irms, 5.0);
  EXPECT_NEAR(e.p, 575.0, 1e-9);
  EXPECT_NEAR(e.q, 1150.0 * std::sqrt(3.0) / 2.0, 1e-9);
  EXPECT_NEAR(e.s, 1150.0, 1e-9);
  EXPECT_NEAR(e.pf, 0.5, 1e-12);
  // The meter reports consumed and lagging power as negative.
  EXPECT_LT(e.meterSignP(), 0.0);
  EXPECT_LT(e.meterSignQ(), 0.0);
  // 5 % third and 3 % fifth in both channels: RMS grows by sqrt(1 + 0.0025 + 0.0009).
  Load h = loadWith(230.0, 5.0, 0.0, 50.0, false);
  h.harmonics = {{3, 0.05, 0.05, 0.0}, {5, 0.03, 0.03, 0.0}};
  const Exact eh = exactValues(h);
  EXPECT_NEAR(eh.vrms, 230.0 * std::sqrt(1.0034), 1e-9);
  EXPECT_NEAR(eh.p, 1150.0 * 1.0034, 1e-9);
}

TEST(FrontEnd, CodesCarryTheExactValues) {
  // 50 Hz at 4000 pairs per second: 4000 pairs are 50 whole cycles. Decoded back through the
  // calibration the codes give the exact values to within the 12-bit rounding.
  for (double lag : {0.0, 60.0, -36.87}) {
    Load l = loadWith(230.0, 5.0, lag, 50.0, true);
    l.voltageOffsetCounts = -2.0;
    l.currentOffsetCounts = 3.0;
    const Exact e = exactValues(l);
    const std::vector<CodePair> pairs = generatePairs(l, 4000);
    double v2 = 0, i2 = 0, vi = 0, vqi = 0;
    std::vector<double> vs, is;
    for (const CodePair& c : pairs) {
      vs.push_back((c.voltage - 2048.0 - l.voltageOffsetCounts) * voltsPerCount());
      is.push_back((c.current - 2048.0 - l.currentOffsetCounts) * ampsPerCount());
    }
    for (std::size_t n = 0; n < vs.size(); ++n) {
      v2 += vs[n] * vs[n];
      i2 += is[n] * is[n];
      vi += vs[n] * is[n];
      // A quarter of a 50 Hz cycle is 20 pairs.
      vqi += vs[(n + vs.size() - 20) % vs.size()] * is[n];
    }
    const double count = static_cast<double>(vs.size());
    SCOPED_TRACE(testing::Message() << "lag " << lag);
    EXPECT_NEAR(std::sqrt(v2 / count), e.vrms, 2e-4 * e.vrms);
    EXPECT_NEAR(std::sqrt(i2 / count), e.irms, 2e-3 * e.irms);
    EXPECT_NEAR(vi / count, e.p, 2e-3 * e.s);
    // Sign: a lagging current gives a positive product with the delayed voltage.
    EXPECT_NEAR(vqi / count, e.qFundamental, 0.01 * e.s);
  }
}

TEST(FrontEnd, FullScaleReachesTheEndsOfTheRange) {
  Load l;
  l.voltage = fullScaleVrms();
  l.current = fullScaleIrms();
  l.frequency = 50.0;
  l.startPhaseRad = 0.0;  // pair 20 is the crest, pair 60 the trough
  const std::vector<CodePair> pairs = generatePairs(l, 80);
  EXPECT_EQ(pairs[20].voltage, 4095);
  EXPECT_EQ(pairs[60].voltage, 1);
  EXPECT_EQ(pairs[20].current, 4095);
  EXPECT_EQ(pairs[0].current, 2048);
  // Rated 5 A is about a quarter of the current channel; 230 V 91 % of the voltage channel.
  EXPECT_NEAR(kRatedCurrent / fullScaleIrms(), 0.266, 0.001);
  EXPECT_NEAR(kRatedVoltage / fullScaleVrms(), 0.909, 0.001);
  // Offsets and noise push beyond the range: the converter clamps.
  l.currentOffsetCounts = 30.0;
  l.noiseCounts = 1.0;
  for (const CodePair& c : generatePairs(l, 400)) EXPECT_LE(c.current, 4095);
}

TEST(FrontEnd, NoiseHasTheAskedSpread) {
  Load l;
  l.voltage = 0.0;
  l.current = 0.0;
  l.noiseCounts = 1.0;
  l.noiseSeed = 7;
  // Rounding adds 1/12 count^2 to the noise's 1 count^2.
  double s2 = 0.0;
  const std::vector<CodePair> pairs = generatePairs(l, 40000);
  for (const CodePair& c : pairs) s2 += (c.current - 2048.0) * (c.current - 2048.0);
  EXPECT_NEAR(s2 / pairs.size(), 1.0 + 1.0 / 12.0, 0.03);
}

TEST(AllPass, TableAndLag) {
  // The engine's own entries 200, 250 and 300 (49.00, 50.00 and 51.00 Hz) and the ends.
  EXPECT_EQ(allPassCoefficient(0) * 0x1.0p30, -1000404889.0);
  EXPECT_EQ(allPassCoefficient(200) * 0x1.0p30, -994121794.0);
  EXPECT_EQ(allPassCoefficient(250) * 0x1.0p30, -992556732.0);
  EXPECT_EQ(allPassCoefficient(300) * 0x1.0p30, -990993941.0);
  EXPECT_EQ(allPassCoefficient(1000) * 0x1.0p30, -969349507.0);
  EXPECT_EQ(allPassIndex(0), 0);
  EXPECT_EQ(allPassIndex(4499), 0);
  EXPECT_EQ(allPassIndex(4903), 201);
  EXPECT_EQ(allPassIndex(5000), 250);
  EXPECT_EQ(allPassIndex(6000), 750);
  EXPECT_EQ(allPassIndex(6500), 1000);
  EXPECT_EQ(allPassIndex(7000), 1000);
  EXPECT_NEAR(allPassLagRad(allPassCoefficient(250), 50.0), kPi / 2, 1e-7);
  EXPECT_NEAR(allPassLagRad(allPassCoefficient(750), 60.0), kPi / 2, 1e-7);
  // Away from its frequency the lag is not 90 degrees: an ideal engine then misreads Q.
  const Load l = loadWith(230.0, 5.0, 60.0, 45.0, false);
  const double at45 = allPassReactive(l, allPassCoefficient(200)) / exactValues(l).q - 1.0;
  EXPECT_GT(std::abs(at45), 1e-3);
  EXPECT_LT(std::abs(at45), 0.1);
  // With the coefficient of the frequency only the Q30 rounding of the coefficient remains.
  for (const auto& [hz, index] : {std::pair{50.0, 250}, std::pair{60.0, 750}, std::pair{45.0, 0}}) {
    const Load at = loadWith(230.0, 5.0, 60.0, hz, false);
    EXPECT_NEAR(allPassReactive(at, allPassCoefficient(index)), exactValues(at).q, 1e-6 * exactValues(at).q) << hz;
  }
}

TEST(Frames, DecodeTheMetersFrame) {
  // 230 V, 5 A, 50 Hz, -1150 W, -200 var, 1167.26 VA, PF 0.9852.
  const std::vector<uint8_t> frame = {
      0x80, 0x00, 0x80, 0x39, 0x00, 0x00, 0x40, 0x01, 0x00, 0x88, 0x13, 0x00, 0x04,
      0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x70, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0x86, 0x1E, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7C, 0x26, 0x00, 0x00};
  std::vector<uint8_t> two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  two.insert(two.end(), frame.begin(), frame.begin() + 10);  // cut off at the end: dropped
  std::vector<Reading> r;
  std::string why;
  ASSERT_TRUE(decodeFrames(two, r, why)) << why;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_DOUBLE_EQ(r[1].vrms, 230.0);
  EXPECT_DOUBLE_EQ(r[1].irms, 5.0);
  EXPECT_DOUBLE_EQ(r[1].frequency, 50.0);
  EXPECT_DOUBLE_EQ(r[1].p, -1150.0);
  EXPECT_DOUBLE_EQ(r[1].q, -200.0);
  EXPECT_NEAR(r[1].s, 1167.26, 0.01);
  EXPECT_DOUBLE_EQ(r[1].pf, 0.9852);
  two[39] = 0x81;
  r.clear();
  EXPECT_FALSE(decodeFrames(two, r, why));
}

TEST(Evaluate, ErrorsAgainstKnownReadings) {
  Point p;
  p.sweep = "current";
  p.series = "pf0.5L";
  p.load = loadWith(230.0, 5.0, 60.0, 50.0, false);
  const Exact e = exactValues(p.load);
  const RunLength len{2, 3};
  // The settling intervals are wrong on purpose: they must not count.
  std::vector<Reading> readings(2, Reading{1, 1, 1, 1, 1, 1, 1});
  for (int k = 0; k < 3; ++k) {
    const double g = 1.0 + 0.01 * (k - 1);  // -1 %, 0, +1 %
    readings.push_back({e.vrms * g, e.irms * g, e.frequency + 0.01 * (k - 1), e.meterSignP() * g,
                        e.meterSignQ() * g, e.s * g, e.pf + 0.001 * (k - 1)});
  }
  const PointResult r = evaluate(p, readings, len);
  ASSERT_TRUE(r.failure.empty());
  for (Quantity q : {kVrms, kIrms, kP, kQ, kS}) {
    EXPECT_NEAR(r.error[q].mean, 0.0, 1e-9) << quantityName(q);
    EXPECT_NEAR(r.error[q].min, -1.0, 1e-9) << quantityName(q);
    EXPECT_NEAR(r.error[q].max, 1.0, 1e-9) << quantityName(q);
  }
  EXPECT_NEAR(r.error[kPf].max, 0.001, 1e-12);
  EXPECT_NEAR(r.error[kFreq].min, -0.01, 1e-9);
  // A reading with the natural sign instead of the meter's is a -200 % error, not a pass.
  readings.back().p = -readings.back().p;
  EXPECT_NEAR(evaluate(p, readings, len).error[kP].min, -201.0, 1e-9);
  // Too few intervals is a failure.
  readings.resize(4);
  EXPECT_FALSE(evaluate(p, readings, len).failure.empty());
}

TEST(Evaluate, TheRegisteredErrorWeighsEachIntervalByItsDuration) {
  Point p;
  p.sweep = "frequency";
  p.series = "pf0.5L";
  p.load = loadWith(230.0, 5.0, 60.0, 48.9, false);
  const Exact e = exactValues(p.load);
  const RunLength len{0, 2};
  // One interval of 50 cycles at 48.90 Hz (1.02249 s) reading +1 %, one ended by the pair
  // limit (4097 pairs, 1.02425 s: a reading below 48.816 Hz) reading -1 %: the energy over
  // both is what counts, not either interval.
  std::vector<Reading> readings = {{e.vrms, e.irms, 48.90, e.meterSignP() * 1.01, e.meterSignQ(), e.s, e.pf},
                                   {e.vrms, e.irms, 48.80, e.meterSignP() * 0.99, e.meterSignQ(), e.s, e.pf}};
  const PointResult r = evaluate(p, readings, len);
  const double a = 50.0 / 48.90, b = 4097.0 / 4000.0;
  const double expected = (1.0 * a - 1.0 * b) / (a + b);
  EXPECT_NEAR(r.registered[kP].min, expected, 1e-9);
  EXPECT_NEAR(r.registered[kP].max, expected, 1e-9);
  EXPECT_NEAR(r.error[kP].worst(), 1.0, 1e-9);
  EXPECT_NEAR(classError(r, kP), expected, 1e-9);
  EXPECT_NEAR(r.registered[kQ].mean, 0.0, 1e-9);
}

TEST(Grid, CoversTheFamilies) {
  const std::vector<Point> g = makeGrid(GridSize::Full);
  double iMin = 1e9, iMax = 0, fMin = 1e9, fMax = 0, vMin = 1e9, vMax = 0;
  int harmonic = 0, noisy = 0;
  std::map<std::string, int> at50, at60;  // points per series of the two plain current sweeps
  for (const Point& p : g) {
    EXPECT_EQ(p.load.currentOffsetCounts, kCurrentOffsetCounts);
    EXPECT_EQ(p.load.voltageOffsetCounts, kVoltageOffsetCounts);
    if (p.sweep == "current") iMin = std::min(iMin, p.x), iMax = std::max(iMax, p.x);
    if (p.sweep == "current-60Hz") {
      EXPECT_EQ(p.load.frequency, 60.0);
      ++at60[p.series];
    }
    if (p.sweep == "current") ++at50[p.series];
    if (p.sweep == "frequency") fMin = std::min(fMin, p.x), fMax = std::max(fMax, p.x);
    if (p.sweep == "voltage") vMin = std::min(vMin, p.x), vMax = std::max(vMax, p.x);
    harmonic += !p.load.harmonics.empty();
    noisy += p.load.noiseCounts > 0.0;
  }
  EXPECT_DOUBLE_EQ(iMin, 0.2);
  EXPECT_DOUBLE_EQ(iMax, 100.0);
  EXPECT_DOUBLE_EQ(fMin, 45.0);
  EXPECT_DOUBLE_EQ(fMax, 65.0);
  EXPECT_DOUBLE_EQ(vMin, 10.0);
  EXPECT_DOUBLE_EQ(vMax, 100.0);
  EXPECT_GT(harmonic, 0);
  EXPECT_GT(noisy, 0);
  EXPECT_EQ(at60, at50);
  EXPECT_EQ(at60.size(), 6u);
}

TEST(StartPhases, FoldKeepsTheExtremesAndAveragesTheMeans) {
  PointResult a, b, c;
  a.error[kP] = {0.1, -0.2, 0.3};
  b.error[kP] = {0.4, -0.5, 0.2};
  c.error[kP] = {0.7, 0.0, 0.9};
  b.failure = "only 3 intervals";
  foldStartPhase(a, b, 1);
  foldStartPhase(a, c, 2);
  EXPECT_DOUBLE_EQ(a.error[kP].min, -0.5);
  EXPECT_DOUBLE_EQ(a.error[kP].max, 0.9);
  EXPECT_NEAR(a.error[kP].mean, 0.4, 1e-12);
  EXPECT_DOUBLE_EQ(a.error[kP].worst(), 0.9);
  EXPECT_EQ(a.failure, "only 3 intervals");  // one failed start phase fails the load

  // The registered error of each start phase: the worst of them is the load's.
  a.registered[kP] = {0.1, 0.1, 0.1};
  b.registered[kP] = {-0.3, -0.3, -0.3};
  c.registered[kP] = {0.2, 0.2, 0.2};
  foldStartPhase(a, b, 1);
  foldStartPhase(a, c, 2);
  EXPECT_DOUBLE_EQ(classError(a, kP), -0.3);
  EXPECT_NEAR(a.registered[kP].mean, 0.0, 1e-12);
}

TEST(BoardTolerances, TheConverterSeesTheErrorsTheExactValuesDoNot) {
  Load load;
  load.lagRad = 0.3;
  const Board board{1.02, 0.97, 0.01};
  const std::vector<CodePair> plain = generatePairs(load, 4000);
  const std::vector<CodePair> seen = generatePairs(load, 4000, board);
  double vPlain = 0, vSeen = 0, iPlain = 0, iSeen = 0;
  for (std::size_t n = 0; n < plain.size(); ++n) {
    vPlain += std::pow(plain[n].voltage - 2048.0, 2);
    vSeen += std::pow(seen[n].voltage - 2048.0, 2);
    iPlain += std::pow(plain[n].current - 2048.0, 2);
    iSeen += std::pow(seen[n].current - 2048.0, 2);
  }
  EXPECT_NEAR(std::sqrt(vSeen / vPlain), 1.02, 0.001);
  EXPECT_NEAR(std::sqrt(iSeen / iPlain), 0.97, 0.002);
  EXPECT_EQ(exactValues(load).p, exactValues(load).p);  // the board is not part of the load
}

#ifdef AC_SIM_PATH
TEST(EndToEnd, ACalibratedBoardReadsTheRatedLoad) {
  // The board the calibration was built around, and the widest errors it takes.
  struct Board {
    double v, i, degrees;
  };
  for (const Board& b : {Board{2, -3, 0.6}, Board{10, -10, 9}, Board{-10, 10, -9}, Board{5, -3, 5}}) {
    SCOPED_TRACE(testing::Message() << b.v << " %, " << b.i << " %, " << b.degrees << " degrees");
    accuracy::Setup setup;
    setup.board = {1.0 + b.v / 100.0, 1.0 + b.i / 100.0, b.degrees * std::numbers::pi / 180.0};
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    setup.flash = dir + "/accuracy-calibration-" + std::to_string(::getpid()) + ".sector";
    const RunLength len{20, 5};
    std::string why;
    ASSERT_TRUE(calibrateBoard(AC_SIM_PATH, dir, len, setup, why)) << why;
    std::vector<Point> grid(2);
    grid[1].id = 1;
    grid[1].load.lagRad = seriesLag("pf0.5L");
    for (Point& p : grid) p.series = "pf";
    setup.startPhases = 2;
    const std::vector<PointResult> results = runGrid(AC_SIM_PATH, dir, grid, len, 2, setup);
    std::remove(setup.flash.c_str());
    for (const PointResult& r : results) {
      ASSERT_TRUE(r.failure.empty()) << r.failure;
      EXPECT_LT(std::abs(r.error[kVrms].worst()), 0.05);
      EXPECT_LT(std::abs(r.error[kIrms].worst()), 0.05);
      EXPECT_LT(std::abs(r.error[kP].worst()), 0.05);
    }
    if (b.v != 2) continue;
    // Uncalibrated, the same board reads 1 % and more off.
    setup.flash.clear();
    const std::vector<PointResult> raw = runGrid(AC_SIM_PATH, dir, grid, len, 2, setup);
    EXPECT_GT(std::abs(raw[0].error[kP].mean), 0.9);
  }
}

TEST(EndToEnd, AnIntervalEndedByThePairLimitReadsItsOwnWindow) {
  // At 45.15 Hz 50 cycles take 4430 pairs, so every interval ends on the 4097-pair limit and
  // holds 46.245 cycles: at PF 0.5 the double-frequency part of v i no longer averages out,
  // and single intervals read up to 1 / (2 pi 46.245 x 0.5) = 0.69 % either side of V I cos
  // phi. Against the exact mean power over the interval's own pairs each reads the same small
  // offset, and over the run the registered energy does too.
  Point p;
  p.sweep = "frequency";
  p.series = "pf0.5L";
  p.load.frequency = 45.15;
  p.load.lagRad = seriesLag("pf0.5L");
  p.load.startPhaseRad = 2.0 * kPi * 0.854;
  const RunLength len{20, 20};
  const char* tmp = std::getenv("TMPDIR");
  std::vector<Reading> readings;
  std::string why;
  ASSERT_TRUE(runOnSimulator(AC_SIM_PATH, tmp && *tmp ? tmp : "/tmp", generatePairs(p.load, pairsFor(len)),
                             readings, why))
      << why;
  ASSERT_GE(static_cast<int>(readings.size()), len.skip + len.measure);
  const double exactP = exactValues(p.load).meterSignP();
  double spread = 0.0;
  for (int k = len.skip; k < len.skip + len.measure; ++k) {
    double window = 0.0;  // exact mean power over the pairs of interval k, meter's sign
    for (int n = 4097 * k; n < 4097 * (k + 1); ++n) {
      const double t = n / kPairsPerSecond;
      window -= voltageAt(p.load, t) * currentAt(p.load, t) / 4097.0;
    }
    EXPECT_NEAR((readings[k].p - window) / window * 100.0, 0.0, 0.25) << "interval " << k;
    spread = std::max(spread, std::abs((readings[k].p - exactP) / exactP * 100.0));
  }
  EXPECT_GT(spread, 0.6);  // the bench's former per-interval verdict
  const PointResult r = evaluate(p, readings, len);
  EXPECT_LT(std::abs(classError(r, kP)), 0.25);
}

TEST(EndToEnd, RatedLoadsThroughTheSimulator) {
  // Three rated loads at 50 and at 60 Hz: the pipeline (codes, file, simulator, frames,
  // signs) must give small errors, and the frequency reading the mains frequency.
  std::vector<Point> grid;
  for (double hz : {50.0, 60.0}) {
    for (const char* s : {"pf1", "pf0.5L", "pf0.8C"}) {
      Point p;
      p.id = static_cast<int>(grid.size());
      p.sweep = "current";
      p.series = s;
      p.load.frequency = hz;
      p.load.lagRad = seriesLag(s);
      p.load.currentOffsetCounts = kCurrentOffsetCounts;
      p.load.voltageOffsetCounts = kVoltageOffsetCounts;
      p.load.startPhaseRad = 0.5 + p.id;
      grid.push_back(p);
    }
  }
  const RunLength len{20, 3};
  const char* tmp = std::getenv("TMPDIR");
  const std::vector<PointResult> results =
      runGrid(AC_SIM_PATH, tmp && *tmp ? tmp : "/tmp", grid, len, 6);
  for (const PointResult& r : results) {
    SCOPED_TRACE(r.point.series + " at " + std::to_string(r.point.load.frequency) + " Hz");
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_LT(std::abs(r.error[kVrms].worst()), 0.1);
    EXPECT_LT(std::abs(r.error[kIrms].worst()), 0.1);
    EXPECT_LT(std::abs(r.error[kP].worst()), 0.5);
    EXPECT_LT(std::abs(r.error[kS].worst()), 0.5);
    EXPECT_LT(std::abs(r.error[kFreq].worst()), 0.02);
    EXPECT_LT(std::abs(r.error[kPf].worst()), 0.002);
    if (r.point.series != "pf1") {
      EXPECT_LT(std::abs(r.error[kQ].worst()), 0.5);
    }
  }
}
#endif

#ifdef AC_HAVE_SIGNAL_LIB
#include "synth_signal.h"

TEST(FrontEnd, SameCodesAsTheSimulatorsSignalSource) {
  // The simulator's own synthetic source, given the same load, produces the same codes: the
  // bench's front end is the meter's (scale, mid-scale, rounding, clamping, signs, harmonic
  // angles). Its phasor recurrence may land on the other side of a rounding tie now and
  // then, so a few codes may differ by one.
  for (double lag : {0.0, 60.0, -36.87}) {
    Load mine = loadWith(230.0, 5.0, lag, 49.37, true);
    mine.harmonics.pop_back();  // the 7th of loadWith has its own angle
    mine.startPhaseRad = 0.0;
    mine.voltageOffsetCounts = -2.0;
    mine.currentOffsetCounts = 3.0;
    ac_signal::Waveform w;
    w.vrms = mine.voltage;
    w.irms = mine.current;
    w.phaseDeg = lag;
    w.freqHz = mine.frequency;
    for (const Harmonic& h : mine.harmonics) {
      w.vHarmonics[w.vHarmonicCount++] = {h.order, h.voltageRatio * 100.0, 0.0};
      // Its current harmonic lags by order x lag plus its own angle; ours by h.lagRad.
      w.iHarmonics[w.iHarmonicCount++] = {h.order, h.currentRatio * 100.0,
                                          h.order * lag - h.lagRad * 180.0 / kPi};
    }
    w.vDc = mine.voltageOffsetCounts * voltsPerCount();
    w.iDc = mine.currentOffsetCounts * ampsPerCount();
    ac_signal::SyntheticSource theirs(w, ac_signal::FrontEnd::meter());
    const std::vector<CodePair> codes = generatePairs(mine, 20000);
    int differ = 0;
    for (const CodePair& c : codes) {
      uint16_t i = 0, v = 0;
      theirs.next(i, v);
      ASSERT_LE(std::abs(int{i} - int{c.current}), 1);
      ASSERT_LE(std::abs(int{v} - int{c.voltage}), 1);
      differ += (i != c.current) + (v != c.voltage);
    }
    EXPECT_LE(differ, 10) << "lag " << lag;
  }
}
#endif
