// What acfront-sim sends, against the engine alone and against the true values.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "calibration_line.h"
#include "engine_state.h"
#include "host_board.h"
#include "metrology.h"
#include "result_frame.h"
#include "sim_process.h"
#include "synth_signal.h"

namespace {

struct Pair {
  uint16_t current;
  uint16_t voltage;
};

std::vector<Pair> synthesize(const ac_signal::Waveform& w, int16_t trim, std::size_t count) {
  ac_signal::SyntheticSource source(w, ac_signal::FrontEnd::meter(trim));
  std::vector<Pair> pairs(count);
  for (Pair& p : pairs) source.next(p.current, p.voltage);
  return pairs;
}

std::string writePairs(const std::vector<Pair>& pairs) {
  const std::string path = sim_process::tempDir() + "/pairs.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (const Pair& p : pairs) {
    const uint8_t b[4] = {static_cast<uint8_t>(p.current), static_cast<uint8_t>(p.current >> 8),
                          static_cast<uint8_t>(p.voltage), static_cast<uint8_t>(p.voltage >> 8)};
    std::fwrite(b, 1, 4, f);
  }
  std::fclose(f);
  return path;
}

// The frames of the engine fed directly, pair by pair, after the start-up the firmware
// performs; each interval computed as soon as it is handed over.
std::string engineFrames(const std::vector<Pair>& pairs, int16_t trim) {
  engine_state::restore();
  gADCOffset = trim;
  EXPECT_EQ(EM_configureEnergyMeasurement(&gEmSWConfig, &gEmSWResult), EM_message_code_no_error);
  V_dc_estimate = 1677712;
  I_dc_estimate = 0;
  datasendflag = 0;
  std::string frames;
  for (const Pair& p : pairs) {
    host_board::adcLoadPair(p.current, p.voltage, 10);
    ADC0_IRQHandler();
    if ((phaseDataReady & 1u) != 0) {
      EM_processForegroundData(0);
      phaseDataReady = static_cast<uint8_t>(phaseDataReady & ~1u);
      uint8_t frame[result_frame::kSize];
      result_frame::encode(emPhaseResult[0], frame);
      frames.append(reinterpret_cast<const char*>(frame), sizeof frame);
    }
  }
  engine_state::restore();
  return frames;
}

struct SamplesCase {
  const char* label;
  double phaseDeg;
  double noise;
  int16_t trim;
};

class SamplesFile : public ::testing::TestWithParam<SamplesCase> {};

