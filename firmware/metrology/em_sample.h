// The per-sample path of the ADC interrupt: conversion, DC removal, dot products, 90-degree
// all-pass, zero crossings and the interval hand-off. Everything is inline so that the
// handler compiles into one function without calls; no division, no 64 x 64 multiply.
//
// Wrapping arithmetic (64-bit sums, 16-bit counters) is done on unsigned types.
#pragma once

#include <cstdint>

#include "iqmath.h"
#include "meter.h"

// Longest interval: it ends at the latest on the pair after which sampleCount exceeds this.
inline constexpr int16_t EM_MAX_INTERVAL_SAMPLES = 4096;

// A voltage step between two pairs larger than this (1.0 in _iq23) is not taken as a crossing.
inline constexpr uint32_t EM_GLITCH_LIMIT = 8388608u;

// Raw 12-bit ADC result to an _iq23 sample (full scale +-1.0), corrected by the offset in
// counts: ((int16) raw + offset - 2048) x 4096.
AC_ALWAYS_INLINE _iq23 EM_convertAdcResult(uint16_t raw, int16_t offset) {
  const int32_t counts = static_cast<int32_t>(static_cast<int16_t>(raw)) + offset - 2048;
  return static_cast<_iq23>(static_cast<uint32_t>(counts) << 12);
}

// Single-pole DC estimate with coefficient 2^-14 (time constant 16384 pairs), subtracted
// from x. State *p: estimate in _iq23 units x 65536.
AC_ALWAYS_INLINE _iq23 metrology_dcFilter(int64_t* p, _iq23 x) {
  const int64_t s = *p;
  const int32_t e = static_cast<int32_t>(s >> 16);
  const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(e));
  const uint64_t updated = static_cast<uint64_t>(s) + (static_cast<uint64_t>(static_cast<int64_t>(d)) << 2);
  *p = static_cast<int64_t>(updated);
  const int32_t eNew = static_cast<int32_t>(static_cast<int64_t>(updated) >> 16);
  return static_cast<_iq23>(static_cast<uint32_t>(x) - static_cast<uint32_t>(eNew));
}

// Signed 64-bit product from 16-bit halves with a 32-bit middle sum: exact for operands
// within +-2^30 (samples stay below 2^27).
AC_ALWAYS_INLINE int64_t int64mpy(int32_t Input1, int32_t Input2) {
  const uint32_t uLow = static_cast<uint32_t>(Input1) & 0xFFFFu;
  const uint32_t vLow = static_cast<uint32_t>(Input2) & 0xFFFFu;
  const int32_t uHigh = Input1 >> 16;
  const int32_t vHigh = Input2 >> 16;
  const uint32_t high = static_cast<uint32_t>(uHigh * vHigh);
  const uint32_t middle = uLow * static_cast<uint32_t>(vHigh) + static_cast<uint32_t>(uHigh) * vLow;
  const uint64_t low = uLow * vLow;
  const uint64_t sum = (static_cast<uint64_t>(high) << 32) + iq_detail::shiftedBy16(static_cast<int32_t>(middle)) + low;
  return static_cast<int64_t>(sum);
}

AC_ALWAYS_INLINE void EM_accumulate(int64_t* sum, int64_t product) {
  *sum = static_cast<int64_t>(static_cast<uint64_t>(*sum) + static_cast<uint64_t>(product));
}

// First-order all-pass y[n] = G (x[n] - y[n-1]) + x[n-1] on the voltage reduced to 16 bits
// (sample / 4096, +-1.0 = +-2048): lags the voltage by 90 degrees at the frequency G was
// chosen for. Its output, back on the _iq23 scale, times the current is summed.
AC_ALWAYS_INLINE void EM_calcReactivePowerMultAcc(EM_Metrology* metro, EM_Phase_Configuration* phase,
                                        EM_Phase_BG_Results* bgData) {
  const _iq23 v = *phase->voltageSamplePtr;
  const _iq23 i = *phase->currentSamplePtr;
  const int16_t voltage2 = static_cast<int16_t>(bgData->vPrevSample >> 12);
  const int16_t voltage = static_cast<int16_t>(v >> 12);
  const int32_t fbDelta = static_cast<int32_t>(voltage) - bgData->reactPowPrevV90;
  const int16_t vCorrected = static_cast<int16_t>(
      static_cast<uint32_t>(_IQ30mpy(metro->reactPowGConst, fbDelta)) + static_cast<uint32_t>(voltage2));
  const int32_t voltage_c = static_cast<int32_t>(vCorrected) * 4096;  // low 12 bits 0
  EM_accumulate(&metro->reactPowDotProd, int64mpy(voltage_c, i));
  bgData->reactPowPrevV90 = vCorrected;
}

