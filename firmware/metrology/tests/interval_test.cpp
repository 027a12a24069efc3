// The interval computation: its 64-bit helpers, every step with the values worked out for
// it, the power factor's truncation, the cut-off, magnitudes beyond 2^30, the clear and the
// result-frame hook.
#include <cmath>
#include <random>

#include "em_interval.h"
#include "engine_fixture.h"

namespace {

using Interval = EngineTest;

__int128 isqrt128(__int128 n) {
  __int128 r = static_cast<__int128>(std::sqrt(static_cast<long double>(n)));
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

TEST_F(Interval, SquareRootExamplesAndContract) {
  EXPECT_EQ(isqrt64(4), uint64_t{1} << 33);
  EXPECT_EQ(isqrt64(uint64_t{1} << 32), uint64_t{1} << 48);
  EXPECT_EQ(isqrt64(2), 6074000998ull);
  EXPECT_EQ(isqrt64(0), 0u);
  std::mt19937_64 rng(3);
  for (int k = 0; k < 20000; ++k) {
    const uint64_t h = rng() >> (2 + k % 60);  // below 2^62, all magnitudes
    const __int128 root = isqrt128(static_cast<__int128>(h) << 62);  // floor(sqrt(h) 2^31)
    ASSERT_EQ(isqrt64(h), static_cast<uint64_t>(2 * root)) << h;
  }
}

TEST_F(Interval, Q30ScalingOfSixtyFourBitValues) {
  std::mt19937_64 rng(5);
  for (int k = 0; k < 20000; ++k) {
    const uint64_t x = rng() >> (k % 40);
    const uint32_t y = static_cast<uint32_t>(rng());
    const uint32_t words[2] = {static_cast<uint32_t>(x), static_cast<uint32_t>(x >> 32)};
    const unsigned __int128 pu = static_cast<unsigned __int128>(x) * y;
    ASSERT_EQ(mul64u_64_q30(words, y), static_cast<uint64_t>(pu >> 30));
    const __int128 ps = static_cast<__int128>(static_cast<int64_t>(x)) * y;
    ASSERT_EQ(static_cast<int64_t>(mul64_64_q30(words, y)), static_cast<int64_t>(ps >> 30));
  }
  const uint32_t minusOne[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_EQ(static_cast<int64_t>(mul64_64_q30(minusOne, 1)), -1);  // toward minus infinity
}

TEST_F(Interval, ReciprocalOfTheSampleCount) {
  struct Case {
    int16_t sampleCount;
    uint16_t prevSampleCount;
    _iq30 before, after;
  };
  const Case cases[] = {
      {4000, 3999, 0, 268435}, {4096, 0, 0, 262143}, {4097, 4096, 262143, 262080},
      {4000, 4000, 12345, 12345},  // unchanged count: no division, whatever the cache holds
      {1, 0, 0, 0x3FFFFFFF},
  };
  for (const auto& c : cases) {
    EM_Metrology m{};
    m.sampleCount = c.sampleCount;
    m.prevSampleCount = c.prevSampleCount;
    m.oneDivSC = c.before;
    EM_updateOneDivSC(&m);
    EXPECT_EQ(m.oneDivSC, c.after) << c.sampleCount;
    EXPECT_EQ(m.prevSampleCount, static_cast<uint16_t>(c.sampleCount));
  }
}

TEST_F(Interval, FrequencyFromThePeriod) {
  struct Case {
    uint16_t rate;
    uint8_t cycles;
    uint32_t mainPeriod, prevMainPeriod;
    uint16_t before, after;
  };
  const Case cases[] = {
      {4096, 39, 20971, 0, 5000, 0},       // too few cycles
      {4096, 40, 20000, 1, 0, 5242},
      {4096, 50, 20971, 0, 0, 5000},
      {4096, 50, 20971, 20971, 4321, 4321},  // period unchanged: value kept
      {4096, 50, 21845, 0, 0, 4800},
      {4096, 50, 20164, 0, 0, 5200},
      {4000, 50, 20479, 0, 0, 5000},
      {4000, 50, 20770, 0, 0, 4930},
      {4000, 50, 0, 20000, 4321, 0},        // a zero period gives no frequency
      {4000, 255, 1, 0, 0, 32768},          // low 16 bits of 102400000
  };
  for (const auto& c : cases) {
    emAlgorithmConfig.freqSampling = c.rate;
    EM_Metrology m{};
    m.cycleCount = c.cycles;
    m.mainPeriod = c.mainPeriod;
    m.prevMainPeriod = c.prevMainPeriod;
    EM_Phase_Results r{};
    r.frequency = c.before;
    EM_calcFreq(&m, &r, &emAlgorithmConfig);
    EXPECT_EQ(r.frequency, c.after) << c.rate << " " << int{c.cycles} << " " << c.mainPeriod;
    EXPECT_EQ(m.prevMainPeriod, c.prevMainPeriod);
  }
}

TEST_F(Interval, CoefficientFollowsTheComputedFrequency) {
  useRate4096();
  struct Case {
    uint32_t mainPeriod;
    uint16_t frequency;
    int entry;
  };
  // Entry (f - 4500) >> 1.
  const Case cases[] = {{20971, 5000, 250}, {21845, 4800, 150}, {20164, 5200, 350}, {20800, 5041, 270},
                        {17476, 6000, 750}, {23300, 4500, 0}};
  for (const auto& c : cases) {
    EM_Metrology* m = pong();
    m->sampleCount = 4096;
    m->cycleCount = 50;
    m->mainPeriod = c.mainPeriod;
    m->prevMainPeriod = 1;
    EM_processForegroundData(0);
    EXPECT_EQ(emPhaseResult[0].frequency, c.frequency);
    EXPECT_EQ(m->reactPowGConst, EM_reactPowTableEntry(&G_CONSTANT, c.entry)) << c.mainPeriod;
    EXPECT_EQ(m->prevMainPeriod, c.mainPeriod);
  }
  // Same period again: neither frequency nor coefficient is worked out anew.
  EM_Metrology* m = pong();
  m->cycleCount = 50;
  emPhaseResult[0].frequency = 4321;
  m->reactPowGConst = 7;
  EM_processForegroundData(0);
  EXPECT_EQ(emPhaseResult[0].frequency, 4321);
  EXPECT_EQ(m->reactPowGConst, 7);
}

TEST_F(Interval, RmsVoltageExample) {
  EM_Metrology* m = pong();
  m->sampleCount = 4000;
  m->prevSampleCount = 4000;
  m->oneDivSC = 268435;
  m->vDotProd = 4000LL * 5388000 * 5388000;
  m->iDotProd = 4000LL * 5388000 * 5388000;
  const uint32_t words[2] = {static_cast<uint32_t>(m->vDotProd), static_cast<uint32_t>(m->vDotProd >> 32)};
  const uint64_t meanSquare = mul64u_64_q30(words, 268435);
  EXPECT_EQ(meanSquare, 29030494684875ull);
  EXPECT_EQ(isqrt64(meanSquare) >> 32, 5387995u);
  EM_processForegroundData(0);
  EXPECT_EQ(emPhaseResult[0].VRMS, 3768363u);  // 230.003 V
  EXPECT_EQ(emPhaseResult[0].IRMS, static_cast<uint32_t>((5387995LL * 0x000D4951) >> 24));
}

struct PowerCase {
  int64_t actDot, reactDot, cutoff;
  int64_t p, q, s;
  int32_t pf;
};

constexpr int64_t kUnit = int64_t{1} << 23;  // one power unit as a mean product

const PowerCase kPowerCases[] = {
    {-3 * kUnit, -4 * kUnit, 0, 3, 4, 5, 5999},  // truncation: not 6000
    {3 * kUnit, 0, 0, -3, 0, 3, 10000},
    {0, -7 * kUnit, 0, 0, 7, 7, 0},
    {-kUnit, -kUnit, 0, 1, 1, 1, 10000},
    {1, 0, 0, -1, 0, 1, 10000},  // negated before the shift: +1 gives -1
    {-1000 * kUnit, 0, 1000, 0, 0, 0, 0},
    {1000 * kUnit, 0, 1000, 0, 0, 0, 0},
    {-1001 * kUnit, 0, 1000, 1001, 0, 1001, 10000},
    {-1000 * kUnit, -5 * kUnit, 1000, 0, 5, 5, 0},  // no cut-off for reactive power
    {-(int64_t{1} << 31) * kUnit, 0, 0, int64_t{1} << 31, 0, int64_t{1} << 31, 10000},
    {-((int64_t{1} << 31) + 12345) * kUnit, -(int64_t{1} << 30) * kUnit, 0, (int64_t{1} << 31) + 12345,
     int64_t{1} << 30, 2400970749, 8944},
};

class PowerCases : public EngineTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerCases, UnitFactors) {
  const PowerCase& c = GetParam();
  // Reciprocal and both scale factors 1: a dot product D gives floor(-D / 2^23).
  g_emPhaseCalibration[0].activePowerSF = 1u << 30;
  g_emPhaseCalibration[0].reactivePowerSF = 1u << 30;
  emAlgorithmConfig.residualPowerCutoff = c.cutoff;
  EM_Metrology* m = pong();
  m->sampleCount = 1000;
  m->prevSampleCount = 1000;
  m->oneDivSC = 1 << 30;
  m->actPowDotProd = c.actDot;
  m->reactPowDotProd = c.reactDot;
  EM_processForegroundData(0);
  EXPECT_EQ(emPhaseResult[0].activePower, c.p);
  EXPECT_EQ(emPhaseResult[0].reactivePower, c.q);
  EXPECT_EQ(emPhaseResult[0].apparentPower, c.s);
  EXPECT_EQ(emPhaseResult[0].powerFactor, c.pf);
}

INSTANTIATE_TEST_SUITE_P(All, PowerCases, ::testing::ValuesIn(kPowerCases));

TEST_F(Interval, ApparentPowerIsTheFloorOfTheHypotenuseBelowTwoToThe30) {
  std::mt19937_64 rng(11);
  for (int k = 0; k < 20000; ++k) {
    EM_Phase_Results r{};
    r.activePower = static_cast<int64_t>(rng() % (int64_t{1} << 31)) - (int64_t{1} << 30) + 1;
    r.reactivePower = static_cast<int64_t>(rng() % (int64_t{1} << 31)) - (int64_t{1} << 30) + 1;
    EM_calcApparentPower(&r);
    const __int128 sum = static_cast<__int128>(r.activePower) * r.activePower +
                         static_cast<__int128>(r.reactivePower) * r.reactivePower;
    ASSERT_EQ(r.apparentPower, static_cast<int64_t>(isqrt128(sum)));
    EM_calcPowerFactor(&r);
    ASSERT_GE(r.powerFactor, 0);
    ASSERT_LE(r.powerFactor, 10000);
    if (r.apparentPower > 1000) {
      const double exact = 10000.0 * std::abs(static_cast<double>(r.activePower)) / r.apparentPower;
      ASSERT_NEAR(r.powerFactor, exact, 2.0);
    }
  }
}

TEST_F(Interval, ClearKeepsThePeriodStateAndTheCaches) {
  EM_Metrology* m = pong();
  *m = EM_Metrology{.sampleCount = 4057, .actPowDotProd = 1, .reactPowDotProd = 2, .vDotProd = 3, .iDotProd = 4,
                    .cycleSampleCount = 99, .reactPowGConst = -8, .mainPeriod = 20770, .prevMainPeriod = 20770,
                    .oneDivSC = 264660, .prevSampleCount = 4057, .cycleCount = 50, .lostPairs = 0};
  EM_processForegroundData(0);
  EXPECT_EQ(m->actPowDotProd, 0);
  EXPECT_EQ(m->reactPowDotProd, 0);
  EXPECT_EQ(m->vDotProd, 0);
  EXPECT_EQ(m->iDotProd, 0);
  EXPECT_EQ(m->sampleCount, 0);
  EXPECT_EQ(m->cycleCount, 0);
  EXPECT_EQ(m->prevSampleCount, 4057);
  EXPECT_EQ(m->cycleSampleCount, 99);
  EXPECT_EQ(m->reactPowGConst, -8);
  EXPECT_EQ(m->mainPeriod, 20770u);
  EXPECT_EQ(m->prevMainPeriod, 20770u);
  EXPECT_EQ(m->oneDivSC, 264660);
  EXPECT_EQ(pong(), m);  // the slots are the interrupt's business
}

TEST_F(Interval, ResultFrameOnlyWhenTelemetryIsOn) {
  struct Case {
    uint8_t flag;
    size_t frames;
  };
  for (const Case c : {Case{0, 0}, Case{2, 0}, Case{255, 0}, Case{1, 1}}) {
    sentFrames().clear();
    datasendflag = c.flag;
    EM_Metrology* m = pong();
    m->sampleCount = 4000;
    m->vDotProd = 4000LL * 5388000 * 5388000;
    m->actPowDotProd = -4000 * 40 * kUnit;
    EM_processForegroundData(0);
    ASSERT_EQ(sentFrames().results.size(), c.frames) << int{c.flag};
    if (c.frames == 1) {
      // Sent after the results are stored.
      const EM_Phase_Results& sent = sentFrames().results[0];
      EXPECT_EQ(sent.VRMS, emPhaseResult[0].VRMS);
      EXPECT_EQ(sent.activePower, emPhaseResult[0].activePower);
      EXPECT_NE(sent.VRMS, 0u);
      EXPECT_NE(sent.activePower, 0);
    }
  }
}

}  // namespace
