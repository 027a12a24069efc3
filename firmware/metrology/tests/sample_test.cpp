// The per-sample path: conversion, DC removal, the interrupt's bookkeeping, the crossing
// logic with its guard, window and interpolation, and the hand-off.
#include <cmath>
#include <cstring>

#include "driverlib.h"
#include "em_losses.h"
#include "em_sample.h"
#include "engine_fixture.h"

namespace {

using PerSample = EngineTest;

TEST_F(PerSample, ConversionOfRawResults) {
  struct Case {
    uint16_t raw;
    int16_t offset;
    _iq23 sample;
  };
  const Case cases[] = {
      {2048, 0, 0},      {4095, 0, 8384512}, {0, 0, -8388608}, {2048, -7, -28672},
      {2049, 0, 4096},   {0, -2048, -16777216}, {4095, 2047, 16769024},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EM_convertAdcResult(c.raw, c.offset), c.sample) << c.raw << " " << c.offset;
  }
}

TEST_F(PerSample, HandlerFiltersTheConvertedPairCurrentFirst) {
  gADCOffset = -7;
  I_dc_estimate = 5 << 16;  // DC estimate 5 units
  V_dc_estimate = 0;
  feedPair(2100, 1000);
  int64_t i = I_dc_estimate;
  int64_t v = V_dc_estimate;
  int64_t iState = 5 << 16, vState = 0;
  const _iq23 iOut = metrology_dcFilter(&iState, (2100 - 7 - 2048) * 4096);
  const _iq23 vOut = metrology_dcFilter(&vState, (1000 - 7 - 2048) * 4096);
  EXPECT_EQ(phAISamples[0], iOut);
  EXPECT_EQ(phAVSamples[0], vOut);
  EXPECT_EQ(i, iState);
  EXPECT_EQ(v, vState);
  EXPECT_EQ(ping()->vDotProd, int64_t{vOut} * vOut);
  EXPECT_EQ(ping()->iDotProd, int64_t{iOut} * iOut);
  EXPECT_EQ(ping()->actPowDotProd, int64_t{vOut} * iOut);
  EXPECT_EQ(emPhaseBackground[0].vPrevSample, vOut);
  EXPECT_EQ(ping()->sampleCount, 1);
}

TEST_F(PerSample, DcFilterStepAndDecay) {
  int64_t state = 0;
  EXPECT_EQ(metrology_dcFilter(&state, 4096), 4096);
  EXPECT_EQ(state, 16384);

  // A constant input decays toward 0 with a time constant of 16384 pairs.
  state = 0;
  const _iq23 x = 1 << 22;
  _iq23 out = 0;
  for (int n = 0; n < 16384; ++n) out = metrology_dcFilter(&state, x);
  EXPECT_NEAR(static_cast<double>(out) / x, std::exp(-1.0), 0.002);
  for (int n = 0; n < 4 * 16384; ++n) out = metrology_dcFilter(&state, x);
  EXPECT_LT(std::abs(out), x / 100);

  // The estimate of a negative state rounds toward minus infinity: -1 / 65536 is -1.
  state = -1;
  EXPECT_EQ(metrology_dcFilter(&state, 0), 0);
  EXPECT_EQ(state, 3);
}

TEST_F(PerSample, ProductFromHalvesIsExactWithinRange) {
  const int32_t values[] = {0, 1, -1, 65535, -65536, 8384512, -8388608, 33554431, -33554432, 123456789, -(1 << 30)};
  for (int32_t a : values)
    for (int32_t b : values) EXPECT_EQ(int64mpy(a, b), int64_t{a} * b) << a << " * " << b;
}

TEST_F(PerSample, AllPassProductKeepsTheLow16BitsOfTheQ30Product) {
  // Coefficients of the table's range and the ends of int32; differences of two 16-bit
  // values (the all-pass input) and beyond.
  const int32_t coefficients[] = {-994121794, -990993941, -1, 0, 1, 1073741823, INT32_MIN, INT32_MAX};
  const int32_t deltas[] = {0, 1, -1, 2047, -2048, 4095, -4095, 32767, -32768, 65535, -65535, 123456, -7654321};
  for (int32_t g : coefficients)
    for (int32_t f : deltas)
      EXPECT_EQ(EM_q30ProductLow16(g, f), static_cast<uint32_t>(_IQ30mpy(g, f)) & 0xFFFFu) << g << " * " << f;
}

