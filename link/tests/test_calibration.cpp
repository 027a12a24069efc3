// The calibration library: the arithmetic of both steps, replies against the frame checks,
// and the line cut into frames and replies on a real pty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "calibrationSession.h"
#include "frame.h"
#include "frameBytes.h"
#include "frameCheck.h"
#include "meterData.h"
#include "meterLine.h"
#include "user_config.h"

namespace {

namespace cl = calibration_line;
using calibration::Averages;
using calibration::Constants;
using calibration::Reference;

constexpr Constants kBuiltIn{EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF, 0};

// What a board reads with `c` whose channels are off by these gains (fractions) and whose
// current lags by an extra `phaseError` rad: the meter's arithmetic in floating point.
Averages boardReads(const Reference& ref, const Constants& c, double vGain, double iGain, double phaseError,
                    double pGain = 1.0, double qGain = 1.0) {
  const double v = ref.volts * (1 + vGain) * c.voltageSF / kBuiltIn.voltageSF;
  const double i = ref.amps * (1 + iGain) * c.currentSF / kBuiltIn.currentSF;
  const double va = ref.volts * ref.amps * (1 + vGain) * (1 + iGain);
  const double theta = ref.degrees * M_PI / 180.0 + phaseError;
  const double p0 = -va * std::cos(theta) * pGain * c.activePowerSF / kBuiltIn.activePowerSF;
  const double q0 = -va * std::sin(theta) * qGain * c.reactivePowerSF / kBuiltIn.reactivePowerSF;
  const double k = c.phaseCorrection / 65536.0;
  Averages a;
  a.v = v;
  a.i = i;
  a.p = p0 * std::cos(k) - q0 * std::sin(k);
  a.q = q0 * std::cos(k) + p0 * std::sin(k);
  a.s = std::hypot(a.p, a.q);
  a.intervals = 10;
  return a;
}

TEST(CalibrationPlan, TwoStepsBringEveryQuantityToTheReference) {
  const double vGain = 0.02, iGain = -0.03, phase = 0.6 * M_PI / 180.0, qGain = 1.004;
  std::string why;
  const Reference unity{230, 5, 0}, lagging{230, 5, 60};
  const auto first = calibration::plan(unity, boardReads(unity, kBuiltIn, vGain, iGain, phase, 1, qGain), kBuiltIn, why);
  ASSERT_TRUE(first) << why;
  EXPECT_EQ(first->reactivePowerSF, kBuiltIn.reactivePowerSF);  // not this step's
  EXPECT_EQ(first->phaseCorrection, 0);
  const auto second = calibration::plan(lagging, boardReads(lagging, *first, vGain, iGain, phase, 1, qGain), *first, why);
  ASSERT_TRUE(second) << why;
  EXPECT_EQ(second->voltageSF, first->voltageSF);
  // The step at power factor 1 cannot tell the phase error from a gain: its active gain takes
  // in cos(0.6 degrees), 5.5e-5, which moves the angle worked out at 60 degrees by 0.002.
  EXPECT_NEAR(calibration::phaseDegrees(second->phaseCorrection), -0.6, 0.003);
  for (const Reference& ref : {unity, lagging, Reference{230, 1, 60}, Reference{220, 10, -36.87}}) {
    SCOPED_TRACE(ref.degrees);
    const Averages after = boardReads(ref, *second, vGain, iGain, phase, 1, qGain);
    const Averages exact = calibration::expected(ref);
    EXPECT_NEAR(calibration::errorPct(after.v, exact.v), 0, 1e-4);
    EXPECT_NEAR(calibration::errorPct(after.i, exact.i), 0, 1e-4);
    EXPECT_NEAR(calibration::errorPct(after.p, exact.p), 0, 0.01);
    EXPECT_NEAR(calibration::errorPct(after.s, exact.s), 0, 0.01);
    if (ref.degrees != 0) {
      EXPECT_NEAR(calibration::errorPct(after.q, exact.q), 0, 0.01);
    }
  }
}

// One run of the two steps (0, then 60 degrees) on boards with gain errors up to 10 % and
// phase errors up to 10 degrees either way: every quantity within 0.05 % at both references,
// and at a leading load.
TEST(CalibrationPlan, OneRunOfTheTwoStepsIsExactForEveryBoardItAccepts) {
  struct Board {
    double v, i, degrees, q;
  };
  const Reference unity{230, 5, 0}, lagging{230, 5, 60};
  for (const Board& b : {Board{0.10, -0.10, 9, 1}, Board{-0.10, 0.10, -9, 1}, Board{0.05, -0.03, 5, 1},
                         Board{0.02, -0.03, 0.6, 1.004}, Board{0, 0, 10, 1}, Board{0, 0, -10, 1},
                         Board{0.10, 0.10, -10, 0.99}}) {
    SCOPED_TRACE(testing::Message() << b.v << " " << b.i << " " << b.degrees);
    const double phase = b.degrees * M_PI / 180.0;
    std::string why;
    const auto first = calibration::plan(unity, boardReads(unity, kBuiltIn, b.v, b.i, phase, 1, b.q), kBuiltIn, why);
    ASSERT_TRUE(first) << why;
    const auto second = calibration::plan(lagging, boardReads(lagging, *first, b.v, b.i, phase, 1, b.q), *first, why);
    ASSERT_TRUE(second) << why;
    EXPECT_NEAR(calibration::phaseDegrees(second->phaseCorrection), -b.degrees, 0.001);
    for (const Reference& ref : {unity, lagging, Reference{230, 5, -36.87}}) {
      SCOPED_TRACE(ref.degrees);
      const Averages after = boardReads(ref, *second, b.v, b.i, phase, 1, b.q);
      const Averages exact = calibration::expected(ref);
      EXPECT_NEAR(calibration::errorPct(after.v, exact.v), 0, 0.05);
      EXPECT_NEAR(calibration::errorPct(after.i, exact.i), 0, 0.05);
      EXPECT_NEAR(calibration::errorPct(after.p, exact.p), 0, 0.05);
      EXPECT_NEAR(calibration::errorPct(after.s, exact.s), 0, 0.05);
      if (ref.degrees != 0) {
        EXPECT_NEAR(calibration::errorPct(after.q, exact.q), 0, 0.05);
      }
    }
  }
}

// Both references read with the constants in use, one record from both: exact at both and
// at a leading load, with no assumption about what a first step did.
TEST(CalibrationPlan, BothReferencesAtOnceAreExactForEveryBoardItAccepts) {
  struct Board {
    double v, i, degrees, q;
  };
  const Reference unity{230, 5, 0}, lagging{230, 5, 60}, leading{230, 5, -60};
  for (const Board& b : {Board{0.10, -0.10, 9, 1}, Board{-0.10, 0.10, -9, 1}, Board{0.05, -0.03, 5, 1},
                         Board{0.02, -0.03, 0.6, 1.004}, Board{0, 0, 10, 1}, Board{0, 0, -10, 1},
                         Board{0.10, 0.10, -10, 0.99}, Board{-0.10, -0.10, 10, 1.01}}) {
    for (const Reference& second : {lagging, leading}) {
      SCOPED_TRACE(testing::Message() << b.v << " " << b.i << " " << b.degrees << " at " << second.degrees);
      const double phase = b.degrees * M_PI / 180.0;
      const calibration::Measurement m1{unity, boardReads(unity, kBuiltIn, b.v, b.i, phase, 1, b.q), kBuiltIn};
      const calibration::Measurement m2{second, boardReads(second, kBuiltIn, b.v, b.i, phase, 1, b.q), kBuiltIn};
      std::string why;
      const auto c = calibration::planBoth(m1, m2, kBuiltIn, why);
      ASSERT_TRUE(c) << why;
      EXPECT_NEAR(calibration::phaseDegrees(c->phaseCorrection), -b.degrees, 0.001);
      for (const Reference& ref : {unity, lagging, leading, Reference{220, 10, -36.87}}) {
        SCOPED_TRACE(ref.degrees);
        const Averages after = boardReads(ref, *c, b.v, b.i, phase, 1, b.q);
        EXPECT_EQ(calibration::unverified(ref, after), "");
        // The prediction from what was read is what the board then reads (the model turns by
        // the exact cosine and sine, the meter and the prediction by its series: 3e-5 at 10
        // degrees).
        const calibration::Measurement m{ref, boardReads(ref, kBuiltIn, b.v, b.i, phase, 1, b.q), kBuiltIn};
        const Averages p = calibration::predicted(m, *c);
        EXPECT_NEAR(p.p, after.p, 5e-5 * after.s);
        EXPECT_NEAR(p.q, after.q, 5e-5 * after.s);
        EXPECT_NEAR(p.v, after.v, 1e-9 * after.v);
      }
    }
  }
}

TEST(CalibrationPlan, BothReferencesRefuseWhatIsNoCalibration) {
  const Reference unity{230, 5, 0}, lagging{230, 5, 60};
  const auto reads = [](const Reference& r, double v, double i, double deg) {
    return calibration::Measurement{r, boardReads(r, kBuiltIn, v, i, deg * M_PI / 180.0), kBuiltIn};
  };
  struct Case {
    const char* label;
    calibration::Measurement first, second;
    const char* says;
  };
  // The second reference's voltage 2 % below the first's: the gains from the first would
  // leave V at the second 2 % off where it read 1 % off.
  calibration::Measurement disagreeing = reads(lagging, 0.01, 0, 0);
  disagreeing.ref.volts = 230 * 1.01 / 0.99;
  calibration::Measurement otherConstants = reads(lagging, 0, 0, 0);
  otherConstants.with.phaseCorrection = 100;
  for (const Case& c : {Case{"12 degrees", reads(unity, 0, 0, 12), reads(lagging, 0, 0, 12), "more than 10 degrees"},
                        Case{"the angled load first", reads(lagging, 0, 0, 0), reads(unity, 0, 0, 0), "the first reference"},
                        Case{"gains beyond 20 %", reads(unity, 0.25, 0, 0), reads(lagging, 0.25, 0, 0), "the voltage"},
                        Case{"other constants", reads(unity, 0, 0, 0), otherConstants, "different constants"},
                        Case{"references that disagree", reads(unity, 0.01, 0, 0), disagreeing, "would leave a reference worse: V"},
                        Case{"leading where it lags", reads(unity, 0, 0, 0), reads(Reference{230, 5, -60}, 0, 0, 0),
                             "more than 10 degrees"}}) {
    std::string why;
    if (std::string_view(c.label) == "leading where it lags") {
      calibration::Measurement lead = c.second;
      lead.ref.degrees = 60;  // read at -60 degrees, said to be at +60
      EXPECT_FALSE(calibration::planBoth(c.first, lead, kBuiltIn, why)) << c.label;
    } else {
      EXPECT_FALSE(calibration::planBoth(c.first, c.second, kBuiltIn, why)) << c.label;
    }
    EXPECT_NE(why.find(c.says), std::string::npos) << c.label << ": " << why;
  }
}

TEST(CalibrationReference, DecimalNumbersOnly) {
  double v = 0;
  for (const char* good : {"230", "230.5", "-60", "0.6", ".5", "5."}) EXPECT_TRUE(calibration::parseDecimal(good, v)) << good;
  EXPECT_TRUE(calibration::parseDecimal("-36.87", v));
  EXPECT_EQ(v, -36.87);
  for (const char* bad : {"", "-", ".", "0x10", "1e9", "1E9", "5,75", " 5", "5 ", "+5", "5A", "inf", "nan", "1.2.3", "--5"})
    EXPECT_FALSE(calibration::parseDecimal(bad, v)) << bad;

  Reference ref;
  std::string why;
  ASSERT_TRUE(calibration::parseReference("230,5.75,-36.87", ref, why)) << why;
  EXPECT_EQ(ref.volts, 230);
  EXPECT_EQ(ref.amps, 5.75);
  EXPECT_EQ(ref.degrees, -36.87);
  for (const auto& [text, says] : {std::pair{"230,5,0x10", "DEGREES \"0x10\" is not a decimal number"},
                                   std::pair{"1e9,5,0", "VOLTS \"1e9\""}, std::pair{"230,5A,0", "AMPS \"5A\""},
                                   std::pair{"230,5", "three decimal numbers, not 2"},
                                   std::pair{"230,5,0,1", "three decimal numbers, not 4"},
                                   std::pair{"230,,0", "AMPS is missing"}}) {
    EXPECT_FALSE(calibration::parseReference(text, ref, why)) << text;
    EXPECT_NE(why.find(says), std::string::npos) << text << ": " << why;
  }
}

// The typos of a reference: a current 15 % from the reading, an angle the load does not
// have; boards up to 10 % and 5 degrees pass.
TEST(CalibrationReference, FarFromTheReadingIsALargeCorrection) {
  const Averages at5A = boardReads(Reference{230, 5, 0}, kBuiltIn, 0, 0, 0);
  EXPECT_EQ(calibration::largeCorrection(Reference{230, 5, 0}, at5A), "");
  const std::string current = calibration::largeCorrection(Reference{230, 5.75, 0}, at5A);
  EXPECT_NE(current.find("current of 5 A where the reference says 5.75 A"), std::string::npos) << current;
  const std::string angle = calibration::largeCorrection(Reference{230, 5, 9}, at5A);
  EXPECT_NE(angle.find("0.00 degrees behind the voltage where the reference says 9"), std::string::npos) << angle;
  for (const auto& [v, i, deg] : {std::tuple{0.10, -0.10, 5.0}, std::tuple{-0.10, 0.10, -5.0}}) {
    for (const Reference& ref : {Reference{230, 5, 0}, Reference{230, 5, 60}}) {
      EXPECT_EQ(calibration::largeCorrection(ref, boardReads(ref, kBuiltIn, v, i, deg * M_PI / 180.0)), "");
    }
  }
  const Reference unity{230, 5, 0};
  EXPECT_NE(calibration::largeCorrection(unity, boardReads(unity, kBuiltIn, 0.11, 0, 0)), "");
  EXPECT_NE(calibration::largeCorrection(unity, boardReads(unity, kBuiltIn, 0, 0, 5.2 * M_PI / 180.0)), "");
  EXPECT_TRUE(calibration::loadSeen(unity, boardReads(unity, kBuiltIn, 0.15, 0, 9 * M_PI / 180.0), true));
  EXPECT_FALSE(calibration::loadSeen(unity, boardReads(unity, kBuiltIn, 0.15, 0, 0), false));
  EXPECT_FALSE(calibration::loadSeen(Reference{230, 5, 60}, boardReads(unity, kBuiltIn, 0, 0, 0), true));
}

TEST(CalibrationPlan, WhatIsNotACalibrationIsRefused) {
  struct Case {
    const char* label;
    Reference ref;
    Averages measured;
    const char* says;
  };
  const Reference unity{230, 5, 0};
  const Averages good = boardReads(unity, kBuiltIn, 0, 0, 0);
  Averages noCurrent = good;
  noCurrent.i = 0;
  noCurrent.p = 0;
  for (const Case& c :
       {Case{"voltage 30 % off", unity, boardReads(unity, kBuiltIn, 0.3, 0, 0), "the voltage"},
        Case{"no current", unity, noCurrent, "the current"},
        Case{"between the steps", Reference{230, 5, 20}, good, "calls for no step"},
        Case{"the load at 0, the reference at 60", Reference{230, 5, 60}, good, "more than 10 degrees"},
        Case{"the load at 25.8, the reference at 0", unity, boardReads(Reference{230, 5, 25.842}, kBuiltIn, 0, 0, 0),
             "more than 10 degrees"},
        Case{"the phase before the gains", Reference{230, 5, 60}, boardReads(Reference{230, 5, 60}, kBuiltIn, 0.02, 0, 0),
             "set the gains at power factor 1 first"},
        Case{"no reference current", Reference{230, 0, 0}, good, "above 0"}}) {
    std::string why;
    EXPECT_FALSE(calibration::plan(c.ref, c.measured, kBuiltIn, why)) << c.label;
    EXPECT_NE(why.find(c.says), std::string::npos) << c.label << ": " << why;
  }
}

// The largest factors the meter takes (its windows) keep a full-scale sine inside the frame's
// RMS fields: the engine's largest RMS values grow with the factor, none wraps.
TEST(CalibrationWindows, AFullScaleSineFitsTheFrame) {
  const cl::Windows w = cl::windowsAround(
      {EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF, EM_CAL_PHASE_CORRECTION});
  const FrameCheck builtIn(FrameCalibration::builtIn());
  const FrameCheck largest(FrameCalibration{w.high[0], w.high[1]});
  EXPECT_GT(static_cast<double>(largest.maxVrms()), 1.29 * builtIn.maxVrms());
  EXPECT_GT(static_cast<double>(largest.maxIrms()), 1.29 * builtIn.maxIrms());
  EXPECT_LT(static_cast<double>(largest.maxVrms()), 1.31 * builtIn.maxVrms());
  EXPECT_LT(static_cast<double>(largest.maxIrms()), 1.31 * builtIn.maxIrms());
}

TEST(CalibrationPlan, PhaseUnits) {
  EXPECT_EQ(calibration::phaseUnits(0.0), 0);
  EXPECT_EQ(calibration::phaseUnits(-0.6), -686);
  EXPECT_NEAR(calibration::phaseDegrees(calibration::phaseUnits(10.0)), 10.0, 0.001);
  EXPECT_EQ(calibration::phaseUnits(10.0), cl::kMaxPhaseCorrection);
  EXPECT_EQ(calibration::phaseUnits(1e6), 32767);
}

// A reply never passes for a reading: not for the frame checks, not for the frame decoder.
TEST(CalibrationReply, NeverPassesForAResultFrame) {
  const FrameCheck check;
  for (const cl::Reply& r : {cl::Reply{cl::kRead, cl::kDone, cl::kBuiltIn, 0, kBuiltIn},
                             cl::Reply{cl::kWrite, cl::kDone, cl::kRecord, 0x80808080u, {0x80, 0x80, 0x80, 0x80, -128}},
                             cl::Reply{cl::kReset, cl::kFlashFailed, cl::kBuiltIn, 0, {}}}) {
    uint8_t bytes[cl::kReplySize];
    cl::encodeReply(r, bytes);
    cl::Reply back;
    ASSERT_TRUE(cl::decodeReply(bytes, &back));
    EXPECT_EQ(back, r);
    EXPECT_EQ(check.check(bytes), FrameFault::header);
    meterData d;
    EXPECT_FALSE(decodeFrame(std::span<const uint8_t, frameSize>(bytes, frameSize), d));
    bytes[10] ^= 1;
    EXPECT_FALSE(cl::decodeReply(bytes, &back));  // CRC
  }
}

// A reader that knows only result frames reads every frame around replies, even replies that
// hold the frame header's value.
TEST(CalibrationReply, AReaderOfFramesReadsTheFramesAroundIt) {
  const auto frame = meterFrame(3768320, 81920, 5000, -588800, -102400).bytes();
  for (const cl::Constants& c : {kBuiltIn, Constants{0x80808080u, 0x00808080u, 0x80000080u, 0x80, -32640}}) {
    uint8_t reply[cl::kReplySize];
    cl::encodeReply(cl::Reply{cl::kWrite, cl::kDone, cl::kRecord, 0x80, c}, reply);
    std::vector<uint8_t> stream(frame.begin(), frame.end());
    stream.insert(stream.end(), reply, reply + sizeof reply);
    stream.insert(stream.end(), frame.begin(), frame.end());
    FrameReader reader;
    std::vector<meterData> out;
    reader.feed(stream, out);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(reader.counts().accepted, 2u);
  }
}

// One reader cuts both: frames and replies in the order they came, in whatever reads, and the
// frames counted as a reader of frames alone counts them.
TEST(CalibrationReply, TheReaderCutsRepliesAndFramesInOrder) {
  const auto frame = meterFrame(3768320, 81920, 5000, -588800, -102400).bytes();
  uint8_t reply[cl::kReplySize];
  cl::encodeReply(cl::Reply{cl::kWrite, cl::kDone, cl::kRecord, 0x80, {0x80808080u, 0x00808080u, 0x80000080u, 0x80, -32640}},
                  reply);
  uint8_t badReply[cl::kReplySize];
  std::copy(reply, reply + cl::kReplySize, badReply);
  badReply[20] ^= 0x10;
  std::vector<uint8_t> stream = {0x00, cl::kReplyHeader};
  stream.insert(stream.end(), reply, reply + sizeof reply);
  stream.insert(stream.end(), frame.begin(), frame.end());
  stream.insert(stream.end(), badReply, badReply + sizeof badReply);
  stream.insert(stream.end(), frame.begin(), frame.end());
  stream.insert(stream.end(), reply, reply + sizeof reply);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{38}, stream.size()}) {
    FrameReader framesAlone;
    std::vector<meterData> readings;
    framesAlone.feed(stream, readings);
    FrameReader reader;
    std::vector<Received> cut;
    for (std::size_t at = 0; at < stream.size(); at += piece)
      reader.feed(std::span<const uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at)), cut);
    ASSERT_EQ(cut.size(), 4u) << piece;
    EXPECT_EQ(cut[0].kind, Received::Kind::reply);
    EXPECT_EQ(cut[0].at, 2u);
    EXPECT_EQ(cut[0].reply.counter, 0x80u);
    EXPECT_EQ(cut[1].kind, Received::Kind::frame);
    EXPECT_EQ(cut[1].at, 2u + cl::kReplySize);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), cut[1].bytes.begin()));
    EXPECT_EQ(cut[2].kind, Received::Kind::frame);
    EXPECT_EQ(cut[3].kind, Received::Kind::reply);
    EXPECT_EQ(reader.counts().replies, 2u);
    EXPECT_EQ(readings.size(), 2u);
    EXPECT_EQ(reader.counts().accepted, framesAlone.counts().accepted);
    EXPECT_EQ(reader.counts().rejected, framesAlone.counts().rejected);
    EXPECT_EQ(reader.counts().skippedBytes, framesAlone.counts().skippedBytes);
    EXPECT_EQ(framesAlone.counts().replies, 0u);
  }
}

