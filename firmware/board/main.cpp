// Start-up and the foreground loop of the meter.
#include "board.h"
#include "board_config.h"
#include "calibration.h"
#include "cmsis_core.h"
#include "driverlib.h"
#include "energyRegisters.h"
#include "health.h"
#include "iqmath.h"
#include "metrology.h"
#include "result_frame.h"

#if defined(AC_HOST_BOARD)
#define main acfront_main
#endif

namespace {

// Halted (a configuration error): nothing is enabled, so nothing ever wakes the core, and
// nothing feeds the watchdog, which resets the meter within 2 s. The wait keeps the loop from
// being an empty one, which a C++ compiler may assume ends.
[[noreturn]] void halt() {
  for (;;) {
    __WFE();
  }
}

// EM_foregroundProc, inlined into the main loop: the loop runs twice per sample pair (the
// interrupt's wake-up, then the event its return leaves latched), so a call and its
// register saves would cost the Cortex-M0+ about 0.5 % of its cycles.
[[gnu::always_inline]] inline void foregroundPass(uint8_t* resultStatus) {
  *resultStatus = 0;
  // phaseDataReady is volatile: every test reads it afresh, so an interval handed over after
  // the clear below is processed in this call.
  while (phaseDataReady != 0) {
    if ((phaseDataReady & 1u) != 0) {
      EM_processForegroundData(0);
      // The interval's P and Q over its pairs (the record keeps its count until released).
      ER_addInterval(&gEmSWResult.phaseResults[0], gEmSWResult.phaseMetrologyPong[0]->prevSampleCount);
      *resultStatus = static_cast<uint8_t>(*resultStatus | 1u);
      // The ADC interrupt may set bit 0 at any moment; masked, the read-modify-write cannot
      // lose that set.
      __disable_irq();
      phaseDataReady = static_cast<uint8_t>(phaseDataReady & ~1u);
      __enable_irq();
      // Replies go out between result frames, once per interval.
      CAL_serviceLine();
      BOARD_afterInterval();
    }
  }
}

}  // namespace

int main(void) {
  SYSCFG_DL_init();
  BOARD_noteReset();

  // The factory trim, computed for the 3.3 V supply that both conversions use as reference.
  gADCOffset = DL_ADC12_getADCOffsetCalibration(3.3f);

  CAL_applyStoredRecord();
  ER_start();
  if (EM_configureEnergyMeasurement(&gEmSWConfig, &gEmSWResult) != EM_message_code_no_error) {
    halt();
  }

  // DC filter start values, in the filter's format (_iq23 x 65536): 0.2 in Q19 (104,857)
  // shifted to Q23 is 1,677,712, and 0.
  V_dc_estimate = static_cast<int64_t>(
      static_cast<int32_t>(static_cast<uint32_t>(_IQ19div(52428800, 262144000)) << 4));
  I_dc_estimate =
      static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(_IQ19div(0, 26214400)) << 4));

  // After a reset the meter did not ask for (watchdog, fault), the frames go on as before it.
  datasendflag = BOARD_framesWereOn() ? 1 : 0;

  // Everything the handlers read is set; a receive interrupt raised during start-up is
  // discarded.
  __NVIC_ClearPendingIRQ(UART0_INT_IRQn);
  __NVIC_EnableIRQ(UART0_INT_IRQn);
  __NVIC_EnableIRQ(ADC0_INT_IRQn);

  // Sampling starts: the first ADC interrupt follows one timer period (250 us) later.
  DL_Timer_startCounter(TIMG14);

  for (;;) {
    __WFE();
    foregroundPass(&gemResultStatus);  // EM_foregroundProc(&gemResultStatus), inlined
    // A save as soon as the supply monitor warns (looked at every 0.5 ms).
    ER_pass();
  }
}

void EM_foregroundProc(uint8_t* resultStatus) { foregroundPass(resultStatus); }

// UART0_IRQHandler: calibration.cpp, beside the command receiver.
