// The fixed-point operations: the stated results and, over many operands, the contracts
// (quotient never rounded up and one unit low only when whole; floor products; rounded root).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "iqmath.h"

namespace {

struct DivCase {
  int32_t a, b, q30;
};

TEST(IqMath, Q30DivisionCases) {
  const DivCase cases[] = {
      {1, 4096, 262143},          // whole quotient 262144 comes out one unit low
      {1, 14745600, 72},          // 72.82
      {1, 4000, 268435},          // 268435.456
      {1, 4097, 262080},          // 262079.98
      {1, 3999, 268502},
      {1, 14400000, 74},          // 74.57
      {1, 1, 0x3FFFFFFF},         // 2^30, whole
      {1, 0, 0x7FFFFFFF},         // zero divisor
      {-1, 0, 0x7FFFFFFF},
      {0, 7, 0},
      {-1, 3, -357913941},        // truncated toward zero
      {1, -3, -357913941},
      {-1, -3, 357913941},
      {3, 2, 1610612735},         // 1.5, whole
      {5, 2, 0x7FFFFFFF},         // 2.5 does not fit Q30: saturates
      {-5, 2, INT32_MIN},         // ... negative when the signs differ
      {INT32_MIN, 1, INT32_MIN},
      {INT32_MAX, -1, INT32_MIN},
      {INT32_MAX, INT32_MAX, 0x3FFFFFFF},
      {1, INT32_MIN, 0},          // -2^-31 truncates to 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_IQ30div(c.a, c.b), c.q30) << c.a << " / " << c.b;
  }
}

TEST(IqMath, Q19DivisionCases) {
  EXPECT_EQ(_IQ19div(52428800, 262144000), 104857);  // 0.2 (104857.6)
  EXPECT_EQ(_IQ19div(0, 26214400), 0);
  EXPECT_EQ(_IQ19div(1, 0), 0x7FFFFFFF);
  EXPECT_EQ(_IQ19div(1 << 19, 1 << 19), (1 << 19) - 1);  // whole: one unit low
  EXPECT_EQ(_IQ19div(5000, 1), 0x7FFFFFFF);              // 5000 x 2^19 does not fit
}

// Reference: floor((|a| 2^N - 1) / |b|) with the sign applied and saturation.
template <unsigned N>
int32_t referenceDiv(int32_t a, int32_t b) {
  if (b == 0) return INT32_MAX;
  if (a == 0) return 0;
  const bool negative = (a < 0) != (b < 0);
  const __int128 num = (static_cast<__int128>(a < 0 ? -static_cast<int64_t>(a) : a) << N) - 1;
  const __int128 den = b < 0 ? -static_cast<int64_t>(b) : b;
  const __int128 q = num / den;
  if (q > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
  return static_cast<int32_t>(negative ? -q : q);
}

TEST(IqMath, DivisionMatchesContractOverRandomOperands) {
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int32_t> small(-70000, 70000);
  for (int k = 0; k < 100000; ++k) {
    const int32_t a = (k & 1) ? small(rng) : any(rng);
    const int32_t b = (k & 2) ? small(rng) : any(rng);
    ASSERT_EQ(_IQ30div(a, b), referenceDiv<30>(a, b)) << a << " / " << b;
    ASSERT_EQ(_IQ19div(a, b), referenceDiv<19>(a, b)) << a << " / " << b;
  }
  // Every sample count an interval can hold: floor(2^30 / n), one less at powers of two.
  for (int32_t n = 1; n <= 4097; ++n) {
    const int32_t exact = static_cast<int32_t>((int64_t{1} << 30) / n);
    const bool powerOfTwo = (n & (n - 1)) == 0;
    ASSERT_EQ(_IQ30div(1, n), powerOfTwo ? exact - 1 : exact) << n;
  }
}

TEST(IqMath, Q29SquareRoot) {
  EXPECT_EQ(_IQ29sqrt(0x40000000), 759250125);  // sqrt(2.0)
  EXPECT_EQ(_IQ29sqrt(1 << 29), 1 << 29);       // sqrt(1.0)
  EXPECT_EQ(_IQ29sqrt(0), 0);
  EXPECT_EQ(_IQ29sqrt(-5), 0);
  EXPECT_EQ(_IQ29sqrt(INT32_MIN), 0);
  std::mt19937 rng(99);
  std::uniform_int_distribution<int32_t> positive(1, INT32_MAX);
  for (int k = 0; k < 100000; ++k) {
    const int32_t x = positive(rng);
    const __int128 rad = static_cast<__int128>(x) << 29;
    const int64_t r = _IQ29sqrt(x);
    // Nearest: (r - 1/2)^2 <= rad < (r + 1/2)^2, i.e. 4 rad in [(2r-1)^2, (2r+1)^2).
    const __int128 lo = static_cast<__int128>(2 * r - 1) * (2 * r - 1);
    const __int128 hi = static_cast<__int128>(2 * r + 1) * (2 * r + 1);
    ASSERT_TRUE(4 * rad >= lo && 4 * rad < hi) << x;
  }
}

TEST(IqMath, ProductsAreFloorWithoutSaturation) {
  EXPECT_EQ(_IQ30mpy(-1, 1), -1);  // -2^-30 rounds toward minus infinity
  EXPECT_EQ(_IQ30mpy(1, 1), 0);
  EXPECT_EQ(_IQ30mpy(-992556732, 1000), -925);  // -924.4 -> -925
  EXPECT_EQ(_IQ30mpy(-992556732, -1000), 924);
  EXPECT_EQ(_IQ24mpy(5387995, 0x00B30BE0), 3768363);
  EXPECT_EQ(_IQ24mpy(INT32_MAX, INT32_MAX), static_cast<int32_t>((int64_t{INT32_MAX} * INT32_MAX) >> 24));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
  for (int k = 0; k < 100000; ++k) {
    const int32_t a = any(rng);
    const int32_t b = any(rng);
    const int64_t p = static_cast<int64_t>(a) * b;
    ASSERT_EQ(_IQ30mpy(a, b), static_cast<int32_t>(p >> 30)) << a << " * " << b;
    ASSERT_EQ(_IQ24mpy(a, b), static_cast<int32_t>(p >> 24)) << a << " * " << b;
  }
}

}  // namespace