// Rising zero crossings of the voltage, placed between two pairs to 1/256 sample, and the
// running mains period (1/256 sample) averaged at equal weights with each new cycle.
AC_ALWAYS_INLINE void EM_calcFreqPeriod(EM_Metrology* metro, EM_Phase_Configuration* phase,
                              EM_Phase_BG_Results* bgData) {
  const _iq23 v = *phase->voltageSamplePtr;
  const _iq23 vp = bgData->vPrevSample;

  // Glitch guard: a jump of more than full scale is not a crossing and does not count time.
  const uint32_t step = static_cast<uint32_t>(v) - static_cast<uint32_t>(vp);
  const uint32_t stepMagnitude = static_cast<int32_t>(step) < 0 ? 0u - step : step;
  if (stepMagnitude > EM_GLITCH_LIMIT) return;

  const uint16_t c = metro->cycleSampleCount;
  if (!(vp < 0 && v >= 0)) {
    metro->cycleSampleCount = static_cast<uint16_t>(c + 256u);
    return;
  }

  // Rising crossing: implausible when the cycle so far is outside the window.
  if (c <= *EMSWLIB_EM_HAL_ADC_minFreqCount || c >= *EMSWLIB_EM_HAL_ADC_maxFreqCount) {
    metro->cycleSampleCount = 0;
    return;
  }

  // Time from the previous pair to the crossing, 0 to 256: 256 x vp / (vp - v) from below,
  // by eight halvings of the step instead of a division.
  uint32_t samples = 256;
  if (v != 0) {
    const int32_t diffVoltage = vp - v;  // negative
    int32_t approxVoltage = 0;
    samples = 0;
    for (int k = 1; k <= 8; ++k) {
      samples <<= 1;
      const int32_t t = approxVoltage + (diffVoltage >> k);
      if (t >= vp) {
        approxVoltage = t;
        samples += 1;
      }
    }
  }

  metro->mainPeriod = (c + samples + metro->mainPeriod) >> 1;
  metro->cycleSampleCount = static_cast<uint16_t>(256u - samples);
  metro->cycleCount = static_cast<uint8_t>(metro->cycleCount + 1u);
}

// One pair into the accumulating record: the three plain dot products, the reactive one,
// the crossing logic (both still seeing the previous voltage in vPrevSample), then the count.
AC_ALWAYS_INLINE void EM_perSampleProc(EM_Metrology* metro, EM_Phase_Configuration* phase,
                             EM_Phase_BG_Results* bgData) {
  const _iq23 v = *phase->voltageSamplePtr;
  const _iq23 i = *phase->currentSamplePtr;
  EM_accumulate(&metro->vDotProd, int64mpy(v, v));
  EM_accumulate(&metro->iDotProd, int64mpy(i, i));
  EM_accumulate(&metro->actPowDotProd, int64mpy(v, i));
  EM_calcReactivePowerMultAcc(metro, phase, bgData);
  EM_calcFreqPeriod(metro, phase, bgData);
  bgData->vPrevSample = v;
  metro->sampleCount = static_cast<int16_t>(static_cast<uint16_t>(metro->sampleCount) + 1u);
}

// End of an interval: the finished record goes to the pong slot and the one the foreground
// cleared comes back to the ping slot. The running crossing state follows the new
// accumulating record; the foreground's reciprocal and period memory follows the finished
// one. All five values are read before any is written.
AC_ALWAYS_INLINE void EM_perDataChunk(EM_SW_Lib_Config_Handle* config, EM_SW_Lib_Result_Handle* result,
                            uint16_t phaseIdx) {
  (void)config;
  EM_Metrology** ping = &result->phaseMetrologyPing[phaseIdx];
  EM_Metrology** pong = &result->phaseMetrologyPong[phaseIdx];
  EM_Metrology* metroTempPtr = *ping;
  *ping = *pong;
  *pong = metroTempPtr;

  EM_Metrology* next = *ping;
  EM_Metrology* done = *pong;
  const uint32_t mainPeriod = done->mainPeriod;
  const uint16_t cycleSampleCount = done->cycleSampleCount;
  const uint32_t prevMainPeriod = next->prevMainPeriod;
  const uint16_t prevSampleCount = next->prevSampleCount;
  const _iq30 oneDivSC = next->oneDivSC;
  // The coefficient goes with prevMainPeriod, the period it was chosen for: the foreground
  // skips the selection while the period stands still, and without the carry the record it
  // skips would keep the coefficient of an older period for as long as the period holds.
  const _iq30 reactPowGConst = next->reactPowGConst;

  next->mainPeriod = mainPeriod;
  next->cycleSampleCount = cycleSampleCount;
  done->prevMainPeriod = prevMainPeriod;
  done->prevSampleCount = prevSampleCount;
  done->oneDivSC = oneDivSC;
  done->reactPowGConst = reactPowGConst;
}
