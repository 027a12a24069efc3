// Fixed-point operations of the engine and the start-up code: our own small set, written for
// a core with a 32 x 32 -> 32 multiply and no divide instruction. Every operation is inline
// and uses only 32-bit multiplies, shifts, additions and comparisons, so nothing pulls in a
// 64-bit multiply or divide routine or any floating-point code.
//
// Formats: an _iqN holds value x 2^N in a signed 32-bit integer.
#pragma once

#include <cstdint>

using _iq30 = int32_t;
using _iq29 = int32_t;
using _iq24 = int32_t;
using _iq23 = int32_t;
using _iq19 = int32_t;

// Forces inlining where a call would cost more than the body (the per-sample path is built
// with -Os for the board).
#define AC_ALWAYS_INLINE [[gnu::always_inline]] inline

namespace iq_detail {

// Exact unsigned 32 x 32 -> 64 product from 16-bit halves (four 16 x 16 -> 32 multiplies).
AC_ALWAYS_INLINE constexpr uint64_t umul32x32(uint32_t a, uint32_t b) {
  const uint32_t aLo = a & 0xFFFFu;
  const uint32_t aHi = a >> 16;
  const uint32_t bLo = b & 0xFFFFu;
  const uint32_t bHi = b >> 16;
  const uint32_t lo = aLo * bLo;
  const uint32_t hi = aHi * bHi;
  // Each cross product is below 2^32; their sum needs 33 bits, so it is added in 64 bits.
  const uint64_t mid = static_cast<uint64_t>(aLo * bHi) + static_cast<uint64_t>(aHi * bLo);
  return (static_cast<uint64_t>(hi) << 32) + (mid << 16) + lo;
}

// v x 2^16 for a signed 32-bit v, as a 64-bit value assembled from two words (low word
// v << 16, high word v >> 16 arithmetic), which a 32-bit core does without a 64-bit shift.
AC_ALWAYS_INLINE constexpr uint64_t shiftedBy16(int32_t v) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(v >> 16)) << 32) | (static_cast<uint32_t>(v) << 16);
}

// Exact signed 32 x 32 -> 64 product from 16-bit halves: the signed high halves and unsigned
// low halves give four partial products that each fit 32 bits exactly; they are added in
// 64 bits (modulo 2^64, where the sum is exact).
AC_ALWAYS_INLINE constexpr int64_t smul32x32(int32_t a, int32_t b) {
  const uint32_t aLo = static_cast<uint32_t>(a) & 0xFFFFu;
  const uint32_t bLo = static_cast<uint32_t>(b) & 0xFFFFu;
  const int32_t aHi = a >> 16;
  const int32_t bHi = b >> 16;
  const uint32_t low = aLo * bLo;
  const int32_t mid1 = aHi * static_cast<int32_t>(bLo);  // |.| < 2^31
  const int32_t mid2 = static_cast<int32_t>(aLo) * bHi;  // |.| < 2^31
  const int32_t high = aHi * bHi;                        // |.| <= 2^30
  const uint64_t sum = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) + low + shiftedBy16(mid1) +
                       shiftedBy16(mid2);
  return static_cast<int64_t>(sum);
}

// Signed Q(frac) quotient a x 2^frac / b, truncated toward zero, computed as
// floor((|a| x 2^frac - 1) / |b|): a quotient that would come out whole is one unit low
// (1 / 4096 in Q30 gives 262143), as the reciprocal-based library routine does; every
// caller relies only on "never rounded up". b = 0 gives 0x7FFFFFFF; a magnitude that does
// not fit saturates to 0x7FFFFFFF, or to 0x80000000 when the signs differ.
template <unsigned frac>
inline constexpr int32_t qdiv(int32_t a, int32_t b) {
  static_assert(frac >= 1 && frac <= 31);
  if (b == 0) return INT32_MAX;
  if (a == 0) return 0;
  const bool negative = (a < 0) != (b < 0);
  const uint32_t ua = a < 0 ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
  const uint32_t ub = b < 0 ? 0u - static_cast<uint32_t>(b) : static_cast<uint32_t>(b);
  // Dividend below 2^62 (|a| <= 2^31, frac <= 31 is checked against the quotient width).
  const uint64_t num = (static_cast<uint64_t>(ua) << frac) - 1u;
  // A quotient of 2^31 or more does not fit: that is num / 2^31 >= ub.
  if ((num >> 31) >= ub) return negative ? INT32_MIN : INT32_MAX;
  // Restoring division for the 31 low quotient bits. The partial remainder stays below
  // ub <= 2^31, so doubling it and shifting in one bit fits in 32 bits.
  uint32_t rem = static_cast<uint32_t>(num >> 31);
  uint32_t bits = static_cast<uint32_t>(num) << 1;  // dividend bits 30..0, from the top
  uint32_t q = 0;
  for (int i = 0; i < 31; ++i) {
    rem = (rem << 1) | (bits >> 31);
    bits <<= 1;
    q <<= 1;
    if (rem >= ub) {
      rem -= ub;
      q |= 1u;
    }
  }
  return negative ? static_cast<int32_t>(0u - q) : static_cast<int32_t>(q);
}

// floor(a x b / 2^frac), low 32 bits: exact product, arithmetic shift (toward minus
// infinity), no rounding and no saturation.
template <unsigned frac>
AC_ALWAYS_INLINE constexpr int32_t qmpy(int32_t a, int32_t b) {
  return static_cast<int32_t>(smul32x32(a, b) >> frac);
}

}  // namespace iq_detail

// Q30 quotient a x 2^30 / b (see iq_detail::qdiv for truncation, zero divisor, saturation).
inline constexpr _iq30 _IQ30div(int32_t a, int32_t b) { return iq_detail::qdiv<30>(a, b); }

// Q19 quotient a x 2^19 / b, same contract.
inline constexpr _iq19 _IQ19div(int32_t a, int32_t b) { return iq_detail::qdiv<19>(a, b); }

// Q30 product floor(a x b / 2^30), low 32 bits, no saturation.
AC_ALWAYS_INLINE constexpr _iq30 _IQ30mpy(int32_t a, int32_t b) { return iq_detail::qmpy<30>(a, b); }

// Q24 product floor(a x b / 2^24), low 32 bits, no saturation.
inline constexpr _iq24 _IQ24mpy(int32_t a, int32_t b) { return iq_detail::qmpy<24>(a, b); }

// Square root of a Q29 value as Q29, rounded to the nearest unit; x <= 0 gives 0.
// sqrt(x / 2^29) x 2^29 = sqrt(x x 2^29): the integer root of a 60-bit radicand, then
// rounded up when the remainder exceeds the root (radicand >= r^2 + r + 1 > (r + 1/2)^2).
inline constexpr _iq29 _IQ29sqrt(_iq29 x) {
  if (x <= 0) return 0;
  uint64_t rad = static_cast<uint64_t>(static_cast<uint32_t>(x)) << 29;  // below 2^60
  uint64_t root = 0;
  uint64_t bit = uint64_t{1} << 58;  // highest power of four not above 2^60
  while (bit != 0) {
    if (rad >= root + bit) {
      rad -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  // root < 2^30, rad is the remainder radicand - root^2.
  if (rad > root) ++root;
  return static_cast<_iq29>(root);
}
