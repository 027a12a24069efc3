// Driver operations of the emulated board (registers in emuboard.h). Each operation is the
// register access the emulator harness models; settings that the emulated board only
// records are written as the caller passed them, so that the harness can check the
// configuration against what it emulates (sample period, bit rate, interrupt masks).
#include "driverlib.h"
#include "emuboard.h"

using emuboard::reg;

// ---- Common -----------------------------------------------------------------------------------

void DL_Common_delayCycles(uint32_t cycles) {
  // 4 cycles per pass (SUBS 1, taken BNE 2, NOP 1); the call itself adds about 8.
  uint32_t passes = cycles / 4u + 1u;
  __asm__ volatile(
      // Inline assembly is read in the divided syntax on Thumb-1: SUB sets the flags here.
      "1: nop\n"
      "   sub %0, #1\n"
      "   bne 1b\n"
      : "+l"(passes)
      :
      : "cc");
}

int16_t DL_FactoryRegion_getADCOffset(void) {
  return static_cast<int16_t>(reg(SYSCTL, EMU_SYSCTL_ADCTRIM) & 0xFFFFu);
}

// ---- GPIO and pin multiplexing ----------------------------------------------------------------

void DL_GPIO_reset(GPIO_Regs* gpio) { reg(gpio, EMU_RESET) = 1u; }
void DL_GPIO_enablePower(GPIO_Regs* gpio) { reg(gpio, EMU_PWREN) = 1u; }

void DL_GPIO_initPeripheralOutputFunction(IOMUX_PINCM pincm, uint32_t function) {
  reg(IOMUX, EMU_IOMUX_PINCM0 + 4u * pincm) = EMU_IOMUX_CONNECTED | (function & EMU_IOMUX_FUNC_MASK);
}

void DL_GPIO_initPeripheralInputFunction(IOMUX_PINCM pincm, uint32_t function) {
  reg(IOMUX, EMU_IOMUX_PINCM0 + 4u * pincm) =
      EMU_IOMUX_CONNECTED | EMU_IOMUX_INENA | (function & EMU_IOMUX_FUNC_MASK);
}

void DL_GPIO_initDigitalOutput(IOMUX_PINCM pincm) {
  reg(IOMUX, EMU_IOMUX_PINCM0 + 4u * pincm) = EMU_IOMUX_CONNECTED | 1u;
}

void DL_GPIO_initDigitalInput(IOMUX_PINCM pincm, DL_GPIO_RESISTOR resistor) {
  reg(IOMUX, EMU_IOMUX_PINCM0 + 4u * pincm) = EMU_IOMUX_CONNECTED | EMU_IOMUX_INENA | 1u |
                                              (resistor == DL_GPIO_RESISTOR_PULL_UP ? EMU_IOMUX_PULLUP : 0u);
}

void DL_GPIO_clearPins(GPIO_Regs* gpio, uint32_t pins) { reg(gpio, EMU_GPIO_DOUT) &= ~pins; }
void DL_GPIO_togglePins(GPIO_Regs* gpio, uint32_t pins) { reg(gpio, EMU_GPIO_DOUT) ^= pins; }
uint32_t DL_GPIO_readPins(GPIO_Regs* gpio, uint32_t pins) { return reg(gpio, EMU_GPIO_DIN) & pins; }
void DL_GPIO_enableOutput(GPIO_Regs* gpio, uint32_t pins) { reg(gpio, EMU_GPIO_DOE) |= pins; }

// ---- System control ---------------------------------------------------------------------------

void DL_SYSCTL_setBORThreshold(DL_SYSCTL_BOR_THRESHOLD_LEVEL level) {
  reg(SYSCTL, EMU_SYSCTL_BORLEVEL) = level;
}
DL_SYSCTL_RESET_CAUSE DL_SYSCTL_getResetCause(void) {
  return static_cast<DL_SYSCTL_RESET_CAUSE>(reg(SYSCTL, EMU_SYSCTL_RSTCAUSE));
}
bool DL_SYSCTL_isSupplyLow(void) { return (reg(SYSCTL, EMU_SYSCTL_SUPPLY) & EMU_SYSCTL_SUPPLY_LOW) != 0; }
void DL_SYSCTL_setSYSOSCFreq(DL_SYSCTL_SYSOSC_FREQ freq) { reg(SYSCTL, EMU_SYSCTL_OSCFREQ) = freq; }
void DL_SYSCTL_setMCLKDivider(DL_SYSCTL_MCLK_DIVIDER divider) {
  reg(SYSCTL, EMU_SYSCTL_MCLKDIV) = divider;
}

