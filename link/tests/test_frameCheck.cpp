// A frame is a reading only when its own arithmetic holds: the rules, garbage on the line,
// and every frame of the simulated meter across a table of loads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "frame.h"
#include "frameBytes.h"
#include "frameCheck.h"
#include "user_config.h"

namespace cl = calibration_line;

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
  const FrameCalibration c = FrameCalibration::builtIn();
  const FrameCheck builtIn(c);
  // Twice the RMS factors and four times the power factors: the same powers for the same V x I.
  const FrameCalibration doubledCal{c.voltageSF * 2, c.currentSF * 2, c.activePowerSF * 4, c.reactivePowerSF * 4};
  // The converter's span, 2^24 sample units, times the Q24 factor: the factor itself.
  EXPECT_EQ(builtIn.maxVrms(), c.voltageSF);
  EXPECT_EQ(builtIn.maxIrms(), c.currentSF);
  const FrameCheck doubled(doubledCal);
  EXPECT_EQ(doubled.maxVrms(), c.voltageSF * 2);
  RawFrame high = exampleFrame();
  high.VRMS = c.voltageSF + 1;
  EXPECT_EQ(builtIn.check(high.bytes().data()), FrameFault::voltage);
  EXPECT_EQ(doubled.check(high.bytes().data()), FrameFault::none);

  // A reader told of the meter's calibration on the way.
  FrameReader reader(c);
  std::vector<meterData> out;
  reader.feed(high.bytes(), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(reader.lastFault(), FrameFault::voltage);
  reader.setCalibration(doubledCal);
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
    // Told that the meter runs on its built-in constants: the same frames.
    FrameReader told(FrameCalibration::builtIn());
    std::vector<meterData> again;
    told.feed(bytes, again);
    EXPECT_EQ(again.size(), std::size_t{frames});
    EXPECT_EQ(told.counts().rejected, 0u) << faultName(told.lastFault());
  }
}

// ---- the powers against V x I -----------------------------------------------------------

