// The steps of the interval computation and the 64-bit helpers they use. Integer fixed
// point only; 64-bit scaling is built from 32 x 32 -> 64 products (themselves from 16-bit
// halves), so the same record gives the same result bits on every machine.
#pragma once

#include <cstdint>

#include "iqmath.h"
#include "metrology.h"

// Fewer mains cycles than this in an interval: no frequency (0).
inline constexpr uint8_t EM_MIN_CYCLES_FOR_FREQUENCY = 40;

// ---- 64-bit helpers -----------------------------------------------------------------------

// floor(x x y / 2^30) modulo 2^64, x an unsigned 64-bit value as {low word, high word}.
inline uint64_t mul64u_64_q30(const uint32_t* x, uint32_t y) {
  const uint64_t lo = iq_detail::umul32x32(x[0], y);
  const uint64_t hi = iq_detail::umul32x32(x[1], y);
  return (lo >> 30) + (hi << 2);
}

// floor(x x y / 2^30) (toward minus infinity) modulo 2^64, x a signed 64-bit value as
// {low word, high word}; the result holds a signed value.
inline uint64_t mul64_64_q30(const uint32_t* x, uint32_t y) {
  const uint64_t lo = iq_detail::umul32x32(x[0], y);
  // Signed high word times unsigned y: the unsigned product, less 2^32 y when negative.
  uint64_t hi = iq_detail::umul32x32(x[1], y);
  if (static_cast<int32_t>(x[1]) < 0) hi -= static_cast<uint64_t>(y) << 32;
  return (lo >> 30) + (hi << 2);
}

// Square root by shift and subtract: for h below 2^62 the result is 2 x floor(sqrt(h) x 2^31),
// the root in 32.32 fixed point whose high word is floor(sqrt(h)).
inline uint64_t isqrt64(uint64_t h) {
  uint64_t x = 0;  // root
  uint64_t y = 0;  // remainder
  for (int i = 0; i < 64; ++i) {
    x = (x << 1) | 1u;
    if (y < x) {
      x -= 2;
    } else {
      y -= x;
    }
    x += 1;
    y = (y << 2) | (h >> 62);
    h <<= 2;
  }
  return x;
}

inline void EM_splitWords(uint64_t v, uint32_t* words) {
  words[0] = static_cast<uint32_t>(v);
  words[1] = static_cast<uint32_t>(v >> 32);
}

// ---- Steps --------------------------------------------------------------------------------

// 1. Q30 reciprocal of the sample count, only when the count changed.
inline void EM_updateOneDivSC(EM_Metrology* metro) {
  const uint16_t count = static_cast<uint16_t>(metro->sampleCount);
  if (count == metro->prevSampleCount) return;
  metro->oneDivSC = _IQ30div(1, metro->sampleCount);
  metro->prevSampleCount = count;
}

// 2. Mains frequency in 0.01 Hz: freqSampling x 25600 / mainPeriod (mainPeriod counts
// 1/256 sample), worked out only when the period moved; 0 with too few cycles.
inline void EM_calcFreq(EM_Metrology* metro, EM_Phase_Results* result, const EM_Algorithm_Configuration* algo) {
  if (metro->cycleCount < EM_MIN_CYCLES_FOR_FREQUENCY || metro->mainPeriod == 0) {
    // A zero period cannot follow 40 accepted cycles; it reads as no frequency, not a trap.
    result->frequency = 0;
    return;
  }
  if (metro->mainPeriod == metro->prevMainPeriod) return;
  const uint32_t scaled = static_cast<uint32_t>(algo->freqSampling) * 25600u;
  result->frequency = static_cast<uint16_t>(scaled / metro->mainPeriod);
}

// Mean square (Q30 reciprocal times the sum, truncated), then the integer part of its root.
inline uint32_t EM_rootMeanSquare(int64_t dotProd, _iq30 oneDivSC) {
  uint32_t words[2];
  EM_splitWords(static_cast<uint64_t>(dotProd), words);
  const uint64_t meanSquare = mul64u_64_q30(words, static_cast<uint32_t>(oneDivSC));
  return static_cast<uint32_t>(isqrt64(meanSquare) >> 32);
}