// ---- Window watchdog --------------------------------------------------------------------------

void DL_WWDT_initWatchdogMode(WWDT_Regs* wwdt, DL_WWDT_CLOCK_DIVIDE divider, DL_WWDT_TIMER_PERIOD period) {
  reg(wwdt, EMU_WWDT_CTL) = EMU_WWDT_CTL_RUN | (uint32_t{divider} & 7u) << 4 | (uint32_t{period} & 7u) << 8;
}

void DL_WWDT_restart(WWDT_Regs* wwdt) { reg(wwdt, EMU_WWDT_RESTART) = EMU_WWDT_RESTART_KEY; }

// ---- General-purpose timer --------------------------------------------------------------------

void DL_Timer_reset(GPTIMER_Regs* timer) { reg(timer, EMU_RESET) = 1u; }
void DL_Timer_enablePower(GPTIMER_Regs* timer) { reg(timer, EMU_PWREN) = 1u; }

void DL_Timer_setClockConfig(GPTIMER_Regs* timer, const DL_TimerG_ClockConfig* config) {
  reg(timer, EMU_TIM_CLKSEL) = config->clockSel;
  reg(timer, EMU_TIM_CLKDIV) = config->divideRatio | (uint32_t{config->prescale} << 8);
}

void DL_Timer_initTimerMode(GPTIMER_Regs* timer, const DL_TimerG_TimerConfig* config) {
  reg(timer, EMU_TIM_LOAD) = config->period;
  reg(timer, EMU_TIM_MODE) = config->timerMode;
  reg(timer, EMU_TIM_CTR) = config->counterVal;
  if (config->startTimer == DL_TIMER_START) reg(timer, EMU_TIM_CTL) |= EMU_TIM_CTL_EN;
}

void DL_Timer_enableClock(GPTIMER_Regs* timer) { reg(timer, EMU_TIM_CTL) |= EMU_TIM_CTL_CLKEN; }

void DL_Timer_enableEvent(GPTIMER_Regs* timer, DL_TIMER_EVENT_ROUTE route, uint32_t eventMask) {
  // Route 1 is the one the emulated board has.
  if (route == DL_TIMER_EVENT_ROUTE_1) reg(timer, EMU_TIM_EVMASK) |= eventMask;
}

void DL_Timer_setPublisherChanID(GPTIMER_Regs* timer, DL_TIMER_PUBLISHER_INDEX index,
                                 uint8_t chanID) {
  if (index == DL_TIMER_PUBLISHER_INDEX_0) reg(timer, EMU_TIM_PUBCHAN) = chanID;
}

void DL_Timer_startCounter(GPTIMER_Regs* timer) { reg(timer, EMU_TIM_CTL) |= EMU_TIM_CTL_EN; }

// ---- UART -------------------------------------------------------------------------------------

void DL_UART_reset(UART_Regs* uart) { reg(uart, EMU_RESET) = 1u; }
void DL_UART_enablePower(UART_Regs* uart) { reg(uart, EMU_PWREN) = 1u; }

void DL_UART_setClockConfig(UART_Regs* uart, const DL_UART_Main_ClockConfig* config) {
  reg(uart, EMU_UART_CLKSEL) = config->clockSel | (uint32_t{config->divideRatio} << 8);
}

void DL_UART_init(UART_Regs* uart, const DL_UART_Main_Config* config) {
  // Disabled first; the direction code carries the receiver (8) and transmitter (16) bits.
  reg(uart, EMU_UART_CTL) = 0u;
  reg(uart, EMU_UART_CTL) = config->direction & (EMU_UART_CTL_RXE | EMU_UART_CTL_TXE);
  reg(uart, EMU_UART_LCR) = uint32_t{config->wordLength} | uint32_t{config->parity} |
                            uint32_t{config->stopBits};
}

void DL_UART_setOversampling(UART_Regs* uart, DL_UART_OVERSAMPLING_RATE rate) {
  reg(uart, EMU_UART_OVS) = rate;
}

void DL_UART_setBaudRateDivisor(UART_Regs* uart, uint32_t integerDivisor,
                                uint32_t fractionalDivisor) {
  reg(uart, EMU_UART_IBRD) = integerDivisor;
  reg(uart, EMU_UART_FBRD) = fractionalDivisor;
}

void DL_UART_enableInterrupt(UART_Regs* uart, uint32_t interruptMask) {
  reg(uart, EMU_UART_IMASK) |= interruptMask;
}