// V = 0, I = 0, P = -1150 W, S = 1150 VA, PF = 1: S and PF follow from P and Q, but no
// calibration makes a power of V x I = 0 into 1150 W.
TEST(FrameCheck, NoPowerWithoutVoltageAndCurrent) {
  const RawFrame f = meterFrame(0, 0, 5000, -588800, 0);
  EXPECT_EQ(f.apparentPower, 588800);
  EXPECT_EQ(f.powerFactor, 10000);
  EXPECT_EQ(FrameCheck().check(f.bytes().data()), FrameFault::activeBeyondVI);
  EXPECT_EQ(FrameCheck(FrameCalibration::builtIn()).check(f.bytes().data()), FrameFault::activeBeyondVI);
  EXPECT_EQ(faultOf(meterFrame(0, 0, 5000, 0, -588800)), FrameFault::reactiveBeyondVI);
  meterData d;
  EXPECT_FALSE(decodeFrame(f.bytes(), d));
  FrameReader reader;
  std::vector<meterData> out;
  reader.feed(f.bytes(), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(reader.counts().rejected, 1u);
  EXPECT_EQ(reader.lastFault(), FrameFault::activeBeyondVI);
}

// With the built-in constants the active power stays within 0.99845 V x I and what the
// truncations add; while the constants are not told, within what the windows allow.
TEST(FrameCheck, ThePowersFollowTheCalibration) {
  const FrameCheck builtIn(FrameCalibration::builtIn());
  const FrameCheck untold;
  const uint32_t v = 3768320, i = 81920;  // 230 V, 5 A
  const int64_t largest = static_cast<int64_t>(builtIn.powerBounds(v, i).active);
  EXPECT_NEAR(static_cast<double>(largest) / 512, 230.0 * 5 * 0.99845, 0.05);
  EXPECT_EQ(builtIn.check(meterFrame(v, i, 5000, -largest, 0).bytes().data()), FrameFault::none);
  EXPECT_EQ(builtIn.check(meterFrame(v, i, 5000, -largest - 1, 0).bytes().data()), FrameFault::activeBeyondVI);
  EXPECT_EQ(builtIn.check(meterFrame(v, i, 5000, largest + 1, 0).bytes().data()), FrameFault::activeBeyondVI);
  // The meter's example, 1150 W at 230 V and 5 A: a calibration the windows allow makes it,
  // the built-in constants do not.
  EXPECT_EQ(untold.check(exampleFrame().bytes().data()), FrameFault::none);
  EXPECT_EQ(builtIn.check(exampleFrame().bytes().data()), FrameFault::activeBeyondVI);
  // Without a phase correction S follows from the bounds of P and Q; with one, it is held
  // on its own.
  const FrameCheck::PowerBounds b = builtIn.powerBounds(v, i);
  EXPECT_LE(b.apparent * b.apparent, b.active * b.active + b.reactive * b.reactive + 1);
  FrameCalibration turned = FrameCalibration::builtIn();
  turned.phaseCorrection = cl::kMaxPhaseCorrection;
  const FrameCheck::PowerBounds t = FrameCheck(turned).powerBounds(v, i);
  EXPECT_GT(t.active, b.active);
  EXPECT_LT(t.apparent, std::hypot(t.active, t.reactive));
  // Twice V and I: four times the bounds, near enough.
  EXPECT_NEAR(static_cast<double>(builtIn.powerBounds(2 * v, 2 * i).active / b.active), 4.0, 0.001);
}

namespace {

Bytes simulated(const std::string& options, int frames) {
  const std::string command =
      std::string(AC_SIM) + " --fast --stdout --start --frames " + std::to_string(frames) + " " + options + " </dev/null";
  FILE* sim = popen(command.c_str(), "r");
  Bytes bytes;
  if (sim == nullptr) return bytes;
  uint8_t buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, sim)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  if (pclose(sim) != 0) bytes.clear();
  return bytes;
}

// The largest (or smallest) active and reactive factor windowCheck takes with the other
// constants of `c`.
cl::Constants powerEdge(cl::Constants c, const cl::Windows& w, bool high) {
  // From the middle of the window: the built-in factor times V / V0 x I / I0.
  const long double middle = static_cast<long double>(c.voltageSF) / EM_CAL_VOLTAGE_SF * c.currentSF / EM_CAL_CURRENT_SF;
  c.activePowerSF = static_cast<uint32_t>(EM_CAL_ACTIVE_POWER_SF * middle);
  c.reactivePowerSF = static_cast<uint32_t>(EM_CAL_REACTIVE_POWER_SF * middle);
  for (uint32_t* f : {&c.activePowerSF, &c.reactivePowerSF}) {
    uint32_t lo = high ? *f : 1u, hi = high ? UINT32_MAX : *f;  // windowCheck holds at *f
    const uint32_t keep = *f;
    while (lo + 1 < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      *f = mid;
      const bool takes = cl::windowCheck(c, w) == cl::kDone;
      if (takes == high) lo = mid; else hi = mid;
    }
    *f = high ? lo : hi;
    if (cl::windowCheck(c, w) != cl::kDone) *f = keep;
  }
  return c;
}

}  // namespace

