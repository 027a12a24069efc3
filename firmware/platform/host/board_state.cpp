// Peripheral instances, the call log and the set-up operations of the simulated board that
// only change register state (no simulated time passes in them).
#include <cstring>

#include "board_state.h"

extern "C" {
constinit GPIO_Regs ac_GPIOA{};
constinit IOMUX_Regs ac_IOMUX{};
constinit SYSCTL_Regs ac_SYSCTL{};
constinit GPTIMER_Regs ac_TIMG14{};
constinit UART_Regs ac_UART0{};
constinit ADC12_Regs ac_ADC0{};
constinit VREF_Regs ac_VREF{};
constinit WWDT_Regs ac_WWDT0{};
}

namespace host_board {

namespace detail {

constinit Board gBoard{};
constinit Record gRecord{};

void logCall(Call call, const void* instance, uint32_t argc, uint32_t a0, uint32_t a1,
             uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7) {
  if (gRecord.callCount >= kMaxCalls) {
    ++gRecord.callsLost;
    return;
  }
  CallRecord& r = gRecord.calls[gRecord.callCount++];
  r.call = call;
  r.instance = instance;
  r.argc = static_cast<uint8_t>(argc);
  const uint32_t args[kMaxCallArgs] = {a0, a1, a2, a3, a4, a5, a6, a7};
  for (std::size_t i = 0; i < kMaxCallArgs; ++i) r.arg[i] = i < argc ? args[i] : 0;
}

void resetPeripherals() {
  ac_GPIOA = GPIO_Regs{};
  ac_IOMUX = IOMUX_Regs{};
  ac_SYSCTL = SYSCTL_Regs{};
  ac_TIMG14 = GPTIMER_Regs{};
  ac_UART0 = UART_Regs{};
  ac_ADC0 = ADC12_Regs{};
  ac_VREF = VREF_Regs{};
  ac_WWDT0 = WWDT_Regs{};
  ac_SYSCTL.resetCause = DL_SYSCTL_RESET_CAUSE_POWER_ON;
}

void updateAdcLine() {
  if ((ac_ADC0.ris & ac_ADC0.imask) != 0) gRecord.nvicPending |= 1u << ADC0_INT_IRQn;
}

void updateUartLine() {
  if ((ac_UART0.ris & ac_UART0.imask) != 0) gRecord.nvicPending |= 1u << UART0_INT_IRQn;
}

uint64_t uartCharTicks() {
  const UART_Regs& u = ac_UART0;
  if (u.clockSel != DL_UART_CLOCK_BUSCLK || u.oversampling != DL_UART_OVERSAMPLING_RATE_16X ||
      u.ibrd == 0) {
    return 0;
  }
  // One bit = 16 x (ibrd + fbrd / 64) UART clocks of 24 MHz = (64 ibrd + fbrd) quarter cycles.
  const uint64_t bitTicks = uint64_t{64} * u.ibrd + u.fbrd;
  return 10 * bitTicks;  // start bit, 8 data bits, stop bit
}

}  // namespace detail

using detail::gBoard;
using detail::gRecord;
using detail::logCall;

void Environment::transmitted(uint8_t, uint64_t) {}
void Environment::beforeTrigger(uint64_t) {}
void Environment::afterAdcInterrupt() {}

const Record& record() { return gRecord; }

void setFactoryAdcOffset(int16_t trim) { gBoard.factoryAdcOffset = trim; }

void setWriteEnable(bool high) { gBoard.writeEnableLow = !high; }
void setSupplyLow(bool low) { ac_SYSCTL.supplyLow = low; }
void hangTransmitter() { gBoard.txHung = true; }
void hangFlash() { gBoard.flashHung = true; }

uint64_t now() { return gBoard.now; }

const char* callName(Call call) {
  switch (call) {
    case Call::Common_delayCycles: return "DL_Common_delayCycles";
    case Call::GPIO_reset: return "DL_GPIO_reset";
    case Call::GPIO_enablePower: return "DL_GPIO_enablePower";
    case Call::GPIO_initPeripheralOutputFunction: return "DL_GPIO_initPeripheralOutputFunction";
    case Call::GPIO_initPeripheralInputFunction: return "DL_GPIO_initPeripheralInputFunction";
    case Call::GPIO_initDigitalOutput: return "DL_GPIO_initDigitalOutput";
    case Call::GPIO_initDigitalInput: return "DL_GPIO_initDigitalInput";
    case Call::GPIO_clearPins: return "DL_GPIO_clearPins";
    case Call::GPIO_enableOutput: return "DL_GPIO_enableOutput";
    case Call::SYSCTL_setBORThreshold: return "DL_SYSCTL_setBORThreshold";
    case Call::SYSCTL_setSYSOSCFreq: return "DL_SYSCTL_setSYSOSCFreq";
    case Call::SYSCTL_setMCLKDivider: return "DL_SYSCTL_setMCLKDivider";
    case Call::WWDT_initWatchdogMode: return "DL_WWDT_initWatchdogMode";
    case Call::Timer_reset: return "DL_Timer_reset";
    case Call::Timer_enablePower: return "DL_Timer_enablePower";
    case Call::Timer_setClockConfig: return "DL_Timer_setClockConfig";
    case Call::Timer_initTimerMode: return "DL_Timer_initTimerMode";
    case Call::Timer_enableClock: return "DL_Timer_enableClock";
    case Call::Timer_enableEvent: return "DL_Timer_enableEvent";
    case Call::Timer_setPublisherChanID: return "DL_Timer_setPublisherChanID";
    case Call::Timer_startCounter: return "DL_Timer_startCounter";
    case Call::UART_reset: return "DL_UART_reset";
    case Call::UART_enablePower: return "DL_UART_enablePower";
    case Call::UART_setClockConfig: return "DL_UART_setClockConfig";
    case Call::UART_init: return "DL_UART_init";
    case Call::UART_setOversampling: return "DL_UART_setOversampling";
    case Call::UART_setBaudRateDivisor: return "DL_UART_setBaudRateDivisor";
    case Call::UART_enableInterrupt: return "DL_UART_enableInterrupt";
    case Call::UART_enable: return "DL_UART_enable";
    case Call::ADC12_reset: return "DL_ADC12_reset";
    case Call::ADC12_enablePower: return "DL_ADC12_enablePower";
    case Call::ADC12_setClockConfig: return "DL_ADC12_setClockConfig";
    case Call::ADC12_initSeqSample: return "DL_ADC12_initSeqSample";
    case Call::ADC12_configConversionMem: return "DL_ADC12_configConversionMem";
    case Call::ADC12_setPowerDownMode: return "DL_ADC12_setPowerDownMode";
    case Call::ADC12_setSampleTime0: return "DL_ADC12_setSampleTime0";
    case Call::ADC12_setSampleTime1: return "DL_ADC12_setSampleTime1";
    case Call::ADC12_setSubscriberChanID: return "DL_ADC12_setSubscriberChanID";
    case Call::ADC12_clearInterruptStatus: return "DL_ADC12_clearInterruptStatus";
    case Call::ADC12_enableInterrupt: return "DL_ADC12_enableInterrupt";
    case Call::ADC12_enableConversions: return "DL_ADC12_enableConversions";
    case Call::ADC12_getADCOffsetCalibration: return "DL_ADC12_getADCOffsetCalibration";
    case Call::VREF_reset: return "DL_VREF_reset";
    case Call::VREF_enablePower: return "DL_VREF_enablePower";
    case Call::VREF_configReference: return "DL_VREF_configReference";
    case Call::NVIC_SetPriority: return "__NVIC_SetPriority";
    case Call::NVIC_ClearPendingIRQ: return "__NVIC_ClearPendingIRQ";
    case Call::NVIC_EnableIRQ: return "__NVIC_EnableIRQ";
  }
  return "?";
}

}  // namespace host_board

