// The per-sample path of the ADC interrupt: conversion, DC removal, dot products, 90-degree
// all-pass, zero crossings and the interval hand-off. No division, no 64 x 64 multiply.
//
// Shaped for the Cortex-M0+ (eight low registers, a 32 x 32 -> 32 multiply), where this is
// the hottest code of the meter: every operation is inline and reads each value once into a
// local; each 64-bit sum is read, added to and written back in one place, its addend built
// from 32-bit partial products whose halves need no carry between them; the all-pass forms
// only the 16 bits of its Q30 product that it keeps; and the two rare paths (a rising
// crossing, the end of an interval) are functions of their own, so that the common path
// neither saves registers for them nor jumps over them.
//
// Wrapping arithmetic (64-bit sums, 16-bit counters) is done on unsigned types.
#pragma once

#include <cstdint>

#include "iqmath.h"
#include "meter.h"
#include "user_config.h"

// Longest interval: it ends at the latest on the pair after which sampleCount exceeds this.
inline constexpr int16_t EM_MAX_INTERVAL_SAMPLES = 4096;

// A voltage step between two pairs larger than this (1.0 in _iq23) is not taken as a crossing.
inline constexpr uint32_t EM_GLITCH_LIMIT = 8388608u;

// Where the cycle timer (cycleSampleCount) stops: above every accepted cycle length, so the
// next crossing ends no cycle but starts the timing afresh.
inline constexpr uint16_t EM_CYCLE_TIMER_STOPPED = 0xFFFFu;
static_assert(EM_HAL_ADC_MAX_FREQ_COUNT < EM_CYCLE_TIMER_STOPPED - 256u);

// Raw 12-bit ADC result to an _iq23 sample (full scale +-1.0), corrected by the offset in
// counts: ((int16) raw + offset - 2048) x 4096 (offset - 2048 first: the same for both
// results of a pair).
AC_ALWAYS_INLINE _iq23 EM_convertAdcResult(uint16_t raw, int16_t offset) {
  const int32_t counts = static_cast<int32_t>(static_cast<int16_t>(raw)) + (offset - 2048);
  return static_cast<_iq23>(static_cast<uint32_t>(counts) << 12);
}

// Single-pole DC estimate with coefficient 2^-14 (time constant 16384 pairs), subtracted
// from x. State *p: estimate in _iq23 units x 65536, i.e. the estimate is the low word of
// *p >> 16, and the update adds (x - estimate) x 4 (a 64-bit addend of low word d << 2 and
// high word d >> 30).
AC_ALWAYS_INLINE _iq23 metrology_dcFilter(int64_t* p, _iq23 x) {
  const uint64_t s = static_cast<uint64_t>(*p);
  const uint32_t e = static_cast<uint32_t>(s >> 16);
  const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(x) - e);
  const uint64_t step = (static_cast<uint64_t>(static_cast<uint32_t>(d >> 30)) << 32) | (static_cast<uint32_t>(d) << 2);
  const uint64_t updated = s + step;
  *p = static_cast<int64_t>(updated);
  return static_cast<_iq23>(static_cast<uint32_t>(x) - static_cast<uint32_t>(updated >> 16));
}

// The pair's samples where the sample pointers of the phase configuration lead.
AC_ALWAYS_INLINE void EM_storeSamples(_iq23 i, _iq23 v) {
  phAISamples[0] = i;
  phAVSamples[0] = v;
}

// Signed 64-bit product from 16-bit halves (low halves unsigned) with a 32-bit middle sum:
// exact for operands within +-2^30 (samples stay below 2^27). high x high and low x low
// form one 64-bit value without a carry between them, to which the middle sum is added.
AC_ALWAYS_INLINE int64_t int64mpy(int32_t Input1, int32_t Input2) {
  const uint32_t uLow = static_cast<uint32_t>(Input1) & 0xFFFFu;
  const uint32_t vLow = static_cast<uint32_t>(Input2) & 0xFFFFu;
  const int32_t uHigh = Input1 >> 16;
  const int32_t vHigh = Input2 >> 16;
  const uint32_t middle = uLow * static_cast<uint32_t>(vHigh) + static_cast<uint32_t>(uHigh) * vLow;
  const uint64_t outer = (static_cast<uint64_t>(static_cast<uint32_t>(uHigh * vHigh)) << 32) | (uLow * vLow);
  return static_cast<int64_t>(outer + iq_detail::shiftedBy16(static_cast<int32_t>(middle)));
}

