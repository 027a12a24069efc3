// The energy registers: their exact arithmetic over a day of intervals, the reply's layout,
// and the read and reset commands.
#include <gtest/gtest.h>

#include <random>

#include "calibration_line.h"
#include "energyRegisters.h"
#include "energy_line.h"

namespace {

namespace el = energy_line;
namespace cl = calibration_line;

uint64_t exact(const el::Count& c) { return c.units * el::kUnitsPerRegister + c.remainder; }

TEST(EnergyArithmetic, ADayOfIntervalsSumsExactly) {
  std::mt19937_64 random(32);
  // Up to 100 A at 300 V, either sign; 3,990 to 4,010 pairs per interval.
  std::uniform_int_distribution<int64_t> power(-30000 * 512, 30000 * 512);
  std::uniform_int_distribution<int> pairs(3990, 4010);
  el::Count registers[el::kRegisters];
  uint64_t sums[el::kRegisters] = {};
  for (int interval = 0; interval < 86400; ++interval) {
    const int64_t p = interval % 97 == 0 ? 0 : power(random), q = power(random);
    const auto n = static_cast<uint16_t>(pairs(random));
    el::addInterval(registers, p, q, n);
    if (p < 0) sums[el::kImport] += static_cast<uint64_t>(-p) * n;
    if (p > 0) sums[el::kExport] += static_cast<uint64_t>(p) * n;
    if (q < 0) sums[el::kLagging] += static_cast<uint64_t>(-q) * n;
    if (q > 0) sums[el::kLeading] += static_cast<uint64_t>(q) * n;
    for (const el::Count& c : registers) ASSERT_LT(c.remainder, el::kUnitsPerRegister);
  }
  for (int k = 0; k < el::kRegisters; ++k) {
    EXPECT_EQ(exact(registers[k]), sums[k]) << k;
    EXPECT_GT(registers[k].units, 0u);
  }
}

TEST(EnergyArithmetic, OneUnitIsOneMilliwattHour) {
  el::Count c;
  el::add(c, 36 * 512, 400);  // 36 W x 0.1 s = 3.6 J = 1 mWh
  EXPECT_EQ(c.units, 1u);
  EXPECT_EQ(c.remainder, 0u);
  el::add(c, 1, 1);
  EXPECT_EQ(c.remainder, 1u);
  EXPECT_DOUBLE_EQ(el::kUnitsPerRegister / static_cast<double>(el::kUnitsPerJoule), 3.6);
}

TEST(EnergyArithmetic, AnImpossiblePowerAddsTheLargestOne) {
  el::Count a, b;
  el::add(a, el::magnitudeOf(INT64_MIN), 32767);
  el::add(b, el::kMaxPower, 32767);
  EXPECT_EQ(a, b);
  EXPECT_EQ(exact(a), uint64_t{el::kMaxPower} * 32767);
}

TEST(EnergyReply, RoundTripAndEveryChangedByteIsRefused) {
  el::Reading r;
  r.opcode = cl::kReadRegisters;
  r.units[0] = 0x123456789ABCull;
  r.units[1] = 1;
  r.units[2] = el::kRegisterMask;
  r.units[3] = 0;
  r.intervals = 86400;
  r.starts = 7;
  r.resets = 0x0102;
  uint8_t bytes[cl::kReplySize];
  el::encodeReply(r, bytes);
  el::Reading back;
  ASSERT_TRUE(el::decodeReply(bytes, &back));
  EXPECT_EQ(back, r);
  for (uint8_t k = 0; k < cl::kReplySize; ++k) {
    uint8_t broken[cl::kReplySize];
    std::copy(bytes, bytes + cl::kReplySize, broken);
    broken[k] ^= 0x10;
    EXPECT_FALSE(el::decodeReply(broken, &back)) << int{k};
  }
  // A calibration reply is no register reply.
  cl::encodeReply({cl::kRead, cl::kDone, cl::kBuiltIn, 0, {}}, bytes);
  EXPECT_FALSE(el::decodeReply(bytes, &back));
}

TEST(EnergyRecord, RoundTripAndARemainderOfAWholeUnitIsRefused) {
  el::State s;
  s.registers[0] = {0x1122334455ull, 17};
  s.registers[3] = {9, el::kUnitsPerRegister - 1};
  s.starts = 3;
  s.resets = 2;
  uint32_t words[el::kRecordWords] = {};
  el::encodeRecord(s, words);
  el::State back;
  ASSERT_TRUE(el::decodeRecord(words, &back));
  EXPECT_EQ(back, s);
  words[el::kRecordRemainders + 3] = el::kUnitsPerRegister;
  EXPECT_FALSE(el::decodeRecord(words, &back));
}

TEST(EnergyCommand, TheResetKeyAndItsLength) {
  uint8_t b[16];
  EXPECT_EQ(el::encodeCommand(false, b), 5);
  EXPECT_EQ(b[2], cl::kReadRegisters);
  EXPECT_EQ(cl::bodyLengthOf(cl::kReadRegisters), 1);
  EXPECT_EQ(el::encodeCommand(true, b), 4 + el::kResetBody);
  EXPECT_EQ(cl::bodyLengthOf(cl::kResetRegisters), el::kResetBody);
  EXPECT_EQ(cl::getWord(b + 3), el::kResetKey);
}

}  // namespace