using host_board::Call;
using host_board::detail::gBoard;
using host_board::detail::gRecord;
using host_board::detail::logCall;

// ---- GPIO and pin multiplexing ----------------------------------------------------------------

void DL_GPIO_reset(GPIO_Regs* gpio) {
  logCall(Call::GPIO_reset, gpio);
  *gpio = GPIO_Regs{};
  if (gpio == GPIOA) gRecord.gpioaOutputs = gRecord.gpioaLevels = 0;
}

void DL_GPIO_enablePower(GPIO_Regs* gpio) {
  logCall(Call::GPIO_enablePower, gpio);
  gpio->powered = true;
}

void DL_GPIO_initPeripheralOutputFunction(IOMUX_PINCM pincm, uint32_t function) {
  logCall(Call::GPIO_initPeripheralOutputFunction, nullptr, 2, pincm, function);
  if (pincm < 64) ac_IOMUX.pincm[pincm] = function;
}

void DL_GPIO_initPeripheralInputFunction(IOMUX_PINCM pincm, uint32_t function) {
  logCall(Call::GPIO_initPeripheralInputFunction, nullptr, 2, pincm, function);
  if (pincm < 64) ac_IOMUX.pincm[pincm] = function | 0x40000u;
}

void DL_GPIO_initDigitalOutput(IOMUX_PINCM pincm) {
  logCall(Call::GPIO_initDigitalOutput, nullptr, 1, pincm);
  if (pincm < 64) ac_IOMUX.pincm[pincm] = 1;  // pin function 1: GPIO
}

