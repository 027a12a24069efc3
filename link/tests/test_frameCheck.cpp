// A frame is a reading only when its own arithmetic holds: the rules, garbage on the line,
// and every frame of the simulated meter across a table of loads.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "frame.h"
#include "frameBytes.h"
#include "frameCheck.h"

namespace {

using Bytes = std::vector<uint8_t>;

FrameFault faultOf(const RawFrame& f) { return FrameCheck().check(f.bytes().data()); }

}  // namespace

TEST(FrameCheck, TheMetersExampleIsAFrame) {
  EXPECT_EQ(faultOf(exampleFrame()), FrameFault::none);
  const RawFrame made = meterFrame(3768320, 81920, 5000, -588800, -102400);
  EXPECT_EQ(made.apparentPower, exampleFrame().apparentPower);
  EXPECT_EQ(made.powerFactor, exampleFrame().powerFactor);
}

TEST(FrameCheck, EachRule) {
  const FrameCheck check;
  const RawFrame ok = exampleFrame();
  struct Case {
    const char* what;
    RawFrame frame;
    FrameFault fault;
  };
  auto with = [&](auto change) {
    RawFrame f = ok;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"header 0x7F", with([](RawFrame& f) { f.header = 0x7F; }), FrameFault::header},
      {"the largest voltage", with([&](RawFrame& f) { f.VRMS = check.maxVrms(); }), FrameFault::none},
      {"one above it", with([&](RawFrame& f) { f.VRMS = check.maxVrms() + 1; }), FrameFault::voltage},
      {"the largest current", with([&](RawFrame& f) { f.IRMS = check.maxIrms(); }), FrameFault::none},
      {"one above it", with([&](RawFrame& f) { f.IRMS = check.maxIrms() + 1; }), FrameFault::current},
      {"no frequency", with([](RawFrame& f) { f.frequency = 0; }), FrameFault::none},
      {"the lowest frequency", with([&](RawFrame& f) { f.frequency = check.minFrequency(); }), FrameFault::none},
      {"one below it", with([&](RawFrame& f) { f.frequency = check.minFrequency() - 1; }), FrameFault::frequency},
      {"the highest frequency", with([&](RawFrame& f) { f.frequency = check.maxFrequency(); }), FrameFault::none},
      {"one above it", with([&](RawFrame& f) { f.frequency = check.maxFrequency() + 1; }), FrameFault::frequency},
      {"S one more", with([](RawFrame& f) { ++f.apparentPower; }), FrameFault::apparentPower},
      {"S one less", with([](RawFrame& f) { --f.apparentPower; }), FrameFault::apparentPower},
      {"S negative", with([](RawFrame& f) { f.apparentPower = -f.apparentPower; }), FrameFault::apparentPower},
      {"P beyond any the engine makes", with([](RawFrame& f) { f.activePower = INT64_MIN; }), FrameFault::apparentPower},
      {"Q of 2^62", with([](RawFrame& f) { f.reactivePower = int64_t{1} << 62; }), FrameFault::apparentPower},
      {"PF one more", with([](RawFrame& f) { ++f.powerFactor; }), FrameFault::powerFactor},
      {"PF one less", with([](RawFrame& f) { --f.powerFactor; }), FrameFault::powerFactor},
      {"exporting: P positive", with([](RawFrame& f) { f.activePower = -f.activePower; }), FrameFault::none},
      {"Q leading", with([](RawFrame& f) { f.reactivePower = -f.reactivePower; }), FrameFault::none},
      {"P in the cut-off band: 0, PF 0", meterFrame(3768320, 81920, 5000, 0, -102400), FrameFault::none},
      {"P 0 with a PF", with([](RawFrame& f) { f = meterFrame(f.VRMS, f.IRMS, f.frequency, 0, f.reactivePower); f.powerFactor = 1; }),
       FrameFault::powerFactor},
      {"all zero", meterFrame(0, 0, 0, 0, 0), FrameFault::none},
      {"the engine's -3, -4: S 5, PF 5999", meterFrame(0, 0, 5000, -3, -4), FrameFault::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check.check(c.frame.bytes().data()), c.fault) << c.what;
  }
  EXPECT_EQ(meterFrame(0, 0, 5000, -3, -4).powerFactor, 5999);
}