TEST_F(PerSample, OtherPendingIndicesChangeNothing) {
  feedPair(2100, 2200);  // one pair in, so that there is state to keep
  for (uint32_t index : {0u, 2u, 9u, 11u, 0xFFu}) {
    const EM_Metrology before = *ping();
    const int64_t vDc = V_dc_estimate;
    const _iq23 si = phAISamples[0], sv = phAVSamples[0];
    const EM_Phase_BG_Results bg = emPhaseBackground[0];
    host_board::adcLoadPair(3000, 3000, index);
    ADC0_IRQHandler();
    EXPECT_EQ(std::memcmp(&before, ping(), sizeof before), 0) << index;
    EXPECT_EQ(V_dc_estimate, vDc);
    EXPECT_EQ(phAISamples[0], si);
    EXPECT_EQ(phAVSamples[0], sv);
    EXPECT_EQ(emPhaseBackground[0].vPrevSample, bg.vPrevSample);
  }
  // Only the low 8 bits of the index are compared.
  host_board::adcLoadPair(3000, 3000, 0x10A);
  ADC0_IRQHandler();
  EXPECT_EQ(ping()->sampleCount, 2);
}

// Only the newest pair is kept, where the phase's sample pointers lead.
// Index 1, an ADC overflow: counted, the accumulating record marked and its cycle timer
// stopped; no pair is taken (the pair that overwrote the lost one raises the interrupt again).
TEST_F(PerSample, OverflowIsCountedAndMarksTheInterval) {
  feedPair(2100, 2200);
  const EM_Metrology before = *ping();
  host_board::adcLoadPair(3000, 3000, DL_ADC12_IIDX_OVERFLOW);
  ADC0_IRQHandler();
  EXPECT_EQ(emLossCounts.adcOverruns, 1);
  EXPECT_EQ(ping()->lostPairs, 1);
  EXPECT_EQ(ping()->cycleSampleCount, EM_CYCLE_TIMER_STOPPED);
  EXPECT_EQ(ping()->sampleCount, before.sampleCount);
  EXPECT_EQ(ping()->vDotProd, before.vDotProd);
  EXPECT_EQ(ping()->mainPeriod, before.mainPeriod);
  // The count stops at its top.
  emLossCounts.adcOverruns = 0xFFFF;
  host_board::adcLoadPair(3000, 3000, DL_ADC12_IIDX_OVERFLOW);
  ADC0_IRQHandler();
  EXPECT_EQ(emLossCounts.adcOverruns, 0xFFFF);
}

// The end of an interval while the foreground still holds the one before: no exchange, the
// interval dropped and counted, the accumulating record started afresh with its period state.
TEST_F(PerSample, HandOffSkippedWhileTheForegroundHoldsThePongRecord) {
  EM_Metrology* const accumulating = ping();
  EM_Metrology* const held = pong();
  phaseDataReady = 1;
  held->vDotProd = 1234;
  *accumulating = EM_Metrology{.sampleCount = 4095, .actPowDotProd = 11, .reactPowDotProd = 12, .vDotProd = 13,
                               .iDotProd = 14, .cycleSampleCount = 300, .reactPowGConst = -5, .mainPeriod = 20479,
                               .prevMainPeriod = 20479, .oneDivSC = 268435, .prevSampleCount = 4000,
                               .cycleCount = 50, .lostPairs = 1};
  feedPair(2048, 2048);  // the count is reached again: the interval ends
  EXPECT_EQ(ping(), accumulating);
  EXPECT_EQ(pong(), held);
  EXPECT_EQ(phaseDataReady, 1);
  EXPECT_EQ(emLossCounts.handOffSkipped, 1);
  EXPECT_EQ(held->vDotProd, 1234);
  EXPECT_EQ(accumulating->sampleCount, 0);
  EXPECT_EQ(accumulating->cycleCount, 0);
  EXPECT_EQ(accumulating->lostPairs, 0);
  EXPECT_EQ(accumulating->vDotProd, 0);
  EXPECT_EQ(accumulating->actPowDotProd, 0);
  EXPECT_EQ(accumulating->reactPowDotProd, 0);
  EXPECT_EQ(accumulating->iDotProd, 0);
  EXPECT_EQ(accumulating->mainPeriod, 20479u);
  EXPECT_EQ(accumulating->cycleSampleCount, 556);
  EXPECT_EQ(accumulating->oneDivSC, 268435);
  EXPECT_EQ(accumulating->prevSampleCount, 4000);
  EXPECT_EQ(accumulating->reactPowGConst, -5);

  // Once the foreground has let go, the next end hands over as before.
  phaseDataReady = 0;
  accumulating->cycleCount = 50;
  feedPair(2048, 2048);
  EXPECT_EQ(ping(), held);
  EXPECT_EQ(pong(), accumulating);
  EXPECT_EQ(phaseDataReady, 1);
  EXPECT_EQ(emLossCounts.handOffSkipped, 1);
}