void DL_GPIO_initDigitalInput(IOMUX_PINCM pincm, DL_GPIO_RESISTOR resistor) {
  logCall(Call::GPIO_initDigitalInput, nullptr, 2, pincm, resistor);
  if (pincm < 64) ac_IOMUX.pincm[pincm] = 1u | 0x40000u | resistor;
}

uint32_t DL_GPIO_readPins(GPIO_Regs* gpio, uint32_t pins) {
  // Port A pin 12 has its pull-up unless held low; every other input reads low.
  constexpr uint32_t kWriteEnable = 1u << 12;
  const bool pulledUp = (ac_IOMUX.pincm[IOMUX_PINCM13] & DL_GPIO_RESISTOR_PULL_UP) != 0;
  const uint32_t levels = gpio == GPIOA && pulledUp && !gBoard.writeEnableLow ? kWriteEnable : 0u;
  return levels & pins;
}

void DL_GPIO_clearPins(GPIO_Regs* gpio, uint32_t pins) {
  logCall(Call::GPIO_clearPins, gpio, 1, pins);
  gpio->levels &= ~pins;
  if (gpio == GPIOA) gRecord.gpioaLevels = gpio->levels;
}

// Per-event (the test output's edges): not logged; the edges of port A pin 11 are counted.
void DL_GPIO_togglePins(GPIO_Regs* gpio, uint32_t pins) {
  gpio->levels ^= pins;
  if (gpio != GPIOA) return;
  gRecord.gpioaLevels = gpio->levels;
  constexpr uint32_t kTestOutput = 1u << 11;
  if ((pins & kTestOutput) == 0) return;
  const uint64_t t = host_board::now();
  host_board::TestPulses& p = gRecord.testPulses;
  if ((gpio->levels & kTestOutput) != 0) {
    if (p.count != 0 && (p.count == 1 || t - p.lastFall < p.minLow)) p.minLow = t - p.lastFall;
    if (p.count < host_board::kMaxPulsesKept) p.rise[p.count] = t;
    ++p.count;
    p.lastRise = t;
  } else {
    if (p.count == 1 || t - p.lastRise < p.minHigh) p.minHigh = t - p.lastRise;
    p.lastFall = t;
  }
}

void DL_GPIO_enableOutput(GPIO_Regs* gpio, uint32_t pins) {
  logCall(Call::GPIO_enableOutput, gpio, 1, pins);
  gpio->outputs |= pins;
  if (gpio == GPIOA) gRecord.gpioaOutputs = gpio->outputs;
}

// ---- System control ---------------------------------------------------------------------------

void DL_SYSCTL_setBORThreshold(DL_SYSCTL_BOR_THRESHOLD_LEVEL level) {
  logCall(Call::SYSCTL_setBORThreshold, nullptr, 1, level);
  ac_SYSCTL.borLevel = level;
}

DL_SYSCTL_RESET_CAUSE DL_SYSCTL_getResetCause(void) {
  const auto cause = static_cast<DL_SYSCTL_RESET_CAUSE>(ac_SYSCTL.resetCause);
  ac_SYSCTL.resetCause = 0;
  return cause;
}