// 4. RMS voltage: integer root (sample units) times voltageSF (Q24).
inline void EM_calcVRMSDivSqrt(EM_Metrology* metro, const EM_Phase_Configuration* phase, EM_Phase_Results* result) {
  const uint32_t tempV = EM_rootMeanSquare(metro->vDotProd, metro->oneDivSC);
  result->VRMS = static_cast<uint32_t>(
      _IQ24mpy(static_cast<int32_t>(tempV), static_cast<int32_t>(phase->phaseCalibPtr->voltageSF)));
}

// 5. RMS current, likewise with currentSF.
inline void EM_calcIRMSDivSqrt(EM_Metrology* metro, const EM_Phase_Configuration* phase, EM_Phase_Results* result) {
  const uint32_t tempI = EM_rootMeanSquare(metro->iDotProd, metro->oneDivSC);
  result->IRMS = static_cast<uint32_t>(
      _IQ24mpy(static_cast<int32_t>(tempI), static_cast<int32_t>(phase->phaseCalibPtr->currentSF)));
}

// Mean product, negated, back on the sample scale (>> 23, toward minus infinity), times a
// Q30 scale factor. The negation comes first: a mean of +1 gives -1, not 0.
inline int64_t EM_scaledPower(int64_t dotProd, _iq30 oneDivSC, uint32_t scaleFactor) {
  uint32_t words[2];
  EM_splitWords(static_cast<uint64_t>(dotProd), words);
  const uint64_t mean = mul64_64_q30(words, static_cast<uint32_t>(oneDivSC));
  const int64_t power = static_cast<int64_t>(0u - mean) >> 23;
  EM_splitWords(static_cast<uint64_t>(power), words);
  return static_cast<int64_t>(mul64_64_q30(words, scaleFactor));
}

// The residual cut-off: an active power whose magnitude does not exceed it reads 0.
inline int64_t EM_residualCutoff(int64_t activePower, const EM_Algorithm_Configuration* algo) {
  const int64_t cutoff = algo->residualPowerCutoff;
  if (cutoff != 0) {
    const uint64_t magnitude =
        activePower < 0 ? 0u - static_cast<uint64_t>(activePower) : static_cast<uint64_t>(activePower);
    // Signed comparison |P| <= cutoff; a negative cut-off keeps every value.
    if (cutoff > 0 && magnitude <= static_cast<uint64_t>(cutoff)) return 0;
  }
  return activePower;
}

// 6. Active power with the residual cut-off.
inline void EM_calcActivePowerDiv(EM_Metrology* metro, const EM_Phase_Configuration* phase, EM_Phase_Results* result,
                                  const EM_Algorithm_Configuration* algo) {
  result->activePower = EM_residualCutoff(
      EM_scaledPower(metro->actPowDotProd, metro->oneDivSC, phase->phaseCalibPtr->activePowerSF), algo);
}

// 7. Reactive power, no cut-off.
inline void EM_calcReactivePowerDiv(EM_Metrology* metro, const EM_Phase_Configuration* phase, EM_Phase_Results* result,
                                    const EM_Algorithm_Configuration* algo) {
  (void)algo;
  result->reactivePower =
      EM_scaledPower(metro->reactPowDotProd, metro->oneDivSC, phase->phaseCalibPtr->reactivePowerSF);
}

// ---- Phase correction ---------------------------------------------------------------------

// phaseCorrection counts 2^-16 rad: the angle by which the vector (active power, reactive
// power) is turned back after the interval, undoing a phase error of the current channel at
// the fundamental. As a Q30 angle it is phaseCorrection x 2^14, below 0.5 rad in magnitude.
inline constexpr int32_t EM_PHASE_TO_Q30 = 1 << 14;


// Cosine and sine of the correction, Q30, by their series to the second and third power: the
// correction stays within 10 degrees (0.175 rad), where the first omitted terms are below
// 4e-5 and 2e-6, and at the half degree of a typical current transformer below 3e-9.
// Products by the library's 64-bit multiply: once per interval, small code beats speed here.
struct EM_Rotation {
  int32_t cosine;
  int32_t sine;
};

inline int32_t EM_mulQ30(int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} * b) >> 30); }

inline EM_Rotation EM_phaseRotation(int16_t phaseCorrection) {
  constexpr int32_t kSixth = 178956971;  // 1/6, Q30
  const int32_t t = static_cast<int32_t>(phaseCorrection) * EM_PHASE_TO_Q30;
  const int32_t t2 = EM_mulQ30(t, t);
  EM_Rotation r;
  r.sine = t - EM_mulQ30(EM_mulQ30(t2, t), kSixth);
  r.cosine = (int32_t{1} << 30) - (t2 >> 1);
  return r;
}