// The engine's frequency for every smoothed period it can reach: a run without gaps from
// minFrequency to maxFrequency, so the two bounds admit exactly what it can send.
TEST(FrameCheck, TheFrequencyWindowIsWhatTheEngineReaches) {
  const FrameCheck check;
  uint16_t previous = FrameCheck::frequencyOfPeriod(FrameCheck::shortestPeriod());
  EXPECT_EQ(previous, check.maxFrequency());
  for (uint32_t p = FrameCheck::shortestPeriod() + 1; p <= FrameCheck::longestPeriod(); ++p) {
    const uint16_t f = FrameCheck::frequencyOfPeriod(p);
    ASSERT_TRUE(f == previous || f + 1 == previous) << p;
    previous = f;
  }
  EXPECT_EQ(previous, check.minFrequency());
  // At 4000 pairs per second the window lets cycles of about 40 to 70 Hz through.
  EXPECT_GE(check.minFrequency(), 3900);
  EXPECT_LE(check.minFrequency(), 4000);
  EXPECT_GE(check.maxFrequency(), 6990);
  EXPECT_LE(check.maxFrequency(), 7010);
}

TEST(FrameCheck, TheRmsBoundsFollowTheCalibration) {
  const FrameCheck builtIn;
  const FrameCalibration c = FrameCalibration::builtIn();
  // The converter's span, 2^24 sample units, times the Q24 factor: the factor itself.
  EXPECT_EQ(builtIn.maxVrms(), c.voltageSF);
  EXPECT_EQ(builtIn.maxIrms(), c.currentSF);
  const FrameCheck doubled({c.voltageSF * 2, c.currentSF * 2});
  EXPECT_EQ(doubled.maxVrms(), c.voltageSF * 2);
  RawFrame high = exampleFrame();
  high.VRMS = c.voltageSF + 1;
  EXPECT_EQ(builtIn.check(high.bytes().data()), FrameFault::voltage);
  EXPECT_EQ(doubled.check(high.bytes().data()), FrameFault::none);

  // A reader told of the meter's calibration on the way.
  FrameReader reader;
  std::vector<meterData> out;
  reader.feed(high.bytes(), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(reader.lastFault(), FrameFault::voltage);
  reader.setCalibration({c.voltageSF * 2, c.currentSF * 2});
  reader.feed(high.bytes(), out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(FrameCheck, DecodeFrameRefusesWhatTheCheckRefuses) {
  RawFrame f = exampleFrame();
  ++f.powerFactor;
  meterData d;
  d.Vrms = 1.5;
  EXPECT_FALSE(decodeFrame(f.bytes(), d));
  EXPECT_EQ(d.Vrms, 1.5);
  EXPECT_TRUE(decodeFrame(exampleFrame().bytes(), d));
  EXPECT_EQ(d.Vrms, 230.0);
}

// ---- garbage on the line ----------------------------------------------------------------

namespace {

struct Fed {
  std::size_t readings;
  FrameReader::Counts counts;
};

// The bytes in reads of 1 to 64 bytes.
Fed feedInReads(const Bytes& bytes, std::mt19937& rng) {
  FrameReader reader;
  std::vector<meterData> out;
  std::uniform_int_distribution<std::size_t> length(1, 64);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(length(rng), bytes.size() - at);
    reader.feed({bytes.data() + at, n}, out);
    at += n;
  }
  return {out.size(), reader.counts()};
}

}  // namespace

TEST(FrameReader, GarbageGivesNoReading) {
  std::mt19937 rng(20240);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes random(1 << 20);
  for (uint8_t& b : random) b = static_cast<uint8_t>(byte(rng));

  Bytes bursts;  // 0x80 x 39, a hundred times
  for (int i = 0; i < 100; ++i) bursts.insert(bursts.end(), frameSize, 0x80);

  Bytes headed38, headed39;  // 0x80, then 38 or 39 random bytes
  for (int i = 0; i < 20000; ++i) {
    headed38.push_back(0x80);
    headed39.push_back(0x80);
    for (std::size_t k = 0; k < frameSize - 1; ++k) headed38.push_back(static_cast<uint8_t>(byte(rng)));
    for (std::size_t k = 0; k < frameSize; ++k) headed39.push_back(static_cast<uint8_t>(byte(rng)));
  }

  struct Case {
    const char* what;
    const Bytes& bytes;
  };
  for (const Case& c : {Case{"1 MiB of random bytes", random}, Case{"0x80 x 39 bursts", bursts},
                        Case{"0x80 and 38 random bytes", headed38}, Case{"0x80 and 39 random bytes", headed39}}) {
    const Fed fed = feedInReads(c.bytes, rng);
    EXPECT_EQ(fed.readings, 0u) << c.what;
    EXPECT_EQ(fed.counts.accepted, 0u) << c.what;
    EXPECT_GT(fed.counts.rejected, 0u) << c.what;
  }
  EXPECT_EQ(feedInReads(bursts, rng).counts.rejected, 100u);
  EXPECT_EQ(feedInReads(headed38, rng).counts.rejected, 20000u);
}

// Every frame the simulated meter sends is accepted, whatever the load.
TEST(FrameReader, EveryFrameOfTheSimulatedMeter) {
  struct Load {
    const char* what;
    const char* options;
    double hz;  // the frequency every frame must carry (0: any)
  };
  const Load loads[] = {
      {"230 V, 5 A, PF 1", "--vrms 230 --irms 5 --phase 0", 50.0},
      {"0 V", "--vrms 0 --irms 5", 0.0},
      {"0 A", "--vrms 230 --irms 0", 50.0},
      {"the cut-off band: a few mA", "--vrms 230 --irms 0.004 --phase 30", 50.0},
      {"full scale", "--vrms 252 --irms 18.7 --phase 10", 50.0},
      {"45 Hz", "--freq 45 --vrms 230 --irms 5 --phase 40", 45.0},
      {"65 Hz", "--freq 65 --vrms 230 --irms 5 --phase -40", 65.0},
      {"the window's low edge, 40.05 Hz", "--freq 40.05 --vrms 230 --irms 5", 40.05},
      {"near its high edge, 68.8 Hz", "--freq 68.8 --vrms 230 --irms 5", 68.8},
      {"a generator exporting", "--vrms 230 --irms 10 --phase 180", 50.0},
      {"leading, with harmonics and noise", "--vrms 230 --irms 3 --phase -75 --vharm 3:5 --iharm 5:20 --noise 3", 50.0},
  };
  constexpr int frames = 8;
  for (const Load& load : loads) {
    SCOPED_TRACE(load.what);
    const std::string command = std::string(AC_SIM) + " --fast --stdout --start --frames " + std::to_string(frames) +
                                " " + load.options + " </dev/null";
    FILE* sim = popen(command.c_str(), "r");
    ASSERT_NE(sim, nullptr);
    Bytes bytes;
    uint8_t buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, sim)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    ASSERT_EQ(pclose(sim), 0);
    ASSERT_EQ(bytes.size(), frames * frameSize);

    FrameReader reader;
    std::vector<meterData> out;
    reader.feed(bytes, out);
    EXPECT_EQ(out.size(), std::size_t{frames});
    EXPECT_EQ(reader.counts().rejected, 0u) << faultName(reader.lastFault());
    EXPECT_EQ(reader.counts().skippedBytes, 0u);
    for (const meterData& d : out) {
      if (load.hz > 0) {
        EXPECT_NEAR(d.Freq, load.hz, 0.015);
      }
    }
  }
}