AC_ALWAYS_INLINE void EM_accumulate(int64_t* sum, int64_t product) {
  *sum = static_cast<int64_t>(static_cast<uint64_t>(*sum) + static_cast<uint64_t>(product));
}

// Low 16 bits of _IQ30mpy(g, f), i.e. bits 30..45 of the exact product g x f. With
// g = gHigh 2^16 + gLow and f = fHigh 2^16 + fLow (low halves unsigned):
// g f = gLow fLow + (gHigh fLow + g fHigh) 2^16, and the bracket is needed modulo 2^30 only,
// so its 32-bit wrap-around does not matter: three multiplies instead of four.
AC_ALWAYS_INLINE uint32_t EM_q30ProductLow16(int32_t g, int32_t f) {
  const uint32_t gLow = static_cast<uint32_t>(g) & 0xFFFFu;
  const uint32_t fLow = static_cast<uint32_t>(f) & 0xFFFFu;
  const uint32_t bracket = static_cast<uint32_t>(g >> 16) * fLow + static_cast<uint32_t>(g) * static_cast<uint32_t>(f >> 16);
  const uint64_t product = static_cast<uint64_t>(gLow * fLow) + iq_detail::shiftedBy16(static_cast<int32_t>(bracket));
  return static_cast<uint32_t>(product >> 30) & 0xFFFFu;
}

// First-order all-pass y[n] = G (x[n] - y[n-1]) + x[n-1] on the voltage reduced to 16 bits
// (sample / 4096, +-1.0 = +-2048): lags the voltage by 90 degrees at the frequency G was
// chosen for. Its output, back on the _iq23 scale, times the current is summed.
// vPrevSample of bgData still holds the previous pair's voltage.
AC_ALWAYS_INLINE void EM_calcReactivePowerMultAcc(EM_Metrology* metro, const EM_Phase_Configuration* phase,
                                                  EM_Phase_BG_Results* bgData) {
  const _iq23 v = *phase->voltageSamplePtr;
  const _iq23 i = *phase->currentSamplePtr;
  const int16_t voltage2 = static_cast<int16_t>(bgData->vPrevSample >> 12);
  const int16_t voltage = static_cast<int16_t>(v >> 12);
  const int32_t fbDelta = static_cast<int32_t>(voltage) - bgData->reactPowPrevV90;
  const int16_t vCorrected =
      static_cast<int16_t>(EM_q30ProductLow16(metro->reactPowGConst, fbDelta) + static_cast<uint32_t>(voltage2));
  bgData->reactPowPrevV90 = vCorrected;
  const int32_t voltage_c = static_cast<int32_t>(vCorrected) * 4096;  // low 12 bits 0
  EM_accumulate(&metro->reactPowDotProd, int64mpy(voltage_c, i));
}

// A rising crossing between vPrevious (< 0) and v (>= 0), c the time since the last one:
// implausible when the cycle so far is outside the window (too short: the timer starts
// again at 0; too long: it starts at the crossing, placed as below); otherwise the crossing
// is placed between the two pairs to 1/256 sample, the running mains period (1/256 sample)
// is averaged at equal weights with the new cycle, and the cycle is counted.
[[gnu::noinline]] void EM_countCrossing(EM_Metrology* metro, uint16_t c, _iq23 v, _iq23 vPrevious);

// The time since the last rising crossing one pair later, 1/256 sample. It stops at
// EM_CYCLE_TIMER_STOPPED rather than wrap, so that a cycle of any length beyond the window,
// however long the voltage was away, is taken as too long.
AC_ALWAYS_INLINE uint16_t EM_cycleTimerStep(uint16_t c) {
  const uint32_t next = uint32_t{c} + 256u;
  if ((next >> 16) != 0) [[unlikely]]
    return EM_CYCLE_TIMER_STOPPED;
  return static_cast<uint16_t>(next);
}