// Boards calibrated at the edges of the windows, a record in the simulated meter's flash:
// every frame passes the check of the constants it reports, and the check of a calibration
// not yet told.
TEST(FrameReader, EveryFrameOfCalibratedBoards) {
  const cl::Constants builtIn{EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF,
                              EM_CAL_PHASE_CORRECTION};
  const cl::Windows w = cl::windowsAround(builtIn);
  struct Board {
    const char* what;
    cl::Constants constants;
  };
  const int16_t maxPhase = cl::kMaxPhaseCorrection;
  const Board boards[] = {
      {"V at the high edge, powers at theirs, +10 degrees",
       powerEdge({w.high[0], builtIn.currentSF, 0, 0, maxPhase}, w, true)},
      {"V low, I high, powers at their high edges, -10 degrees",
       powerEdge({w.low[0], w.high[1], 0, 0, static_cast<int16_t>(-maxPhase)}, w, true)},
      {"V high, I low, powers at their low edges, +10 degrees", powerEdge({w.high[0], w.low[1], 0, 0, maxPhase}, w, false)},
      {"I at the high edge, powers at their low edges, -10 degrees",
       powerEdge({builtIn.voltageSF, w.high[1], 0, 0, static_cast<int16_t>(-maxPhase)}, w, false)},
      {"the board of (+10 %, -10 %, +9 degrees) calibrated", {10667258, 967486, 566053916, 566053916, 10294}},
  };
  const char* const loads[] = {
      "--vrms 230 --irms 5 --phase 0",
      "--vrms 252 --irms 18.7 --phase 0",
      "--vrms 230 --irms 15 --phase 60 --v-gain-error 10 --i-gain-error -10 --i-phase-error 9",
      "--vrms 230 --irms 3 --phase -80 --vharm 3:5 --iharm 5:20 --noise 3",
      "--vrms 0 --irms 5",
      "--freq 45 --vrms 230 --irms 10 --phase 180",
      "--freq 65 --vrms 230 --irms 0.25 --phase 90 --vharm 5:8:30 --iharm 3:40",
  };
  char folder[] = "/tmp/frameCheckXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string flash = std::string(folder) + "/flash";
  for (const Board& board : boards) {
    SCOPED_TRACE(board.what);
    ASSERT_EQ(cl::windowCheck(board.constants, w), cl::kDone);
    std::array<uint8_t, 2048> sectors;
    sectors.fill(0xFF);
    uint32_t words[cl::kRecordWords];
    cl::encodeRecord(board.constants, 1, words);
    for (uint32_t k = 0; k < cl::kRecordWords; ++k) cl::putWord(sectors.data() + 4 * k, words[k]);
    for (const char* load : loads) {
      SCOPED_TRACE(load);
      std::ofstream(flash, std::ios::binary).write(reinterpret_cast<const char*>(sectors.data()), sectors.size());
      const Bytes bytes = simulated(std::string(load) + " --flash " + flash, 6);
      ASSERT_EQ(bytes.size(), 6 * frameSize);
      for (const FrameCalibration& c : {FrameCalibration::of(board.constants), FrameCalibration::untold()}) {
        FrameReader reader(c);
        std::vector<meterData> out;
        reader.feed(bytes, out);
        EXPECT_EQ(out.size(), 6u) << faultName(reader.lastFault()) << (c.told ? " (told)" : " (untold)");
      }
      // The board's record is in use: its voltage or current factor is not the built-in one.
      if (std::string(load).rfind("--vrms 230 --irms 5 ", 0) == 0) {
        FrameReader reader;
        std::vector<meterData> out;
        reader.feed(bytes, out);
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(std::fabs(out[0].Vrms - 230.0) > 2.3 || std::fabs(out[0].Irms - 5.0) > 0.05);
      }
    }
  }
  unlink(flash.c_str());
  rmdir(folder);
}

// A reader that follows the replies holds the frames after each reply against the constants
// it tells of, and keeps them for its users; the cut into reads does not matter.
TEST(FrameReader, FollowsTheConstantsTheRepliesTell) {
  const cl::Constants builtIn{EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF,
                              EM_CAL_PHASE_CORRECTION};
  cl::Constants record = builtIn;
  record.activePowerSF = EM_CAL_ACTIVE_POWER_SF / 100 * 101;  // P 1 % above the built-in V x I
  auto reply = [](uint8_t source, uint32_t counter, const cl::Constants& c) {
    std::array<uint8_t, cl::kReplySize> bytes{};
    cl::encodeReply(cl::Reply{cl::kRead, cl::kDone, source, counter, c}, bytes.data());
    return Bytes(bytes.begin(), bytes.end());
  };
  const auto frame = exampleFrame().bytes();  // 1150 W at 230 V, 5 A
  Bytes stream(frame.begin(), frame.end());
  const Bytes toldBuiltIn = reply(cl::kBuiltIn, 0, builtIn), toldRecord = reply(cl::kRecord, 7, record);
  stream.insert(stream.end(), toldBuiltIn.begin(), toldBuiltIn.end());
  stream.insert(stream.end(), frame.begin(), frame.end());  // beyond 0.99845 V x I: refused
  stream.insert(stream.end(), toldRecord.begin(), toldRecord.end());
  stream.insert(stream.end(), frame.begin(), frame.end());  // within 1.0085 V x I
  for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{17}, std::size_t{39}, std::size_t{50}}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    reader.followReplies();
    EXPECT_FALSE(reader.constantsInUse().told);
    std::vector<Received> cut;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed({stream.data() + at, std::min(piece, stream.size() - at)}, cut);
    }
    ASSERT_EQ(cut.size(), 4u);
    EXPECT_EQ(cut[0].kind, Received::Kind::frame);
    EXPECT_EQ(cut[1].kind, Received::Kind::reply);
    EXPECT_EQ(cut[2].kind, Received::Kind::reply);
    EXPECT_EQ(cut[3].kind, Received::Kind::frame);
    EXPECT_EQ(cut[3].at, stream.size() - frameSize);
    EXPECT_EQ(reader.counts().accepted, 2u);
    EXPECT_EQ(reader.counts().rejected, 1u);
    EXPECT_TRUE(reader.constantsInUse().told);
    EXPECT_EQ(reader.constantsInUse().source, cl::kRecord);
    EXPECT_EQ(reader.constantsInUse().counter, 7u);
    EXPECT_EQ(reader.constantsInUse().constants, record);
    reader.forgetCalibration();
    EXPECT_FALSE(reader.constantsInUse().told);
    EXPECT_EQ(reader.frameCheck().maxVrms(), FrameCheck().maxVrms());
  }
  // A reader that does not follow them checks every frame alike.
  FrameReader plain;
  std::vector<Received> cut;
  plain.feed(stream, cut);
  EXPECT_EQ(plain.counts().accepted, 3u);
  EXPECT_FALSE(plain.constantsInUse().told);
}

