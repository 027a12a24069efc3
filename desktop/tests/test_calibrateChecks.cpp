// The calibration dialog's checks: the fields' numbers and limits, the reference against the
// meter, the errors a record would leave, and the average of a steady load.
#include "calibrateChecks.h"

#include <gtest/gtest.h>

#include <cmath>

#include "frameCheck.h"

namespace cc = calibrate_checks;
using calibration::Averages;
using calibration::Constants;
using calibration::Reference;

namespace {

Constants builtIn() {
  const FrameCalibration f = FrameCalibration::builtIn();
  return {f.voltageSF, f.currentSF, 0x251CC100u, 0x251CC100u, 0};
}

}  // namespace

TEST(CalibrateChecks, DecimalNumbersOnly) {
  EXPECT_EQ(cc::parseDecimal("230"), 230.0);
  EXPECT_EQ(cc::parseDecimal(" -4.5 "), -4.5);
  EXPECT_EQ(cc::parseDecimal(".5"), 0.5);
  EXPECT_EQ(cc::parseDecimal("5."), 5.0);
  EXPECT_EQ(cc::parseDecimal("+9"), 9.0);
  for (const char* bad : {"1e9", "0x10", "5,75", "inf", "nan", "", " ", "-", ".", "1.2.3", "9 5", "5 A"})
    EXPECT_FALSE(cc::parseDecimal(bad).has_value()) << bad;
}

TEST(CalibrateChecks, FullScaleFollowsTheConstants) {
  const cc::FullScale fs = cc::fullScale(builtIn());
  EXPECT_NEAR(fs.amps, 18.78, 0.005);
  EXPECT_NEAR(fs.volts, 253.1, 0.05);
  Constants c = builtIn();
  c.currentSF = static_cast<uint32_t>(c.currentSF * 1.1);
  EXPECT_NEAR(cc::fullScale(c).amps / fs.amps, 1.1, 0.001);
}

TEST(CalibrateChecks, FieldsSayWhatIsWrong) {
  const cc::FullScale fs = cc::fullScale(builtIn());
  EXPECT_EQ(cc::voltsProblem("230", fs), "");
  EXPECT_EQ(cc::voltsProblem("0", fs), "above 0 V");
  EXPECT_EQ(cc::voltsProblem("-230", fs), "above 0 V");
  EXPECT_NE(cc::ampsProblem("60", fs).find("full scale"), std::string::npos) << cc::ampsProblem("60", fs);
  EXPECT_NE(cc::ampsProblem("1e9", fs).find("decimal"), std::string::npos);
  EXPECT_EQ(cc::ampsProblem("5", fs), "");
  EXPECT_NE(cc::degreesProblem("95").find("-80 to 80"), std::string::npos);
  EXPECT_NE(cc::degreesProblem("20").find("30 to 80"), std::string::npos);
  EXPECT_NE(cc::degreesProblem("0x10").find("decimal"), std::string::npos);
  EXPECT_EQ(cc::degreesProblem("-60"), "");
  EXPECT_EQ(cc::degreesProblem("9.5"), "");
}

TEST(CalibrateChecks, IntervalsAreAWholeNumberWithinTheirRange) {
  EXPECT_EQ(cc::parseIntervals("10"), 10);
  EXPECT_EQ(cc::parseIntervals(" 600 "), 600);
  EXPECT_EQ(cc::parseIntervals("1"), 1);
  for (const char* bad : {"0", "601", "-3", "2.5", "1e2", "0x10", "", "99999999999"})
    EXPECT_FALSE(cc::parseIntervals(bad).has_value()) << bad;
  EXPECT_EQ(cc::intervalsProblem("10"), "");
  EXPECT_NE(cc::intervalsProblem("0").find("from 1 to 600"), std::string::npos);
}

