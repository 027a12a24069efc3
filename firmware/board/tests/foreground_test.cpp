// EM_foregroundProc and UART0_IRQHandler called directly on the simulated board.
#include <gtest/gtest.h>

#include "board.h"
#include "board_config.h"
#include "cmsis_core.h"
#include "engine_state.h"
#include "host_board.h"
#include "metrology.h"
#include "result_frame.h"

namespace {

class Foreground : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_state::restore();
    host_board::reset(nullptr);
    SYSCFG_DL_init();
    ASSERT_EQ(EM_configureEnergyMeasurement(&gEmSWConfig, &gEmSWResult), EM_message_code_no_error);
  }
  void TearDown() override { engine_state::restore(); }

  static EM_Metrology* ping() { return gEmSWResult.phaseMetrologyPing[0]; }
  static EM_Metrology* pong() { return gEmSWResult.phaseMetrologyPong[0]; }
  static uint64_t framesSent() { return host_board::record().sentCount / result_frame::kSize; }
};

TEST_F(Foreground, NothingHandedOver) {
  uint8_t status = 0xFF;
  pong()->sampleCount = 1234;
  datasendflag = 1;
  EM_foregroundProc(&status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pong()->sampleCount, 1234);  // not processed
  EXPECT_EQ(framesSent(), 0u);
}

TEST_F(Foreground, OneIntervalHandedOver) {
  uint8_t status = 0;
  pong()->sampleCount = 4000;
  pong()->cycleCount = 50;
  phaseDataReady = 1;
  datasendflag = 1;
  EM_foregroundProc(&status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(phaseDataReady, 0);
  EXPECT_EQ(pong()->sampleCount, 0);
  EXPECT_EQ(pong()->prevSampleCount, 4000);
  EXPECT_EQ(framesSent(), 1u);
  // The next wake-up without a hand-off sets the status back.
  EM_foregroundProc(&status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(framesSent(), 1u);
}

TEST_F(Foreground, SendFlagOtherThanOneSendsNothing) {
  for (uint8_t flag : {uint8_t{0}, uint8_t{2}, uint8_t{0x22}, uint8_t{0xFF}}) {
    uint8_t status = 0;
    pong()->sampleCount = 4000;
    phaseDataReady = 1;
    datasendflag = flag;
    EM_foregroundProc(&status);
    EXPECT_EQ(status, 1) << int{flag};
    EXPECT_EQ(framesSent(), 0u) << int{flag};
  }
}

TEST_F(Foreground, HandOffAfterTheClearIsProcessedInTheSameCall) {
  // The ADC interrupt becomes pending while interrupts are masked, with the ping record one
  // pair short of the sample cap: the pair it brings ends the next interval. It is taken when
  // the foreground unmasks after clearing bit 0, before the loop's next test.
  __NVIC_SetPriority(ADC0_INT_IRQn, 1);
  __NVIC_EnableIRQ(ADC0_INT_IRQn);
  __disable_irq();
  host_board::adcConvertPair(2048, 2048);
  EM_Metrology* const first = pong();
  EM_Metrology* const second = ping();
  first->sampleCount = 4000;
  second->sampleCount = 4096;
  phaseDataReady = 1;
  datasendflag = 1;
  uint8_t status = 0;
  EM_foregroundProc(&status);

  EXPECT_EQ(host_board::record().adcInterrupts, 1u);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(phaseDataReady, 0);
  EXPECT_EQ(framesSent(), 2u);
  EXPECT_EQ(pong(), second);  // exchanged by the interrupt
  EXPECT_EQ(second->sampleCount, 0);
  EXPECT_EQ(second->prevSampleCount, 4097);
  EXPECT_EQ(first->prevSampleCount, 4000);
  EXPECT_FALSE(host_board::record().primask);
}

// The receive interrupt through the board: the byte arrives on the line, the NVIC takes it.
class SerialReceive : public Foreground {
 protected:
  static void arrive(uint8_t byte) {
    host_board::receive(byte);
    __WFE();  // serves the arrival and the interrupt it raises
  }
};

TEST_F(SerialReceive, StartByteStates) {
  __NVIC_EnableIRQ(UART0_INT_IRQn);
  struct Step {
    uint8_t byte;
    uint8_t flagAfter;
  };
  for (const Step& s : {Step{0x21, 0}, Step{0x23, 0}, Step{0x00, 0}, Step{0xA2, 0},
                        Step{0x22, 1}, Step{0x22, 1}, Step{0x00, 1}, Step{0x21, 1}}) {
    arrive(s.byte);
    EXPECT_EQ(datasendflag, s.flagAfter) << int{s.byte};
  }
  EXPECT_EQ(host_board::record().uartInterrupts, 8u);
  EXPECT_EQ(host_board::record().sentCount, 0u);  // the handler answers nothing
}

TEST_F(SerialReceive, OtherInterruptIndexIsIgnored) {
  // No byte received: the index read is not the receive index, nothing is read.
  datasendflag = 0;
  UART0_IRQHandler();
  EXPECT_EQ(datasendflag, 0);
}

}  // namespace