// Rising zero crossings of the voltage, placed between two pairs to 1/256 sample, and the
// running mains period. vPrevSample of bgData still holds the previous pair's voltage.
AC_ALWAYS_INLINE void EM_calcFreqPeriod(EM_Metrology* metro, const EM_Phase_Configuration* phase,
                                        EM_Phase_BG_Results* bgData) {
  const _iq23 v = *phase->voltageSamplePtr;
  const _iq23 vp = bgData->vPrevSample;
  const uint16_t c = metro->cycleSampleCount;

  // Glitch guard: a jump of more than full scale is not a crossing, but its time counts.
  const uint32_t step = static_cast<uint32_t>(v) - static_cast<uint32_t>(vp);
  const uint32_t stepMagnitude = static_cast<int32_t>(step) < 0 ? 0u - step : step;
  if (stepMagnitude > EM_GLITCH_LIMIT) [[unlikely]] {
    metro->cycleSampleCount = EM_cycleTimerStep(c);
    return;
  }

  // vp < 0 and v >= 0: the sign bit of vp & ~v.
  if (static_cast<int32_t>(static_cast<uint32_t>(vp) & ~static_cast<uint32_t>(v)) < 0) [[unlikely]] {
    EM_countCrossing(metro, c, v, vp);
  } else {
    metro->cycleSampleCount = EM_cycleTimerStep(c);
  }
}

// One pair into the accumulating record: the all-pass and the crossing logic (both still
// seeing the previous voltage in vPrevSample), then the count, then the three plain dot
// products. The steps touch separate fields except for vPrevSample, so their order is free;
// this one needs the fewest registers at once.
AC_ALWAYS_INLINE void EM_perSampleProc(EM_Metrology* metro, const EM_Phase_Configuration* phase,
                                       EM_Phase_BG_Results* bgData) {
  const _iq23 v = *phase->voltageSamplePtr;
  const _iq23 i = *phase->currentSamplePtr;
  EM_calcReactivePowerMultAcc(metro, phase, bgData);
  EM_calcFreqPeriod(metro, phase, bgData);
  bgData->vPrevSample = v;
  metro->sampleCount = static_cast<int16_t>(static_cast<uint16_t>(metro->sampleCount) + 1u);
  EM_accumulate(&metro->actPowDotProd, int64mpy(v, i));
  EM_accumulate(&metro->vDotProd, int64mpy(v, v));
  EM_accumulate(&metro->iDotProd, int64mpy(i, i));
}

// The interval ends at the nominalCycles-th accepted cycle or after 4097 pairs.
AC_ALWAYS_INLINE bool EM_intervalComplete(const EM_Metrology* metro, uint8_t nominalCycles) {
  return metro->cycleCount == nominalCycles || metro->sampleCount > EM_MAX_INTERVAL_SAMPLES;
}

// The ADC overwrote a pair before the handler read it: counted, the accumulating record
// marked (its interval is not sent), and the cycle timer stopped, since the lost pairs'
// time is missing from it.
[[gnu::noinline]] void EM_noteAdcOverrun(EM_Metrology* metro);

// The end of an interval while the foreground still holds the record handed over before
// (bit 0 of phaseDataReady set): no exchange. The interval is dropped and counted, and the
// accumulating record starts a new one; the running crossing state and the foreground's
// reciprocal and period memory stay.
[[gnu::noinline]] void EM_skipHandOff(EM_Metrology* metro);

// End of an interval: the finished record goes to the pong slot and the one the foreground
// cleared comes back to the ping slot. The running crossing state follows the new
// accumulating record; the foreground's reciprocal and period memory follows the finished
// one. All six values are read before any is written.
[[gnu::noinline]] void EM_perDataChunk(const EM_SW_Lib_Config_Handle* config, const EM_SW_Lib_Result_Handle* result,
                                       uint16_t phaseIdx);