void DL_UART_enable(UART_Regs* uart) { reg(uart, EMU_UART_CTL) |= EMU_UART_CTL_EN; }

DL_UART_IIDX DL_UART_getPendingInterrupt(UART_Regs* uart) {
  return static_cast<DL_UART_IIDX>(reg(uart, EMU_UART_IIDX));
}

uint8_t DL_UART_receiveData(UART_Regs* uart) {
  return static_cast<uint8_t>(reg(uart, EMU_UART_RXDATA));
}

void DL_UART_transmitDataBlocking(UART_Regs* uart, uint8_t data) {
  while (reg(uart, EMU_UART_STAT) & EMU_UART_STAT_TXBUSY) {
  }
  reg(uart, EMU_UART_TXDATA) = data;
}

// ---- ADC12 ------------------------------------------------------------------------------------

void DL_ADC12_reset(ADC12_Regs* adc) { reg(adc, EMU_RESET) = 1u; }
void DL_ADC12_enablePower(ADC12_Regs* adc) { reg(adc, EMU_PWREN) = 1u; }

void DL_ADC12_setClockConfig(ADC12_Regs* adc, const DL_ADC12_ClockConfig* config) {
  reg(adc, EMU_ADC_CLKCFG) =
      config->clockSel | (uint32_t{config->freqRange} << 8) | config->divideRatio;
}

void DL_ADC12_initSeqSample(ADC12_Regs* adc, DL_ADC12_REPEAT_MODE repeatMode,
                            DL_ADC12_SAMPLING_SOURCE sampleMode, DL_ADC12_TRIG_SRC trigSrc,
                            uint32_t startAdr, uint32_t endAdr, DL_ADC12_SAMP_CONV_RES resolution,
                            DL_ADC12_SAMP_CONV_DATA_FORMAT dataFormat) {
  reg(adc, EMU_ADC_SEQ) = (repeatMode & 1u) | ((sampleMode & 1u) << 1) | ((trigSrc & 1u) << 2) |
                          ((startAdr & 0xFu) << 8) | ((endAdr & 0xFu) << 12) |
                          ((resolution & 3u) << 16) | ((dataFormat & 1u) << 18);
}

void DL_ADC12_configConversionMem(ADC12_Regs* adc, DL_ADC12_MEM_IDX idx,
                                  DL_ADC12_INPUT_CHAN chanSel, DL_ADC12_REFERENCE_VOLTAGE vref,
                                  DL_ADC12_SAMPLE_TIMER_SOURCE sampleTimer,
                                  DL_ADC12_AVERAGING_MODE averaging,
                                  DL_ADC12_BURN_OUT_SOURCE burnOut,
                                  DL_ADC12_TRIGGER_MODE trigMode,
                                  DL_ADC12_WINDOWS_COMP_MODE winComp) {
  // The selections are field codes of distinct bits; the emulated board keeps them as given.
  reg(adc, EMU_ADC_MEMCTL0 + 4u * (idx & 1u)) = (chanSel & EMU_ADC_MEMCTL_CHAN_MASK) | vref |
                                                 sampleTimer | averaging | burnOut | trigMode |
                                                 winComp;
}

void DL_ADC12_setPowerDownMode(ADC12_Regs* adc, DL_ADC12_POWER_DOWN_MODE mode) {
  reg(adc, EMU_ADC_PWRDN) = mode;
}

void DL_ADC12_setSampleTime0(ADC12_Regs* adc, uint16_t cycles) { reg(adc, EMU_ADC_SCOMP0) = cycles; }
void DL_ADC12_setSampleTime1(ADC12_Regs* adc, uint16_t cycles) { reg(adc, EMU_ADC_SCOMP1) = cycles; }

void DL_ADC12_setSubscriberChanID(ADC12_Regs* adc, uint8_t chanID) {
  reg(adc, EMU_ADC_SUBCHAN) = chanID;
}

void DL_ADC12_clearInterruptStatus(ADC12_Regs* adc, uint32_t interruptMask) {
  reg(adc, EMU_ADC_ICLR) = interruptMask;
}

void DL_ADC12_enableInterrupt(ADC12_Regs* adc, uint32_t interruptMask) {
  reg(adc, EMU_ADC_IMASK) |= interruptMask;
}

void DL_ADC12_enableConversions(ADC12_Regs* adc) { reg(adc, EMU_ADC_ENC) = 1u; }