TEST_F(PerSample, SamplePointersLeadToTheNewestPair) {
  for (int k = 0; k < 9; ++k) {
    feedPair(static_cast<uint16_t>(2000 + k), static_cast<uint16_t>(2100 + k));
    EXPECT_EQ(emPhaseConfiguration[0].currentSamplePtr, &phAISamples[0]);
    EXPECT_EQ(emPhaseConfiguration[0].voltageSamplePtr, &phAVSamples[0]);
    EXPECT_EQ(*emPhaseConfiguration[0].voltageSamplePtr, emPhaseBackground[0].vPrevSample);
  }
}

// Drives EM_calcFreqPeriod with one previous and one current voltage sample.
struct Crossing {
  EM_Metrology metro{};
  EM_Phase_BG_Results bg{};
  EM_Phase_Configuration phase{};
  _iq23 v = 0, i = 0;

  Crossing(uint16_t c, uint32_t mainPeriod) {
    metro.cycleSampleCount = c;
    metro.mainPeriod = mainPeriod;
    phase.voltageSamplePtr = &v;
    phase.currentSamplePtr = &i;
  }
  void step(_iq23 previous, _iq23 current) {
    bg.vPrevSample = previous;
    v = current;
    EM_calcFreqPeriod(&metro, &phase, &bg);
  }
};

TEST_F(PerSample, InterpolationExamples) {
  struct Case {
    _iq23 vp, v;
    uint32_t mainPeriod;
    uint16_t cycleSampleCount;
  };
  const Case cases[] = {
      {-100, 300, 20032, 192}, {-300, 100, 20096, 64}, {-5, 3, 20080, 96},
      {-1000, 1, 20127, 2},    {-500, 0, 20128, 0},
  };
  for (const auto& c : cases) {
    Crossing x(20000, 20000);
    x.step(c.vp, c.v);
    EXPECT_EQ(x.metro.mainPeriod, c.mainPeriod) << c.vp << " -> " << c.v;
    EXPECT_EQ(x.metro.cycleSampleCount, c.cycleSampleCount) << c.vp << " -> " << c.v;
    EXPECT_EQ(x.metro.cycleCount, 1) << c.vp << " -> " << c.v;
  }
}

TEST_F(PerSample, InterpolationStaysWithinItsErrorBounds) {
  // samples never exceeds floor(256 vp / (vp - v)), and falls short by at most 1 when the
  // step is 4000 or more, by at most 5 when it is 256 or more.
  for (int32_t step : {256, 1000, 4000, 65536, 1000000}) {
    for (int32_t k = 1; k < 64; ++k) {
      const _iq23 vp = -static_cast<int32_t>(static_cast<int64_t>(step) * k / 64);
      const _iq23 v = vp + step;
      Crossing x(20000, 0);
      x.step(vp, v);
      const int32_t samples = 256 - x.metro.cycleSampleCount;
      const int64_t exact = (int64_t{256} * -vp) / step;
      EXPECT_LE(samples, exact) << vp << " " << v;
      EXPECT_GE(samples, exact - (step >= 4000 ? 1 : 5)) << vp << " " << v;
    }
  }
}

TEST_F(PerSample, GlitchGuard) {
  struct Case {
    _iq23 vp, v;
    bool processed;
  };
  const Case cases[] = {
      {-4194304, 4194304, true},   // step of exactly 2^23: a crossing
      {-4194304, 4194305, false},  // 2^23 + 1: ignored
      {100, 100 + 8388609, false},
      {100 + 8388609, 100, false},
      {100, 100 + 8388608, true},  // processed: not a crossing, time advances
  };
  for (const auto& c : cases) {
    Crossing x(20000, 20000);
    x.step(c.vp, c.v);
    if (c.processed) {
      EXPECT_NE(x.metro.cycleSampleCount, 20000) << c.vp << " -> " << c.v;
    } else {
      // No crossing, but the pair's time counts.
      EXPECT_EQ(x.metro.cycleSampleCount, 20256) << c.vp << " -> " << c.v;
      EXPECT_EQ(x.metro.mainPeriod, 20000u);
      EXPECT_EQ(x.metro.cycleCount, 0);
    }
  }
}

