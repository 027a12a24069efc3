// Start-up order, the halted state and the start byte, with the firmware's main on the
// simulated board.
#include <gtest/gtest.h>

#include <vector>

#include "board.h"
#include "board_harness.h"
#include "driverlib.h"
#include "host_board.h"
#include "metrology.h"
#include "result_frame.h"

namespace {

using board_harness::Outcome;
using board_harness::runFirmware;
using board_harness::Scenario;
using host_board::Call;

struct Expected {
  Call call;
  const void* instance;
  std::vector<uint32_t> args;
};

// Board set-up, offset calibration, interrupt enabling and timer start, in the order the
// firmware issues them. Numbers are the register values; names stand where the value is
// the driver's own encoding.
std::vector<Expected> expectedStartUp() {
  return {
      // The reset handler's first step: the watchdog, 2^15 counts of 32,768 Hz / 2 (2 s).
      {Call::WWDT_initWatchdogMode, WWDT0, {DL_WWDT_CLOCK_DIVIDE_2, DL_WWDT_TIMER_PERIOD_15_BITS}},
      {Call::GPIO_reset, GPIOA, {}},
      {Call::Timer_reset, TIMG14, {}},
      {Call::UART_reset, UART0, {}},
      {Call::ADC12_reset, ADC0, {}},
      {Call::VREF_reset, VREF, {}},
      {Call::GPIO_enablePower, GPIOA, {}},
      {Call::Timer_enablePower, TIMG14, {}},
      {Call::UART_enablePower, UART0, {}},
      {Call::ADC12_enablePower, ADC0, {}},
      {Call::VREF_enablePower, VREF, {}},
      {Call::Common_delayCycles, nullptr, {16}},
      {Call::GPIO_initPeripheralOutputFunction, nullptr, {IOMUX_PINCM24, 2}},
      {Call::GPIO_initPeripheralInputFunction, nullptr, {IOMUX_PINCM23, 2}},
      {Call::GPIO_initDigitalOutput, nullptr, {IOMUX_PINCM12}},
      {Call::GPIO_clearPins, GPIOA, {2048}},
      {Call::GPIO_enableOutput, GPIOA, {2048}},
      {Call::GPIO_initDigitalInput, nullptr, {IOMUX_PINCM13, DL_GPIO_RESISTOR_PULL_UP}},  // write enable
      {Call::SYSCTL_setBORThreshold, nullptr, {DL_SYSCTL_BOR_THRESHOLD_LEVEL_3}},
      {Call::SYSCTL_setSYSOSCFreq, nullptr, {DL_SYSCTL_SYSOSC_FREQ_BASE}},
      {Call::SYSCTL_setMCLKDivider, nullptr, {DL_SYSCTL_MCLK_DIVIDER_DISABLE}},
      {Call::Timer_setClockConfig, TIMG14, {8, 0, 0}},
      {Call::Timer_initTimerMode, TIMG14, {2, 5999, 0, 0, 0}},
      {Call::Timer_enableClock, TIMG14, {}},
      {Call::Timer_enableEvent, TIMG14, {DL_TIMER_EVENT_ROUTE_1, 1}},
      {Call::Timer_setPublisherChanID, TIMG14, {DL_TIMER_PUBLISHER_INDEX_0, 1}},
      {Call::UART_setClockConfig, UART0, {8, 0}},
      {Call::UART_init, UART0, {0, 24, 0, 0, 48, 0}},
      {Call::UART_setOversampling, UART0, {0}},
      {Call::UART_setBaudRateDivisor, UART0, {13, 1}},
      {Call::UART_enableInterrupt, UART0, {1024 | 16 | 2}},  // byte received, overrun, framing error
      {Call::NVIC_SetPriority, nullptr, {15, 3}},
      {Call::UART_enable, UART0, {}},
      {Call::ADC12_setClockConfig, ADC0, {0, 4, 16777216}},
      {Call::ADC12_initSeqSample, ADC0,
       {DL_ADC12_REPEAT_MODE_ENABLED, DL_ADC12_SAMPLING_SOURCE_AUTO, DL_ADC12_TRIG_SRC_EVENT, 0, 1,
        DL_ADC12_SAMP_CONV_RES_12_BIT, DL_ADC12_SAMP_CONV_DATA_FORMAT_UNSIGNED}},
      // memory, channel, reference VDDA, sample-time register, averaging, burn-out,
      // trigger mode, window comparator
      {Call::ADC12_configConversionMem, ADC0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {Call::ADC12_configConversionMem, ADC0, {1, 1, 0, 4096, 0, 0, 16777216, 0}},
      {Call::ADC12_setPowerDownMode, ADC0, {65536}},
      {Call::ADC12_setSampleTime0, ADC0, {12}},
      {Call::ADC12_setSampleTime1, ADC0, {12}},
      {Call::ADC12_setSubscriberChanID, ADC0, {1}},
      {Call::ADC12_clearInterruptStatus, ADC0, {513}},
      {Call::ADC12_enableInterrupt, ADC0, {513}},
      {Call::NVIC_SetPriority, nullptr, {4, 1}},
      {Call::ADC12_enableConversions, ADC0, {}},
      {Call::VREF_configReference, VREF, {1, 0, 0, 0, 0}},
      {Call::ADC12_getADCOffsetCalibration, nullptr, {0x40533333}},  // 3.3f
      {Call::NVIC_ClearPendingIRQ, nullptr, {15}},
      {Call::NVIC_EnableIRQ, nullptr, {15}},
      {Call::NVIC_EnableIRQ, nullptr, {4}},
      {Call::Timer_startCounter, TIMG14, {}},
  };
}

bool logged(Call call) {
  const host_board::Record& r = host_board::record();
  for (uint32_t k = 0; k < r.callCount; ++k) {
    if (r.calls[k].call == call) return true;
  }
  return false;
}

TEST(StartUp, CallSequenceAndArguments) {
  runFirmware(Scenario{});
  const host_board::Record& r = host_board::record();
  const std::vector<Expected> expected = expectedStartUp();
  ASSERT_EQ(r.callsLost, 0u);
  ASSERT_EQ(r.callCount, expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const host_board::CallRecord& got = r.calls[k];
    SCOPED_TRACE(::testing::Message() << "call " << k << ": " << host_board::callName(expected[k].call));
    EXPECT_EQ(host_board::callName(got.call), std::string(host_board::callName(expected[k].call)));
    EXPECT_EQ(got.instance, expected[k].instance);
    EXPECT_EQ(std::vector<uint32_t>(got.arg, got.arg + got.argc), expected[k].args);
  }
}

TEST(StartUp, StateOnceRunning) {
  const Outcome out = runFirmware(Scenario{});
  const host_board::Record& r = host_board::record();
  EXPECT_EQ(out.end, host_board::End::Idle);
  EXPECT_EQ(V_dc_estimate, 1677712);
  EXPECT_EQ(I_dc_estimate, 0);
  EXPECT_EQ(datasendflag, 0);
  EXPECT_EQ(gemResultStatus, 0);
  EXPECT_TRUE(r.timerRunning);
  EXPECT_EQ(r.nvicEnabled, (1u << 4) | (1u << 15));
  EXPECT_EQ(r.nvicPriority[4], 64);
  EXPECT_EQ(r.nvicPriority[15], 192);
  EXPECT_EQ(r.gpioaOutputs & 2048u, 2048u);
  EXPECT_EQ(r.gpioaLevels & 2048u, 0u);
  EXPECT_TRUE(out.sent.empty());
}

TEST(StartUp, FirstSampleOneTimerPeriodAfterTheStart) {
  Scenario s;
  s.pairs = 1;
  runFirmware(s);
  const host_board::Record& r = host_board::record();
  EXPECT_EQ(r.triggers, 1u);
  EXPECT_EQ(r.adcInterrupts, 1u);
  // 16 cycles of power-up delay, then 6000 cycles of the timer.
  EXPECT_EQ(r.timerStartTick, 16u * 4u);
}

class FactoryTrim : public ::testing::TestWithParam<int16_t> {};

TEST_P(FactoryTrim, BecomesTheOffsetCorrection) {
  Scenario s;
  s.factoryTrim = GetParam();
  runFirmware(s);
  EXPECT_EQ(gADCOffset, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Trims, FactoryTrim,
                         ::testing::Values(int16_t{-5}, int16_t{0}, int16_t{-32768},
                                           int16_t{32767}, int16_t{1}, int16_t{-1}));

TEST(StartUp, ConfigurationErrorHalts) {
  Scenario s;
  s.failConfiguration = true;
  s.pairs = 20000;
  s.line = {{0, 0x22}, {0, 0x22}, {0, 0x21}};
  const Outcome out = runFirmware(s);
  const host_board::Record& r = host_board::record();
  // Nothing wakes the halted core again; the watchdog, never fed, resets it 2 s after its start.
  EXPECT_EQ(out.end, host_board::End::WatchdogReset);
  EXPECT_EQ(r.resetTick - r.watchdogStartTick, 2 * host_board::kTicksPerSecond);
  EXPECT_EQ(r.nvicEnabled, 0u);
  EXPECT_FALSE(r.timerRunning);
  EXPECT_FALSE(logged(Call::NVIC_EnableIRQ));
  EXPECT_FALSE(logged(Call::Timer_startCounter));
  EXPECT_EQ(r.triggers, 0u);
  EXPECT_EQ(r.adcInterrupts, 0u);
  EXPECT_EQ(r.uartInterrupts, 0u);
  EXPECT_EQ(r.rxArrived, 3u);  // the bytes reached the UART; its interrupt stays pending
  EXPECT_NE(r.nvicPending & (1u << 15), 0u);
  EXPECT_TRUE(out.sent.empty());
  EXPECT_EQ(V_dc_estimate, 0);
  EXPECT_EQ(I_dc_estimate, 0);
  EXPECT_EQ(datasendflag, 0);
}

// 4.5 s of signal: intervals of 50 mains cycles end near pairs 4000, 8000, 12000, 16000.
constexpr uint64_t kPairs = 18000;

std::size_t framesFor(std::vector<board_harness::SentByte> line) {
  Scenario s;
  s.pairs = kPairs;
  s.line = std::move(line);
  const Outcome out = runFirmware(s);
  EXPECT_EQ(out.end, host_board::End::Idle);
  EXPECT_EQ(out.sent.size() % result_frame::kSize, 0u);
  for (std::size_t k = 0; k < out.sent.size(); k += result_frame::kSize) EXPECT_EQ(out.sent[k], result_frame::kHeader) << k;
  EXPECT_EQ(host_board::record().uartInterrupts, s.line.size());
  return out.sent.size() / result_frame::kSize;
}

TEST(StartByte, NothingIsSentBeforeIt) { EXPECT_EQ(framesFor({}), 0u); }

TEST(StartByte, OtherBytesChangeNothing) {
  EXPECT_EQ(framesFor({{0, 0x21}, {0, 0x23}, {0, 0x00}, {2000, 0xA2}, {9000, 0xFF}}), 0u);
}

TEST(StartByte, EnablesEveryIntervalFromTheCurrentOne) {
  const std::size_t all = framesFor({{0, 0x22}});
  EXPECT_EQ(all, 4u);
  EXPECT_EQ(datasendflag, 1);
  // Arriving within the second interval, it enables that interval's frame and the later ones.
  EXPECT_EQ(framesFor({{6000, 0x22}}), all - 1);
  EXPECT_EQ(framesFor({{0, 0x21}, {0, 0x22}}), all);
}

TEST(StartByte, SecondOneChangesNothing) {
  EXPECT_EQ(framesFor({{0, 0x22}, {0, 0x22}}), framesFor({{0, 0x22}}));
  EXPECT_EQ(framesFor({{6000, 0x22}, {9000, 0x22}, {9001, 0x00}}), framesFor({{6000, 0x22}}));
}

}  // namespace