TEST_P(SamplesFile, SameFramesAsTheEngineAlone) {
  ac_signal::Waveform w;
  w.vrms = 231.7;
  w.irms = 7.3;
  w.freqHz = 49.87;
  w.phaseDeg = GetParam().phaseDeg;
  w.noiseCounts = GetParam().noise;
  w.vHarmonics[0] = {3, 4.0, 20.0};
  w.vHarmonicCount = 1;
  w.iHarmonics[0] = {5, 12.0, -40.0};
  w.iHarmonicCount = 1;
  const std::vector<Pair> pairs = synthesize(w, GetParam().trim, 22123);
  const std::string path = writePairs(pairs);

  std::vector<std::string> args = {"--samples", path, "--stdout", "--start"};
  if (GetParam().trim != 0) {
    args.push_back("--adc-offset");
    args.push_back(std::to_string(GetParam().trim));
  }
  const sim_process::Result r = sim_process::run(args);
  unlink(path.c_str());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  const std::string expected = engineFrames(pairs, GetParam().trim);
  EXPECT_EQ(expected.size(), 5u * result_frame::kSize);
  EXPECT_EQ(r.out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Waveforms, SamplesFile,
    ::testing::Values(SamplesCase{"Lagging", 30.0, 0.0, 0}, SamplesCase{"Leading", -60.0, 1.5, 0},
                      SamplesCase{"Trimmed", 10.0, 0.7, -9}),
    [](const ::testing::TestParamInfo<SamplesCase>& info) { return std::string(info.param.label); });

// The calibration sector's file as the case leaves it before the run; "" for no --flash.
struct FlashCase {
  const char* label;
  int content;  // kNoFile, kEmpty, kErased or a byte of a valid record to change
};
constexpr int kNoOption = -4, kNoFile = -3, kEmpty = -2, kErased = -1;

class FlashWithoutRecord : public ::testing::TestWithParam<FlashCase> {};

// Without a valid record the meter sends the frames of its built-in constants, bit for bit.
TEST_P(FlashWithoutRecord, FramesOfTheBuiltInConstants) {
  ac_signal::Waveform w;
  w.phaseDeg = 37.0;
  w.noiseCounts = 0.8;
  const std::vector<Pair> pairs = synthesize(w, 0, 14000);
  const std::string samples = writePairs(pairs);
  const std::string flash = sim_process::tempDir() + "/flash.bin";
  const int content = GetParam().content;
  if (content >= kEmpty) {
    std::vector<uint8_t> sector(1024, 0xFF);
    if (content == kEmpty) sector.clear();
    if (content >= 0) {
      const calibration_line::Constants c{0x00AF8A93, 0x000DB30F, 0x2593C25C, 0x258B96C6, -682};
      uint32_t words[calibration_line::kRecordWords];
      calibration_line::encodeRecord(c, 1, words);
      std::memcpy(sector.data(), words, sizeof words);
      if (content < static_cast<int>(sizeof words)) sector[content] ^= 0x08;
    }
    std::FILE* f = std::fopen(flash.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(sector.data(), 1, sector.size(), f);
    std::fclose(f);
  }
  std::vector<std::string> args = {"--samples", samples, "--stdout", "--start"};
  if (content != kNoOption) {
    args.push_back("--flash");
    args.push_back(flash);
  }
  const sim_process::Result r = sim_process::run(args);
  unlink(samples.c_str());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string factory = engineFrames(pairs, 0);
  ASSERT_EQ(factory.size(), 3u * result_frame::kSize);
  if (content == static_cast<int>(sizeof(uint32_t) * calibration_line::kRecordWords)) {
    EXPECT_NE(r.out, factory);  // the valid record, unchanged: calibrated frames
  } else {
    EXPECT_EQ(r.out, factory);
  }
  // The file is there afterwards, the two sectors of the log (a file of one sector, an older
  // board's, is its first), unchanged by the run otherwise.
  if (content != kNoOption) {
    struct stat st {};
    ASSERT_EQ(stat(flash.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2048);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sectors, FlashWithoutRecord,
    ::testing::Values(FlashCase{"NoOption", kNoOption}, FlashCase{"NoFile", kNoFile}, FlashCase{"EmptyFile", kEmpty},
                      FlashCase{"Erased", kErased}, FlashCase{"TagByteChanged", 0}, FlashCase{"CounterByteChanged", 5},
                      FlashCase{"ScaleByteChanged", 10}, FlashCase{"PhaseByteChanged", 25},
                      FlashCase{"CrcByteChanged", 29}, FlashCase{"ValidRecord", 32}),
    [](const ::testing::TestParamInfo<FlashCase>& info) { return std::string(info.param.label); });

struct Reading {
  double vrms, irms, freq, p, q, s, pf;
};

std::vector<Reading> decode(const std::string& bytes) {
  namespace rf = result_frame;
  std::vector<Reading> out;
  for (std::size_t at = 0; at + rf::kSize <= bytes.size(); at += rf::kSize) {
    const auto* f = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    EXPECT_EQ(f[0], rf::kHeader);
    out.push_back({rf::scaled(f, rf::kVrms), rf::scaled(f, rf::kIrms), rf::scaled(f, rf::kFrequency),
                   rf::scaled(f, rf::kActivePower), rf::scaled(f, rf::kReactivePower),
                   rf::scaled(f, rf::kApparentPower), rf::scaled(f, rf::kPowerFactor)});
  }
  return out;
}

struct SyntheticCase {
  const char* label;
  double freqHz;
  double phaseDeg;  // current lagging
  const char* seconds;
  std::size_t frames;
};

void PrintTo(const SyntheticCase& c, std::ostream* os) { *os << c.label; }

class Synthetic : public ::testing::TestWithParam<SyntheticCase> {};

// An interval is 50 mains cycles: 1 s at 50 Hz, 0.833 s at 60 Hz (the first ends about a
// cycle later, as its first crossing only starts the count), so 8.5 s give 8 frames at
// 50 Hz and 50.5 s give 60 frames at 60 Hz. The all-pass is tuned to the frequency read, so
// reactive power and power factor hold on either grid.
TEST_P(Synthetic, ReadsTheTrueValuesWithinTheEngineBounds) {
  const SyntheticCase& c = GetParam();
  char freq[16], phase[16];
  std::snprintf(freq, sizeof freq, "%g", c.freqHz);
  std::snprintf(phase, sizeof phase, "%g", c.phaseDeg);
  const sim_process::Result r =
      sim_process::run({"--stdout", "--start", "--fast", "--seconds", c.seconds, "--vrms", "230",
                        "--irms", "5", "--freq", freq, "--phase", phase});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Reading> readings = decode(r.out);
  ASSERT_EQ(readings.size(), c.frames);
  const double phi = c.phaseDeg * M_PI / 180.0;
  const double p = 230.0 * 5.0 * std::cos(phi);
  const double q = 230.0 * 5.0 * std::sin(phi);
  std::size_t exactFrequency = 0;
  for (std::size_t k = 2; k < readings.size(); ++k) {
    SCOPED_TRACE(k);
    const Reading& m = readings[k];
    EXPECT_NEAR(m.vrms, 230.0, 0.001 * 230.0);
    EXPECT_NEAR(m.irms, 5.0, 0.001 * 5.0);
    // The reading is truncated to 0.01 Hz: now and then one unit low.
    EXPECT_LE(m.freq, c.freqHz);
    EXPECT_GE(m.freq, c.freqHz - 0.0100001);
    exactFrequency += m.freq == c.freqHz;
    // The engine reports the powers with the sign opposite to the accumulated products.
    EXPECT_NEAR(m.p, -p, 0.003 * std::max(std::fabs(p), 100.0));  // about 0.3 W at P = 0
    EXPECT_NEAR(m.q, -q, 0.005 * std::max(std::fabs(q), 100.0));
    EXPECT_NEAR(m.s, 1150.0, 0.005 * 1150.0);
    EXPECT_NEAR(m.pf, std::fabs(std::cos(phi)), 0.001);
  }
  EXPECT_GE(exactFrequency * 10, (readings.size() - 2) * 9);
}

// A loss of the mains voltage longer than 64 ms, and a spike of more than full scale, each
// near the end of an interval (intervals end about 20 ms after each whole second): every
// frame still reads 50.00 Hz.
TEST(Disturbed, NoFalseFrequencyAfterALossOfVoltageOrASpike) {
  for (const char* option : {"--v-drop", "--v-spike"}) {
    for (const char* at : {"3.82", "3.86", "3.9", "3.94"}) {
      const bool drop = std::string(option) == "--v-drop";
      // A spike at a negative peak of the voltage (k + 0.005 s): +350 V lies 3800 counts above it.
      const std::string value = drop ? std::string(at) + ":0.075" : std::string(at) + "5:350";
      SCOPED_TRACE(std::string(option) + " " + value);
      const sim_process::Result r = sim_process::run(
          {"--stdout", "--start", "--fast", "--seconds", "6.5", "--vrms", "230", "--irms", "5", option, value});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      const std::vector<Reading> readings = decode(r.out);
      ASSERT_EQ(readings.size(), 6u);
      for (std::size_t k = 1; k < readings.size(); ++k) EXPECT_EQ(readings[k].freq, 50.0) << "frame " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, Synthetic,
    ::testing::Values(SyntheticCase{"At50HzLagging30", 50.0, 30.0, "8.5", 8},
                      SyntheticCase{"At60HzPf05Lagging", 60.0, 60.0, "50.5", 60},
                      SyntheticCase{"At60HzPf08Leading", 60.0, -36.87, "50.5", 60},
                      SyntheticCase{"At60HzPurelyReactive", 60.0, 90.0, "50.5", 60}),
    [](const ::testing::TestParamInfo<SyntheticCase>& info) { return std::string(info.param.label); });

}  // namespace