TEST(CalibrationLine, FramesAndRepliesFromTheStream) {
  int master = -1, slave = -1;
  char name[128];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  MeterLine line;
  std::string error;
  ASSERT_TRUE(line.open(name, error)) << error;
  calibration::Session session(line);

  const result_frame::Values v = exampleFrame();
  uint8_t frame[result_frame::kSize];
  result_frame::encode(v, frame);
  uint8_t reply[cl::kReplySize];
  cl::encodeReply(cl::Reply{cl::kRead, cl::kDone, cl::kBuiltIn, 0, kBuiltIn}, reply);
  uint8_t badReply[cl::kReplySize];
  std::copy(reply, reply + cl::kReplySize, badReply);
  badReply[20] ^= 0x10;

  result_frame::Values gotFrame;
  cl::Reply gotReply;
  std::vector<uint8_t> stream(frame, frame + 20);  // the tail of a frame the reader joined in
  ASSERT_EQ(write(master, stream.data(), stream.size()), 20);
  EXPECT_EQ(session.next(150, gotFrame, gotReply, error), calibration::Session::Got::Timeout);
  stream.assign(badReply, badReply + sizeof badReply);
  stream.insert(stream.end(), frame, frame + sizeof frame);
  stream.insert(stream.end(), reply, reply + sizeof reply);
  ASSERT_EQ(write(master, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));

  EXPECT_EQ(session.next(2000, gotFrame, gotReply, error), calibration::Session::Got::Frame);
  EXPECT_EQ(gotFrame, v);
  EXPECT_EQ(session.next(2000, gotFrame, gotReply, error), calibration::Session::Got::Reply);
  EXPECT_EQ(gotReply.constants, kBuiltIn);
  EXPECT_EQ(session.next(100, gotFrame, gotReply, error), calibration::Session::Got::Timeout);

  // Joined in the middle of a frame with no pause after it: back in step at the next frame.
  // (1133 W at 230 V, 5 A: the built-in constants the reply told of make at most 0.99845 V x I.)
  const auto consistent = meterFrame(3768320, 81920, 5000, -580000, -102400).bytes();
  stream.assign(consistent.begin() + 11, consistent.end());
  stream.insert(stream.end(), consistent.begin(), consistent.end());
  stream.insert(stream.end(), reply, reply + sizeof reply);
  ASSERT_EQ(write(master, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  EXPECT_EQ(session.next(2000, gotFrame, gotReply, error), calibration::Session::Got::Frame);
  EXPECT_EQ(gotFrame.IRMS, 81920u);
  EXPECT_EQ(session.next(2000, gotFrame, gotReply, error), calibration::Session::Got::Reply);

  // A voltage beyond the built-in factors' full scale is no frame, until a reply says the
  // meter uses a voltage factor twice as large.
  const FrameCheck builtInCheck(FrameCalibration::builtIn());
  const auto high = meterFrame(builtInCheck.maxVrms() + 16384, 81920, 5000, -588800, -102400).bytes();
  cl::Reply larger{cl::kRead, cl::kDone, cl::kRecord, 3, kBuiltIn};
  larger.constants.voltageSF *= 2;
  uint8_t largerReply[cl::kReplySize];
  cl::encodeReply(larger, largerReply);
  stream.assign(high.begin(), high.end());
  stream.insert(stream.end(), reply, reply + sizeof reply);
  ASSERT_EQ(write(master, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  EXPECT_EQ(session.next(2000, gotFrame, gotReply, error), calibration::Session::Got::Reply);  // the frame refused
  ASSERT_EQ(write(master, largerReply, sizeof largerReply), static_cast<ssize_t>(sizeof largerReply));
  EXPECT_EQ(session.next(2000, gotFrame, gotReply, error), calibration::Session::Got::Reply);
  ASSERT_EQ(write(master, high.data(), high.size()), static_cast<ssize_t>(high.size()));
  ASSERT_EQ(write(master, reply, sizeof reply), static_cast<ssize_t>(sizeof reply));
  EXPECT_EQ(session.next(2000, gotFrame, gotReply, error), calibration::Session::Got::Frame);
  EXPECT_EQ(gotFrame.VRMS, builtInCheck.maxVrms() + 16384);
  EXPECT_EQ(session.next(2000, gotFrame, gotReply, error), calibration::Session::Got::Reply);

  // What the PC sends: a command, byte for byte.
  ASSERT_TRUE(session.start(error)) << error;
  uint8_t sent[8] = {};
  usleep(20 * 1000);
  ASSERT_EQ(read(master, sent, sizeof sent), 1);
  EXPECT_EQ(sent[0], 0x22);
  close(master);
  close(slave);
}

TEST(CalibrationLine, OpenNamesWhatFails) {
  MeterLine line;
  std::string error;
  EXPECT_FALSE(line.open("/dev/null", error));
  EXPECT_NE(error.find("not a serial port"), std::string::npos) << error;
  EXPECT_FALSE(line.open("sim:", error));
  EXPECT_NE(error.find("sim:"), std::string::npos) << error;
}

}  // namespace
