// The two ends of the line held against each other: the frame the firmware's writer sends for
// a results record, read by acdesk's decoder, gives that record's values as acdesk is to show
// them (divided, rounded to 3 decimals, active power to 2), over the extremes of every field.
// Only records the engine can produce pass the frame check; the fields of the others are
// decoded all the same, to hold the decoders to every value a field can carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>

#include "board_config.h"
#include "frame.h"
#include "host_board.h"
#include "telemetry.h"

namespace {

// The decimal rounding of the exact binary value, ties to even (printf), read back (strtod).
double rounded(double v, int places) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", places, v);
  return std::strtod(text, nullptr);
}

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

struct Case {
  const char* label;
  uint32_t vrms, irms;
  uint16_t frequency;
  int64_t active, reactive, apparent;
  int32_t powerFactor;  // the meter's range is 0 to 10000
  bool engineMakes;     // S and PF as the engine works them out, values in range
};

const Case kCases[] = {
    {"RatedLoad", 3768320, 81920, 5000, -588800, -102400, 597638, 9852, true},
    {"AllZero", 0, 0, 0, 0, 0, 0, 0, true},
    {"UnsignedMaxima", kU32Max, kU32Max, 0xFFFF, 0, 0, 0, 10000, false},
    {"PowerMinima", 1, 1, 1, kI64Min, kI64Min, 0, 1, false},
    {"PowerMaxima", 16384, 16384, 100, kI64Max, kI64Max, kI64Max, 10000, false},
    {"NegativeZeros", 1024, 1024, 5003, -1, -1, 1, 5000, false},
    {"HalfWayTies", 1024, 3072, 4999, 64, 192, 192, 9985, false},
    {"HeaderValueInside", 0x80808080, 0x80, 0x8080, -0x7F7F7F7F7F7F7F80, 0x80, 0x0080808080808080, 0x80, false},
    {"JustOverHalfRange", 0x80000000, 0x7FFFFFFF, 0x8000, int64_t{1} << 53, -(int64_t{1} << 53) - 1, (int64_t{1} << 53) + 1, 9999, false},
};

class FrameAgreement : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    host_board::reset(nullptr);
    SYSCFG_DL_init();
  }
};

void expectSame(double got, double want, const char* field) {
  EXPECT_EQ(got, want) << field;
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << field << " (sign of zero)";
}

TEST_P(FrameAgreement, DeskReadsWhatTheMeterSent) {
  const Case& c = GetParam();
  EM_Phase_Results r{};
  r.VRMS = c.vrms;
  r.IRMS = c.irms;
  r.frequency = c.frequency;
  r.activePower = c.active;
  r.reactivePower = c.reactive;
  r.apparentPower = c.apparent;
  r.powerFactor = c.powerFactor;
  EM_sendResultFrame(&r);

  const host_board::Record& sent = host_board::record();
  ASSERT_EQ(sent.sentCount, frameSize);
  meterData d;
  d.Counter = 41;
  const std::span<const uint8_t, frameSize> frame(sent.sent, frameSize);
  EXPECT_EQ(decodeFrame(frame, d), c.engineMakes);
  decodeFields(frame, d);

  expectSame(d.Vrms, rounded(c.vrms / 16384.0, 3), "Vrms");
  expectSame(d.Irms, rounded(c.irms / 16384.0, 3), "Irms");
  expectSame(d.Freq, rounded(c.frequency / 100.0, 3), "Freq");
  expectSame(d.Pactive, rounded(static_cast<double>(c.active) / 512.0, 2), "Pactive");
  expectSame(d.Preactive, rounded(static_cast<double>(c.reactive) / 512.0, 3), "Preactive");
  expectSame(d.Papparent, rounded(static_cast<double>(c.apparent) / 512.0, 3), "Papparent");
  expectSame(d.Pfactor, rounded(c.powerFactor / 10000.0, 3), "Pfactor");
  EXPECT_EQ(d.Counter, 41u);  // counting is the worker's
}

INSTANTIATE_TEST_SUITE_P(Table, FrameAgreement, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