// After 6 and 7 (without the cut-off) when there is a phase correction: the vector of the two
// powers turned by it (P' = P cos - Q sin, Q' = Q cos + P sin, truncated toward minus
// infinity), then the residual cut-off on P'. The scaled powers are below 2^29 in magnitude
// (mean products below 2^27 after the shift, factors below 4), so each fits a word.
// A call of its own: its frame is not added to the frame writer's on the foreground's stack.
[[gnu::noinline]] inline void EM_correctPhase(EM_Phase_Results* result, int16_t phaseCorrection,
                                              const EM_Algorithm_Configuration* algo) {
  const auto p = static_cast<int32_t>(result->activePower);
  const auto q = static_cast<int32_t>(result->reactivePower);
  const EM_Rotation r = EM_phaseRotation(phaseCorrection);
  const int64_t activePower = (int64_t{p} * r.cosine - int64_t{q} * r.sine) >> 30;
  result->reactivePower = (int64_t{q} * r.cosine + int64_t{p} * r.sine) >> 30;
  result->activePower = EM_residualCutoff(activePower, algo);
}

inline uint64_t EM_magnitude(int64_t v) {
  return v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// 8. Apparent power floor(sqrt(P^2 + Q^2)). Magnitudes of 2^30 and more are first brought
// below 2^30 by k one-bit shifts and the root scaled back by 2^k.
inline void EM_calcApparentPower(EM_Phase_Results* result) {
  uint64_t a = EM_magnitude(result->activePower);
  uint64_t b = EM_magnitude(result->reactivePower);
  int shift = 32;  // the root is 32.32 fixed point
  if (a >= (uint64_t{1} << 30) || b >= (uint64_t{1} << 30)) {
    bool wasAbove31;
    do {
      wasAbove31 = a > 0x7FFFFFFFu || b > 0x7FFFFFFFu;
      a >>= 1;
      b >>= 1;
      --shift;
    } while (wasAbove31);
  }
  // a, b < 2^30: squares from 16-bit halves, sum below 2^61.
  const uint64_t sumSquares = iq_detail::umul32x32(static_cast<uint32_t>(a), static_cast<uint32_t>(a)) +
                              iq_detail::umul32x32(static_cast<uint32_t>(b), static_cast<uint32_t>(b));
  result->apparentPower = static_cast<int64_t>(isqrt64(sumSquares)) >> shift;
}

// 9. Power factor |P| / S x 10000 from magnitudes, 0 to 10000, truncated: both normalised
// until bit 62 of one is set, then a 32 / 16-bit quotient in Q16 scaled by 10000 / 65536.
inline void EM_calcPowerFactor(EM_Phase_Results* result) {
  if (result->activePower == 0 || result->apparentPower == 0) {
    result->powerFactor = 0;
    return;
  }
  uint64_t p = EM_magnitude(result->activePower);
  uint64_t x = EM_magnitude(result->apparentPower);
  constexpr uint64_t kTop2 = uint64_t{3} << 62;
  constexpr uint64_t kBit62 = uint64_t{1} << 62;
  if ((x & kTop2) == 0) {
    do {
      p <<= 1;
      x <<= 1;
    } while (((p | x) & kBit62) == 0);
  }
  const uint32_t num = static_cast<uint32_t>(p >> 32);
  const uint32_t den = static_cast<uint32_t>(x >> 32) >> 16;
  // Unsigned quotient (the same as the signed one for every P, S the engine produces); a
  // ratio of 1.0 or more, or a denominator that vanished, reads as 10000.
  if (den == 0) {
    result->powerFactor = 10000;
    return;
  }
  const uint32_t q = num / den;  // Q16
  if (q >= 65536u) {
    result->powerFactor = 10000;
    return;
  }
  const int32_t pf = static_cast<int32_t>((q * 10000u) >> 16);
  result->powerFactor = pf >= 10000 ? 10000 : pf;
}

// 10. Empties the record for its next interval (the mark of lost pairs too); the period
// state and caches stay.
inline void EM_clearMetrology(EM_Metrology* metro) {
  metro->actPowDotProd = 0;
  metro->reactPowDotProd = 0;
  metro->vDotProd = 0;
  metro->iDotProd = 0;
  metro->prevSampleCount = static_cast<uint16_t>(metro->sampleCount);
  metro->sampleCount = 0;
  metro->cycleCount = 0;
  metro->lostPairs = 0;
}