bool DL_SYSCTL_isSupplyLow(void) { return ac_SYSCTL.supplyLow; }

void DL_SYSCTL_setSYSOSCFreq(DL_SYSCTL_SYSOSC_FREQ freq) {
  logCall(Call::SYSCTL_setSYSOSCFreq, nullptr, 1, freq);
  ac_SYSCTL.sysoscFreq = freq;
}

void DL_SYSCTL_setMCLKDivider(DL_SYSCTL_MCLK_DIVIDER divider) {
  logCall(Call::SYSCTL_setMCLKDivider, nullptr, 1, divider);
  ac_SYSCTL.mclkDivider = divider;
}

// ---- Window watchdog --------------------------------------------------------------------------

void DL_WWDT_initWatchdogMode(WWDT_Regs* wwdt, DL_WWDT_CLOCK_DIVIDE divider, DL_WWDT_TIMER_PERIOD period) {
  logCall(Call::WWDT_initWatchdogMode, wwdt, 2, divider, period);
  if (wwdt->running) return;  // nothing changes a running watchdog
  const uint32_t bits = period == DL_WWDT_TIMER_PERIOD_12_BITS ? 12 : period == DL_WWDT_TIMER_PERIOD_15_BITS ? 15 : 18;
  // Counts of 32,768 Hz, each divider + 1 of them a step.
  const uint64_t counts = (uint64_t{1} << bits) * (uint64_t{divider} + 1);
  wwdt->running = true;
  wwdt->periodTicks = counts * host_board::kTicksPerSecond / 32768u;
  wwdt->deadline = gBoard.now + wwdt->periodTicks;
  gRecord.watchdogStartTick = gBoard.now;
  gRecord.watchdogPeriod = wwdt->periodTicks;
}

void DL_WWDT_restart(WWDT_Regs* wwdt) {
  ++gRecord.watchdogRestarts;
  gRecord.watchdogLastRestartTick = gBoard.now;
  if (wwdt->running) wwdt->deadline = gBoard.now + wwdt->periodTicks;
}

// ---- Timer ------------------------------------------------------------------------------------

void DL_Timer_reset(GPTIMER_Regs* timer) {
  logCall(Call::Timer_reset, timer);
  *timer = GPTIMER_Regs{};
  if (timer == TIMG14) gRecord.timerRunning = false;
}

void DL_Timer_enablePower(GPTIMER_Regs* timer) {
  logCall(Call::Timer_enablePower, timer);
  timer->powered = true;
}

void DL_Timer_setClockConfig(GPTIMER_Regs* timer, const DL_TimerG_ClockConfig* config) {
  logCall(Call::Timer_setClockConfig, timer, 3, config->clockSel, config->divideRatio,
          config->prescale);
  timer->clockSel = config->clockSel;
  timer->divideRatio = config->divideRatio;
  timer->prescale = config->prescale;
}

void DL_Timer_initTimerMode(GPTIMER_Regs* timer, const DL_TimerG_TimerConfig* config) {
  logCall(Call::Timer_initTimerMode, timer, 5, config->timerMode, config->period,
          config->startTimer, config->genIntermInt, config->counterVal);
  timer->mode = config->timerMode;
  timer->period = config->period;
  if (config->startTimer == DL_TIMER_START) DL_Timer_startCounter(timer);
}

void DL_Timer_enableClock(GPTIMER_Regs* timer) {
  logCall(Call::Timer_enableClock, timer);
  timer->clockEnabled = true;
}

void DL_Timer_enableEvent(GPTIMER_Regs* timer, DL_TIMER_EVENT_ROUTE route, uint32_t eventMask) {
  logCall(Call::Timer_enableEvent, timer, 2, route, eventMask);
  if (route == DL_TIMER_EVENT_ROUTE_1) timer->route1Events |= eventMask;
}

void DL_Timer_setPublisherChanID(GPTIMER_Regs* timer, DL_TIMER_PUBLISHER_INDEX index,
                                 uint8_t chanID) {
  logCall(Call::Timer_setPublisherChanID, timer, 2, index, chanID);
  if (index == DL_TIMER_PUBLISHER_INDEX_0) timer->publisherChan = chanID;
}

