// The simulated board: sample clock, interrupt delivery, line timing, wait for event.
#include <gtest/gtest.h>

#include <vector>

#include "cmsis_core.h"
#include "driverlib.h"
#include "host_board.h"

namespace {

struct Taken {
  char handler;  // 'A' ADC, 'U' UART
  uint64_t tick;
  uint16_t mem0, mem1;
  uint8_t byte;
};
std::vector<Taken> gTaken;

// Pairs (k, 4095 - k) for k = 0, 1, ...; optionally stops the run at a trigger.
class Counter final : public host_board::Environment {
 public:
  explicit Counter(uint64_t pairs, uint64_t stopAt = UINT64_MAX) : pairs_(pairs), stopAt_(stopAt) {}
  bool nextPair(uint64_t tick, uint16_t& mem0, uint16_t& mem1) override {
    if (given_ >= pairs_) return false;
    triggerTicks.push_back(tick);
    mem0 = static_cast<uint16_t>(given_);
    mem1 = static_cast<uint16_t>(4095 - given_);
    ++given_;
    return true;
  }
  void beforeTrigger(uint64_t) override {
    if (++triggers_ == stopAt_) host_board::stop();
  }
  std::vector<uint64_t> triggerTicks;

 private:
  uint64_t pairs_;
  uint64_t stopAt_;
  uint64_t given_ = 0;
  uint64_t triggers_ = 0;
};

// The meter's peripheral settings, reduced to what the board simulates.
void configure(bool enableNvic, bool startTimer) {
  static const DL_TimerG_ClockConfig clock = {DL_TIMER_CLOCK_BUSCLK, DL_TIMER_CLOCK_DIVIDE_1, 0};
  static const DL_TimerG_TimerConfig timer = {DL_TIMER_TIMER_MODE_PERIODIC, 5999, DL_TIMER_STOP,
                                              DL_TIMER_INTERM_INT_ENABLED, 0};
  static const DL_UART_Main_ClockConfig uartClock = {DL_UART_CLOCK_BUSCLK,
                                                     DL_UART_CLOCK_DIVIDE_RATIO_1};
  static const DL_UART_Main_Config uart = {DL_UART_MODE_NORMAL,       DL_UART_DIRECTION_TX_RX,
                                           DL_UART_FLOW_CONTROL_NONE, DL_UART_PARITY_NONE,
                                           DL_UART_WORD_LENGTH_8_BITS, DL_UART_STOP_BITS_ONE};
  DL_Timer_enablePower(TIMG14);
  DL_ADC12_enablePower(ADC0);
  DL_UART_enablePower(UART0);
  DL_Timer_setClockConfig(TIMG14, &clock);
  DL_Timer_initTimerMode(TIMG14, &timer);
  DL_Timer_enableClock(TIMG14);
  DL_Timer_enableEvent(TIMG14, DL_TIMER_EVENT_ROUTE_1, DL_TIMER_EVENT_ZERO_EVENT);
  DL_Timer_setPublisherChanID(TIMG14, DL_TIMER_PUBLISHER_INDEX_0, 1);
  DL_UART_setClockConfig(UART0, &uartClock);
  DL_UART_init(UART0, &uart);
  DL_UART_setOversampling(UART0, DL_UART_OVERSAMPLING_RATE_16X);
  DL_UART_setBaudRateDivisor(UART0, 13, 1);
  DL_UART_enableInterrupt(UART0, DL_UART_INTERRUPT_RX);
  __NVIC_SetPriority(UART0_INT_IRQn, 3);
  DL_UART_enable(UART0);
  DL_ADC12_initSeqSample(ADC0, DL_ADC12_REPEAT_MODE_ENABLED, DL_ADC12_SAMPLING_SOURCE_AUTO,
                         DL_ADC12_TRIG_SRC_EVENT, 0, 1, DL_ADC12_SAMP_CONV_RES_12_BIT,
                         DL_ADC12_SAMP_CONV_DATA_FORMAT_UNSIGNED);
  DL_ADC12_setSubscriberChanID(ADC0, 1);
  DL_ADC12_enableInterrupt(ADC0, DL_ADC12_INTERRUPT_MEM1_RESULT_LOADED);
  __NVIC_SetPriority(ADC0_INT_IRQn, 1);
  DL_ADC12_enableConversions(ADC0);
  if (enableNvic) {
    __NVIC_EnableIRQ(UART0_INT_IRQn);
    __NVIC_EnableIRQ(ADC0_INT_IRQn);
  }
  if (startTimer) DL_Timer_startCounter(TIMG14);
}

int sleepForever() {
  for (;;) __WFE();
}

class HostBoard : public ::testing::Test {
 protected:
  void SetUp() override { gTaken.clear(); }
};

constexpr uint64_t kPeriod = 24000;  // 6000 cycles in quarter cycles
constexpr uint64_t kChar = 8330;     // 10 bits of 208.25 cycles

TEST_F(HostBoard, OneInterruptPerTriggerWithItsOwnPair) {
  Counter env(50);
  host_board::reset(&env);
  configure(true, true);
  EXPECT_EQ(host_board::run(sleepForever), host_board::End::Idle);
  ASSERT_EQ(gTaken.size(), 50u);
  for (uint64_t k = 0; k < 50; ++k) {
    EXPECT_EQ(env.triggerTicks[k], (k + 1) * kPeriod);
    EXPECT_EQ(gTaken[k].handler, 'A');
    EXPECT_EQ(gTaken[k].tick, (k + 1) * kPeriod);
    EXPECT_EQ(gTaken[k].mem0, k);
    EXPECT_EQ(gTaken[k].mem1, 4095 - k);
  }
}

TEST_F(HostBoard, NoInterruptUntilEnabledAndStarted) {
  struct Case {
    bool nvic, timer;
  };
  for (const Case c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
    gTaken.clear();
    Counter env(20);
    host_board::reset(&env);
    configure(c.nvic, c.timer);
    host_board::receive(0x22);
    EXPECT_EQ(host_board::run(sleepForever), host_board::End::Idle);
    std::size_t adc = 0, uart = 0;
    for (const Taken& t : gTaken) (t.handler == 'A' ? adc : uart)++;
    EXPECT_EQ(adc, 0u) << c.nvic << c.timer;
    EXPECT_EQ(uart, c.nvic ? 1u : 0u) << c.nvic << c.timer;
    EXPECT_EQ(env.triggerTicks.size(), c.timer ? 20u : 0u);
  }
}

TEST_F(HostBoard, MoreUrgentLineFirst) {
  for (const bool adcUrgent : {true, false}) {
    gTaken.clear();
    Counter env(1);
    host_board::reset(&env);
    configure(true, true);
    if (!adcUrgent) {
      __NVIC_SetPriority(ADC0_INT_IRQn, 3);
      __NVIC_SetPriority(UART0_INT_IRQn, 1);
    }
    __disable_irq();
    host_board::receive(0x55);
    DL_Common_delayCycles(7000);  // both the byte and the first pair have arrived
    EXPECT_TRUE(gTaken.empty());
    __enable_irq();
    ASSERT_EQ(gTaken.size(), 2u);
    EXPECT_EQ(gTaken[0].handler, adcUrgent ? 'A' : 'U');
    EXPECT_EQ(gTaken[1].handler, adcUrgent ? 'U' : 'A');
  }
}

TEST_F(HostBoard, ReceivedBytesOneCharacterApart) {
  Counter env(0);
  host_board::reset(&env);
  configure(true, false);
  for (uint8_t b : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) host_board::receive(b);
  for (int k = 0; k < 3; ++k) __WFE();
  ASSERT_EQ(gTaken.size(), 3u);
  for (uint64_t k = 0; k < 3; ++k) {
    EXPECT_EQ(gTaken[k].handler, 'U');
    EXPECT_EQ(gTaken[k].byte, k + 1);
    EXPECT_EQ(gTaken[k].tick, (k + 1) * kChar);
  }
}

TEST_F(HostBoard, BlockingTransmitKeepsTheSampleClock) {
  Counter env(100000);
  host_board::reset(&env);
  configure(true, true);
  const uint64_t start = host_board::now();
  for (int k = 0; k < 1000; ++k) DL_UART_transmitDataBlocking(UART0, static_cast<uint8_t>(k));
  // Exact rational line time: no drift over many characters.
  EXPECT_EQ(host_board::now() - start, 999u * kChar);
  EXPECT_EQ(host_board::record().sentCount, 1000u);
  EXPECT_EQ(gTaken.size(), host_board::now() / kPeriod);
  // Interrupts were taken meanwhile: the next wait returns at once.
  const uint64_t before = host_board::now();
  __WFE();
  EXPECT_EQ(host_board::now(), before);
  __WFE();
  EXPECT_GT(host_board::now(), before);
}

TEST_F(HostBoard, StopEndsTheRun) {
  Counter env(1000, 10);
  host_board::reset(&env);
  configure(true, true);
  EXPECT_EQ(host_board::run(sleepForever), host_board::End::Stopped);
  EXPECT_EQ(gTaken.size(), 9u);
}

TEST_F(HostBoard, OffsetCalibrationGivesTheTrim) {
  for (const int16_t trim : {int16_t{-5}, int16_t{0}, int16_t{-32768}, int16_t{32767}, int16_t{12345}}) {
    host_board::reset(nullptr);
    host_board::setFactoryAdcOffset(trim);
    EXPECT_EQ(DL_ADC12_getADCOffsetCalibration(3.3f), trim);
  }
}

// A pair converted before the one before was read overwrites it: the overflow index comes
// first (the lower index), then memory 1 with the newer pair.
TEST_F(HostBoard, UnreadPairIsAnOverflow) {
  host_board::reset(nullptr);
  DL_ADC12_enableInterrupt(ADC0, DL_ADC12_INTERRUPT_MEM1_RESULT_LOADED | DL_ADC12_INTERRUPT_OVERFLOW);
  host_board::adcConvertPair(1, 2);
  EXPECT_EQ(DL_ADC12_getPendingInterrupt(ADC0), DL_ADC12_IIDX_MEM1_RESULT_LOADED);
  EXPECT_EQ(DL_ADC12_getPendingInterrupt(ADC0), DL_ADC12_IIDX_NO_INT);
  host_board::adcConvertPair(3, 4);
  host_board::adcConvertPair(5, 6);
  EXPECT_EQ(DL_ADC12_getPendingInterrupt(ADC0), DL_ADC12_IIDX_OVERFLOW);
  EXPECT_EQ(DL_ADC12_getPendingInterrupt(ADC0), DL_ADC12_IIDX_MEM1_RESULT_LOADED);
  EXPECT_EQ(DL_ADC12_getMemResult(ADC0, DL_ADC12_MEM_IDX_0), 5);
  EXPECT_EQ(DL_ADC12_getPendingInterrupt(ADC0), DL_ADC12_IIDX_NO_INT);
}

}  // namespace

extern "C" void ADC0_IRQHandler(void) {
  if (DL_ADC12_getPendingInterrupt(ADC0) != DL_ADC12_IIDX_MEM1_RESULT_LOADED) return;
  gTaken.push_back({'A', host_board::now(), DL_ADC12_getMemResult(ADC0, DL_ADC12_MEM_IDX_0),
                    DL_ADC12_getMemResult(ADC0, DL_ADC12_MEM_IDX_1), 0});
}

extern "C" void UART0_IRQHandler(void) {
  if (DL_UART_getPendingInterrupt(UART0) != DL_UART_IIDX_RX) return;
  gTaken.push_back({'U', host_board::now(), 0, 0, DL_UART_receiveData(UART0)});
}