TEST_F(PerSample, OnlyRisingCrossingsCount) {
  struct Case {
    _iq23 vp, v;
    uint16_t cycleSampleCount;
    uint8_t cycles;
  };
  const Case cases[] = {
      {0, 5, 20256, 0},     // from exactly 0: not a crossing
      {5, -5, 20256, 0},    // falling
      {-5, -1, 20256, 0},   // below zero throughout
      {-500, 0, 0, 1},      // onto 0: crossing on the current sample
  };
  for (const auto& c : cases) {
    Crossing x(20000, 20000);
    x.step(c.vp, c.v);
    EXPECT_EQ(x.metro.cycleSampleCount, c.cycleSampleCount) << c.vp << " -> " << c.v;
    EXPECT_EQ(x.metro.cycleCount, c.cycles) << c.vp << " -> " << c.v;
  }
}

TEST_F(PerSample, WindowBoundsAreExclusive) {
  struct Case {
    uint16_t minCount, maxCount, c;
    bool counted;
  };
  const Case cases[] = {
      {14979, 26214, 14979, false}, {14979, 26214, 14980, true}, {14979, 26214, 26213, true},
      {14979, 26214, 26214, false}, {14628, 25600, 14628, false}, {14628, 25600, 14629, true},
      {14628, 25600, 25599, true},  {14628, 25600, 25600, false}, {14628, 25600, 0, false},
  };
  for (const auto& c : cases) {
    HAL_ADC_minFreqCount = c.minCount;
    HAL_ADC_maxFreqCount = c.maxCount;
    Crossing x(c.c, 20000);
    x.step(-100, 300);
    if (c.counted) {
      EXPECT_EQ(x.metro.cycleCount, 1) << c.c;
      EXPECT_EQ(x.metro.mainPeriod, (c.c + 64u + 20000u) >> 1) << c.c;
      EXPECT_EQ(x.metro.cycleSampleCount, 192) << c.c;
    } else {
      EXPECT_EQ(x.metro.cycleCount, 0) << c.c;
      EXPECT_EQ(x.metro.mainPeriod, 20000u) << c.c;
      // Too short a cycle: timing starts again at this pair; too long: at the crossing.
      EXPECT_EQ(x.metro.cycleSampleCount, c.c >= c.maxCount ? 192 : 0) << c.c;
    }
  }
}

// The cycle timer stops at its top instead of wrapping (at 256 samples, 64 ms, a wrapped
// count would fall back into the window).
TEST_F(PerSample, CycleTimeStopsAtItsTop) {
  Crossing x(1234, 0);
  for (int n = 0; n < 256; ++n) x.step(10, 20);
  EXPECT_EQ(x.metro.cycleSampleCount, EM_CYCLE_TIMER_STOPPED);
  Crossing y(65435, 0);
  y.step(10, 20);
  EXPECT_EQ(y.metro.cycleSampleCount, EM_CYCLE_TIMER_STOPPED);
  Crossing z(65279, 0);
  z.step(10, 20);
  EXPECT_EQ(z.metro.cycleSampleCount, 65535);
  // Through a spike too.
  Crossing g(65500, 0);
  g.step(-4194304, 4194305);
  EXPECT_EQ(g.metro.cycleSampleCount, EM_CYCLE_TIMER_STOPPED);
}

// A crossing after too long a cycle ends none, and times the next one from itself.
TEST_F(PerSample, TooLongACycleRestartsTheTimerAtTheCrossing) {
  Crossing x(EM_CYCLE_TIMER_STOPPED, 20000);
  x.step(-100, 300);  // crossing a quarter of the way: 64 of 256
  EXPECT_EQ(x.metro.cycleCount, 0);
  EXPECT_EQ(x.metro.mainPeriod, 20000u);
  EXPECT_EQ(x.metro.cycleSampleCount, 192);
}