void DL_Timer_startCounter(GPTIMER_Regs* timer) {
  logCall(Call::Timer_startCounter, timer);
  if (timer->running) return;
  timer->running = true;
  if (timer != TIMG14) return;
  gRecord.timerRunning = true;
  gRecord.timerStartTick = gBoard.now;
  // Counter clock: BUSCLK (24 MHz) / (divider) / (prescale + 1); periodic down-counting
  // from `period` reaches zero every period + 1 counts.
  const bool counts = timer->powered && timer->clockEnabled &&
                      timer->clockSel == DL_TIMER_CLOCK_BUSCLK &&
                      timer->mode == DL_TIMER_TIMER_MODE_PERIODIC;
  gBoard.timerPeriod = counts ? (uint64_t{timer->period} + 1) * (timer->divideRatio + 1) *
                                    (timer->prescale + 1) * host_board::kTicksPerCycle
                              : 0;
  gBoard.nextTrigger = gBoard.now + gBoard.timerPeriod;
}

// ---- UART set-up and receive ------------------------------------------------------------------

void DL_UART_reset(UART_Regs* uart) {
  logCall(Call::UART_reset, uart);
  *uart = UART_Regs{};
}

void DL_UART_enablePower(UART_Regs* uart) {
  logCall(Call::UART_enablePower, uart);
  uart->powered = true;
}

void DL_UART_setClockConfig(UART_Regs* uart, const DL_UART_Main_ClockConfig* config) {
  logCall(Call::UART_setClockConfig, uart, 2, config->clockSel, config->divideRatio);
  uart->clockSel = config->clockSel;
}

void DL_UART_init(UART_Regs* uart, const DL_UART_Main_Config* config) {
  logCall(Call::UART_init, uart, 6, config->mode, config->direction, config->flowControl,
          config->parity, config->wordLength, config->stopBits);
  uart->enabled = false;
  uart->direction = config->direction;
  uart->wordLength = config->wordLength;
}

void DL_UART_setOversampling(UART_Regs* uart, DL_UART_OVERSAMPLING_RATE rate) {
  logCall(Call::UART_setOversampling, uart, 1, rate);
  uart->oversampling = rate;
}

void DL_UART_setBaudRateDivisor(UART_Regs* uart, uint32_t integerDivisor,
                                uint32_t fractionalDivisor) {
  logCall(Call::UART_setBaudRateDivisor, uart, 2, integerDivisor, fractionalDivisor);
  uart->ibrd = integerDivisor;
  uart->fbrd = fractionalDivisor & 63u;
}

void DL_UART_enableInterrupt(UART_Regs* uart, uint32_t interruptMask) {
  logCall(Call::UART_enableInterrupt, uart, 1, interruptMask);
  uart->imask |= interruptMask;
  if (uart == UART0) host_board::detail::updateUartLine();
}

void DL_UART_enable(UART_Regs* uart) {
  logCall(Call::UART_enable, uart);
  uart->enabled = true;
}

DL_UART_IIDX DL_UART_getPendingInterrupt(UART_Regs* uart) {
  const uint32_t active = uart->ris & uart->imask;
  if (active == 0) return DL_UART_IIDX_NO_INTERRUPT;
  const uint32_t bit = static_cast<uint32_t>(__builtin_ctz(active));
  uart->ris &= ~(1u << bit);
  return static_cast<DL_UART_IIDX>(bit + 1);
}

uint8_t DL_UART_receiveData(UART_Regs* uart) {
  uart->rxFull = false;
  return uart->rxData;
}

// ---- Voltage reference ------------------------------------------------------------------------

void DL_VREF_reset(VREF_Regs* vref) {
  logCall(Call::VREF_reset, vref);
  *vref = VREF_Regs{};
}

void DL_VREF_enablePower(VREF_Regs* vref) {
  logCall(Call::VREF_enablePower, vref);
  vref->powered = true;
}

void DL_VREF_configReference(VREF_Regs* vref, const DL_VREF_Config* config) {
  logCall(Call::VREF_configReference, vref, 5, config->vrefEnable, config->bufConfig,
          config->shModeEnable, config->shCycleCount, config->holdCycleCount);
  vref->enabled = config->vrefEnable == DL_VREF_ENABLE_ENABLE;
}