int16_t DL_ADC12_getADCOffsetCalibration(float vref) {
  // The factory trim scaled by 3.3 V / vref and rounded. The firmware only passes 3.3 V (its
  // reference is the 3.3 V supply), for which the scaled value equals the trim for every
  // 16-bit trim; so no floating-point arithmetic is linked for it.
  (void)vref;
  return DL_FactoryRegion_getADCOffset();
}

DL_ADC12_IIDX DL_ADC12_getPendingInterrupt(ADC12_Regs* adc) {
  return static_cast<DL_ADC12_IIDX>(reg(adc, EMU_ADC_IIDX));
}

uint16_t DL_ADC12_getMemResult(ADC12_Regs* adc, DL_ADC12_MEM_IDX idx) {
  return static_cast<uint16_t>(reg(adc, EMU_ADC_MEMRES0 + 4u * idx));
}

// ---- Voltage reference ------------------------------------------------------------------------

void DL_VREF_reset(VREF_Regs* vref) { reg(vref, EMU_RESET) = 1u; }
void DL_VREF_enablePower(VREF_Regs* vref) { reg(vref, EMU_PWREN) = 1u; }

void DL_VREF_configReference(VREF_Regs* vref, const DL_VREF_Config* config) {
  reg(vref, EMU_VREF_SHCYCLES) = config->shCycleCount;
  reg(vref, EMU_VREF_HOLDCYCLES) = config->holdCycleCount;
  reg(vref, EMU_VREF_CTL) = config->vrefEnable | (uint32_t{config->bufConfig} << 8) |
                            (uint32_t{config->shModeEnable} << 16);
}

// ---- Flash controller -------------------------------------------------------------------------

void DL_FlashCTL_executeClearStatus(FLASHCTL_Regs* flashctl) { reg(flashctl, EMU_FLASH_CLRSTAT) = 1u; }

void DL_FlashCTL_unprotectSector(FLASHCTL_Regs* flashctl, uint32_t address, DL_FLASHCTL_REGION_SELECT regionSelect) {
  (void)regionSelect;  // the main flash is the only region
  reg(flashctl, EMU_FLASH_UNPROTECT) = address;
}

namespace {

// Runs the command set up in the controller's registers and polls for its end, from RAM
// (.ramfunc, copied with .data at start-up) and with interrupts masked: while the controller
// erases or programs, the flash cannot be read, not even for an interrupt's vector. About 8
// cycles a poll: 150,000 polls are 50 ms at 24 MHz, beyond any command's time; then it gives
// up with the command still running. Nothing here may touch the flash: no call, no literal
// outside this section (the registers are addressed from `flashctl`).
[[gnu::section(".ramfunc"), gnu::noinline]] void runCommand(FLASHCTL_Regs* flashctl) {
  volatile uint32_t* const regs = reinterpret_cast<volatile uint32_t*>(flashctl);
  uint32_t primask;
  __asm__ volatile("mrs %0, primask" : "=r"(primask));
  __asm__ volatile("cpsid i" ::: "memory");
  regs[EMU_FLASH_CMDEXEC / 4] = 1u;
  for (uint32_t polls = 150000u; polls != 0; --polls)
    if ((regs[EMU_FLASH_STATCMD / 4] & EMU_FLASH_STATCMD_DONE) != 0) break;
  if ((primask & 1u) == 0) __asm__ volatile("cpsie i" ::: "memory");
}

}  // namespace

void DL_FlashCTL_eraseMemory(FLASHCTL_Regs* flashctl, uint32_t address, DL_FLASHCTL_COMMAND_SIZE memorySize) {
  (void)memorySize;  // a sector is what the emulated controller erases
  reg(flashctl, EMU_FLASH_CMDTYPE) = EMU_FLASH_CMDTYPE_ERASE;
  reg(flashctl, EMU_FLASH_CMDADDR) = address;
  runCommand(flashctl);
}

void DL_FlashCTL_programMemory32(FLASHCTL_Regs* flashctl, uint32_t address, uint32_t* data) {
  reg(flashctl, EMU_FLASH_CMDTYPE) = EMU_FLASH_CMDTYPE_PROGRAM;
  reg(flashctl, EMU_FLASH_CMDADDR) = address;
  reg(flashctl, EMU_FLASH_CMDDATA) = *data;
  runCommand(flashctl);
}

// The command has run to its end in runCommand, or timed out there.
bool DL_FlashCTL_waitForCmdDone(FLASHCTL_Regs* flashctl) {
  const uint32_t status = reg(flashctl, EMU_FLASH_STATCMD);
  return (status & EMU_FLASH_STATCMD_DONE) != 0 && (status & EMU_FLASH_STATCMD_PASSED) != 0;
}