TEST_F(PerSample, HandOffCarriesTheRunningStateAndTheForegroundMemory) {
  EM_Metrology* const finished = ping();
  EM_Metrology* const cleared = pong();
  *finished = EM_Metrology{.sampleCount = 4000, .actPowDotProd = 11, .reactPowDotProd = 12, .vDotProd = 13,
                           .iDotProd = 14, .cycleSampleCount = 77, .reactPowGConst = -5, .mainPeriod = 20479,
                           .prevMainPeriod = 1, .oneDivSC = 2, .prevSampleCount = 3, .cycleCount = 50, .lostPairs = 0};
  *cleared = EM_Metrology{.sampleCount = 0, .actPowDotProd = 0, .reactPowDotProd = 0, .vDotProd = 0,
                          .iDotProd = 0, .cycleSampleCount = 999, .reactPowGConst = -6, .mainPeriod = 20000,
                          .prevMainPeriod = 20470, .oneDivSC = 268435, .prevSampleCount = 4000, .cycleCount = 0, .lostPairs = 0};
  EM_perDataChunk(&gEmSWConfig, &gEmSWResult, 0);

  EXPECT_EQ(ping(), cleared);
  EXPECT_EQ(pong(), finished);
  EXPECT_EQ(emMetrologyPingArray[0], cleared);
  EXPECT_EQ(emMetrologyPongArray[0], finished);
  // New accumulating record: the running crossing state, nothing else.
  EXPECT_EQ(cleared->mainPeriod, 20479u);
  EXPECT_EQ(cleared->cycleSampleCount, 77);
  EXPECT_EQ(cleared->reactPowGConst, -6);
  EXPECT_EQ(cleared->prevMainPeriod, 20470u);
  EXPECT_EQ(cleared->oneDivSC, 268435);
  EXPECT_EQ(cleared->prevSampleCount, 4000);
  EXPECT_EQ(cleared->sampleCount, 0);
  // Finished record: the foreground's memory, its own sums and counts.
  EXPECT_EQ(finished->prevMainPeriod, 20470u);
  EXPECT_EQ(finished->oneDivSC, 268435);
  EXPECT_EQ(finished->prevSampleCount, 4000);
  EXPECT_EQ(finished->mainPeriod, 20479u);
  EXPECT_EQ(finished->cycleSampleCount, 77);
  EXPECT_EQ(finished->reactPowGConst, -6);  // chosen for prevMainPeriod, travels with it
  EXPECT_EQ(finished->sampleCount, 4000);
  EXPECT_EQ(finished->vDotProd, 13);
  EXPECT_EQ(finished->cycleCount, 50);
}

TEST_F(PerSample, TheFiftiethCrossingEndsTheIntervalAndIsIncluded) {
  EM_Metrology* const accumulating = ping();
  accumulating->cycleCount = 49;
  accumulating->cycleSampleCount = 20000;
  accumulating->mainPeriod = 20480;
  accumulating->sampleCount = 3999;
  emPhaseBackground[0].vPrevSample = -409600;
  phaseDataReady = 0x80;

  feedPair(2048, 2148);  // voltage +100 counts: 409600 before DC removal, positive after

  EXPECT_EQ(phaseDataReady, 0x81);
  EXPECT_EQ(pong(), accumulating);
  EXPECT_EQ(accumulating->cycleCount, 50);
  EXPECT_EQ(accumulating->sampleCount, 4000);
  const int64_t v = phAVSamples[0];
  EXPECT_GT(v, 0);
  EXPECT_EQ(accumulating->vDotProd, v * v);
  EXPECT_EQ(ping()->mainPeriod, accumulating->mainPeriod);
  EXPECT_EQ(ping()->cycleSampleCount, accumulating->cycleSampleCount);
}

TEST_F(PerSample, WithoutCrossingsEveryIntervalHolds4097Pairs) {
  for (int interval = 0; interval < 3; ++interval) {
    for (int n = 1; n <= 4097; ++n) {
      feedPair(2048, 2048);
      ASSERT_EQ(phaseDataReady & 1, n == 4097 ? 1 : 0) << "pair " << n;
    }
    EXPECT_EQ(pong()->sampleCount, 4097);
    EXPECT_EQ(pong()->cycleCount, 0);
    EM_processForegroundData(0);
    EXPECT_EQ(emPhaseResult[0].frequency, 0);
    phaseDataReady = 0;
  }
}

}  // namespace
