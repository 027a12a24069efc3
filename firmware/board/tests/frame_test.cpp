// The result frame and its transmission.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board.h"
#include "board_config.h"
#include "engine_state.h"
#include "host_board.h"
#include "telemetry.h"

namespace {

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_state::restore();
    host_board::reset(nullptr);
    SYSCFG_DL_init();
  }

  static std::vector<uint8_t> sent() {
    const host_board::Record& r = host_board::record();
    return {r.sent, r.sent + r.sentCount};
  }
};

EM_Phase_Results exampleResults() {
  EM_Phase_Results r{};
  r.VRMS = 3768320;            // 230.0 V
  r.IRMS = 81920;              // 5.0 A
  r.frequency = 5000;          // 50.00 Hz
  r.activePower = -588800;     // -1150 W
  r.reactivePower = -102400;   // -200 var
  r.apparentPower = 597638;    // 1167.26 VA
  r.powerFactor = 9852;
  r.vPeak = 0xAAAAAAAA;        // not part of the frame
  r.activeEnergy = 0x5555555555555555ull;
  return r;
}

TEST_F(FrameTest, ExampleFrameByteForByte) {
  const EM_Phase_Results r = exampleResults();
  EM_sendResultFrame(&r);
  const std::vector<uint8_t> expected = {
      0x80, 0x00, 0x80, 0x39, 0x00, 0x00, 0x40, 0x01, 0x00, 0x88, 0x13, 0x00, 0x04,
      0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x70, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0x86, 0x1E, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7C, 0x26, 0x00, 0x00};
  EXPECT_EQ(sent(), expected);
}

struct FieldCase {
  const char* name;
  void (*set)(EM_Phase_Results&);
  std::size_t offset;
  std::vector<uint8_t> bytes;
};

class FrameFieldTest : public FrameTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FrameFieldTest, FieldAtItsOffset) {
  EM_Phase_Results r = exampleResults();
  GetParam().set(r);
  EM_sendResultFrame(&r);
  const std::vector<uint8_t> frame = sent();
  ASSERT_EQ(frame.size(), 39u);
  const std::vector<uint8_t> field(frame.begin() + static_cast<long>(GetParam().offset),
                                   frame.begin() + static_cast<long>(GetParam().offset + GetParam().bytes.size()));
  EXPECT_EQ(field, GetParam().bytes);
  EXPECT_EQ(frame[0], 0x80);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FrameFieldTest,
    ::testing::Values(
        FieldCase{"ActiveMinus3", [](EM_Phase_Results& r) { r.activePower = -3; }, 11,
                  {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        FieldCase{"ActiveHighWord", [](EM_Phase_Results& r) { r.activePower = 0x0102030405060708; },
                  11, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        FieldCase{"ReactiveMin", [](EM_Phase_Results& r) { r.reactivePower = INT64_MIN; }, 19,
                  {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
        FieldCase{"ApparentLarge", [](EM_Phase_Results& r) { r.apparentPower = 2400970749; }, 27,
                  {0xFD, 0xE7, 0x1B, 0x8F, 0x00, 0x00, 0x00, 0x00}},
        FieldCase{"PowerFactorFull", [](EM_Phase_Results& r) { r.powerFactor = 10000; }, 35,
                  {0x10, 0x27, 0x00, 0x00}},
        FieldCase{"FrequencyMax", [](EM_Phase_Results& r) { r.frequency = 0xFFFF; }, 9,
                  {0xFF, 0xFF}},
        FieldCase{"VrmsMax", [](EM_Phase_Results& r) { r.VRMS = 0xFFFFFFFF; }, 1,
                  {0xFF, 0xFF, 0xFF, 0xFF}},
        FieldCase{"IrmsZero", [](EM_Phase_Results& r) { r.IRMS = 0; }, 5, {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST_F(FrameTest, BytesLeaveOneCharacterTimeApart) {
  // 10 bits at 24 MHz / (16 x (13 + 1/64)) = 2082.5 cycles = 8330 quarter cycles; the
  // blocking transmit returns once the byte is accepted, so the 39th is accepted 38
  // character times after the first.
  const uint64_t before = host_board::now();
  const EM_Phase_Results r = exampleResults();
  EM_sendResultFrame(&r);
  EXPECT_EQ(host_board::now() - before, 38u * 8330u);
}

TEST_F(FrameTest, WriteBufferSendsExactlyTheCount) {
  uint8_t data[255];
  for (int k = 0; k < 255; ++k) data[k] = static_cast<uint8_t>(k);
  UART_writeBuffer(data, 0);
  EXPECT_EQ(host_board::record().sentCount, 0u);
  UART_writeBuffer(data, 255);
  ASSERT_EQ(host_board::record().sentCount, 255u);
  EXPECT_EQ(0, std::memcmp(host_board::record().sent, data, 255));
}

}  // namespace