// Refused frames are counted, header bytes in noise are not: 25 crafted frames that fail the
// check, each right after a good frame or right before one, with noise full of header bytes
// between, count 25; the noise counts as bytes of no frame.
TEST(FrameReader, NoiseIsNoRejectedFrame) {
  RawFrame bad = exampleFrame();
  ++bad.apparentPower;
  const auto good = exampleFrame().bytes(), wrong = bad.bytes();
  // Header bytes five apart, never 39 apart.
  const Bytes noise = {0x01, 0x80, 0x02, 0x03, 0x80, 0x01, 0x80, 0x02, 0x03, 0x80, 0x01, 0x80, 0x02, 0x03, 0x80, 0x11, 0x80};
  Bytes stream;
  auto add = [&](const auto& bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); };
  std::size_t noiseBytes = 0;
  for (int k = 0; k < 25; ++k) {
    add(good);
    if (k % 2 == 0) {
      add(wrong);  // in step after a good frame
      add(noise);
    } else {
      add(noise);
      add(wrong);  // a good frame follows it
    }
    noiseBytes += noise.size() + frameSize;
  }
  add(good);
  std::mt19937 rng(31);
  for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<meterData> out;
    for (std::size_t at = 0; at < stream.size(); at += piece) reader.feed({stream.data() + at, std::min(piece, stream.size() - at)}, out);
    EXPECT_EQ(out.size(), 26u);
    EXPECT_EQ(reader.counts().rejected, 25u);
    EXPECT_EQ(reader.counts().skippedBytes, noiseBytes);
  }
}

// The simulated meter asked for its constants: its reply between the frames tells a reader
// that follows the replies where they come from, and counts as no frame of --frames.
TEST(FrameReader, FollowsTheSimulatedMetersReply) {
  char folder[] = "/tmp/frameReplyXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string input = std::string(folder) + "/in";
  uint8_t command[cl::kMaxCommandSize];
  const uint8_t size = cl::encodeCommand(cl::kRead, nullptr, command);
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(command), size);
  const std::string run = std::string(AC_SIM) + " --fast --stdout --start --frames 4 <" + input;
  FILE* sim = popen(run.c_str(), "r");
  ASSERT_NE(sim, nullptr);
  Bytes bytes;
  uint8_t buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, sim)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  ASSERT_EQ(pclose(sim), 0);
  unlink(input.c_str());
  rmdir(folder);
  ASSERT_EQ(bytes.size(), 5 * frameSize);  // four frames and the reply
  FrameReader reader;
  reader.followReplies();
  std::vector<Received> cut;
  reader.feed(bytes, cut);
  EXPECT_EQ(reader.counts().accepted, 4u);
  EXPECT_EQ(reader.counts().replies, 1u);
  EXPECT_EQ(reader.counts().rejected, 0u);
  ASSERT_TRUE(reader.constantsInUse().told);
  EXPECT_EQ(reader.constantsInUse().source, cl::kBuiltIn);
  EXPECT_EQ(reader.frameCheck().maxVrms(), FrameCheck(FrameCalibration::builtIn()).maxVrms());
}