TEST(CalibrateChecks, LargeCorrectionsAreNamed) {
  const Averages at5A = calibration::expected({230, 5, 0});
  EXPECT_EQ(cc::largeCorrection({230, 5, 0}, at5A), "");
  EXPECT_EQ(cc::largeCorrection({230, 5.4, 4}, at5A), "");  // 8 %, 4 degrees
  // 5.75 A typed for a 5 A load: 15 %.
  EXPECT_NE(cc::largeCorrection({230, 5.75, 0}, at5A).find("current"), std::string::npos);
  // 9 degrees typed for a 0 degree load.
  EXPECT_NE(cc::largeCorrection({230, 5, 9}, at5A).find("degrees"), std::string::npos);
  EXPECT_NE(cc::largeCorrection({200, 5, 0}, at5A).find("voltage"), std::string::npos);
}

TEST(CalibrateChecks, PredictionFollowsTheEngine) {
  const Constants c0 = builtIn();
  const Averages m = calibration::expected({230, 5, 60});
  // The same constants predict the same readings.
  const Averages same = cc::predicted(m, c0, c0);
  EXPECT_NEAR(same.p, m.p, 1e-9);
  EXPECT_NEAR(same.q, m.q, 1e-9);
  // A correction of +2 degrees turns (P, Q) by 2 degrees.
  Constants c1 = c0;
  c1.phaseCorrection = calibration::phaseUnits(2.0);
  const Averages turned = cc::predicted(m, c0, c1);
  const double before = std::atan2(m.q, m.p) * 180 / M_PI, after = std::atan2(turned.q, turned.p) * 180 / M_PI;
  EXPECT_NEAR(after - before, 2.0, 0.001);
  c1 = c0;
  c1.voltageSF = c0.voltageSF / 2;
  EXPECT_NEAR(cc::predicted(m, c0, c1).v, 115.0, 1e-5);
}

TEST(CalibrateChecks, AConstantsSetThatMakesAnErrorWorseIsNamed) {
  const Reference ref{230, 5, 0};
  const Averages exact = calibration::expected(ref);
  Averages before = exact, after = exact;
  before.v *= 1.02;
  after.v *= 1.0001;
  EXPECT_EQ(cc::worseAfter(ref, before, after), "");
  after.i *= 1.01;  // I was right before
  EXPECT_EQ(cc::worseAfter(ref, before, after).substr(0, 2), "I ");
}

TEST(CalibrateChecks, ASteadyLoadIsAveraged) {
  cc::SteadyAverage a;
  Averages f = calibration::expected({230, 5, 0});
  for (int k = 0; k < 10; ++k) {
    Averages g = f;
    g.i += (k % 2 ? 1 : -1) * 0.0005;  // noise of 0.01 %
    EXPECT_EQ(a.add(g), cc::SteadyAverage::Took::Taken) << k;
  }
  EXPECT_EQ(a.count(), 10);
  EXPECT_NEAR(a.mean().i, 5.0, 1e-9);
}

TEST(CalibrateChecks, ALoadThatMovesStartsTheAverageAgain) {
  cc::SteadyAverage a;
  const Averages at5 = calibration::expected({230, 5, 0}), at45 = calibration::expected({230, 4.5, 0});
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a.add(at5), cc::SteadyAverage::Took::Taken);
  EXPECT_EQ(a.add(at45), cc::SteadyAverage::Took::Restarted);
  EXPECT_EQ(a.changed(), "I");
  EXPECT_NEAR(a.changedPct(), -10.0, 1e-6);
  EXPECT_EQ(a.count(), 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(a.add(at45), cc::SteadyAverage::Took::Taken);
  EXPECT_NEAR(a.mean().i, 4.5, 1e-12);
  // A change of 0.1 % stands out of a load with no noise too.
  Averages moved = at45;
  moved.i *= 1.001;
  EXPECT_EQ(a.add(moved), cc::SteadyAverage::Took::Restarted);
  // While the noise is large, a change of less than it is noise.
  cc::SteadyAverage noisy;
  for (int k = 0; k < 6; ++k) {
    Averages g = at5;
    g.i *= 1 + (k % 2 ? 1 : -1) * 0.002;
    EXPECT_EQ(noisy.add(g), cc::SteadyAverage::Took::Taken) << k;
  }
  moved = at5;
  moved.i *= 1.004;
  EXPECT_EQ(noisy.add(moved), cc::SteadyAverage::Took::Taken);
}
