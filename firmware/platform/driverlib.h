// Declarations of the peripheral driver operations the firmware calls, with the
// argument and result meanings it relies on. The backend is chosen at link time:
// platform/host (simulated board) or, on the Cortex-M0+, platform/emuboard (emulated board)
// or the chip maker's library (platform/vendor-driverlib). The operations have C linkage, as
// that library has them.
//
// Peripheral instances are opaque: the firmware only passes their addresses through.
// Each instance is an object `ac_<NAME>` with C linkage, so that a backend can define it
// in C++ (the simulated board) or place it at the peripheral's register address from its
// linker script.
//
// Where an enumerator or argument value below is a field encoding of the chip (a value the
// firmware passes as written, such as DL_UART_DIRECTION_TX_RX = 24), the backend decodes it;
// the firmware never computes with these values.
#pragma once

#include <cstdint>

// ---- Peripheral instances -----------------------------------------------------------------

struct GPIO_Regs;
struct IOMUX_Regs;
struct SYSCTL_Regs;
struct GPTIMER_Regs;
struct UART_Regs;
struct ADC12_Regs;
struct VREF_Regs;
struct FLASHCTL_Regs;
struct WWDT_Regs;

extern "C" {
extern GPIO_Regs ac_GPIOA;
extern IOMUX_Regs ac_IOMUX;
extern SYSCTL_Regs ac_SYSCTL;
extern GPTIMER_Regs ac_TIMG14;
extern UART_Regs ac_UART0;
extern ADC12_Regs ac_ADC0;
extern VREF_Regs ac_VREF;
extern FLASHCTL_Regs ac_FLASHCTL;
extern WWDT_Regs ac_WWDT0;
// The calibration log: two adjacent sectors of DL_FLASHCTL_SECTOR_SIZE bytes of flash outside
// the image, the first at a sector boundary. Read as memory; changed only through the flash
// controller.
extern uint32_t ac_CALSECTOR[];
// The energy register log: ac_ENERGY_LOG_SECTORS adjacent sectors of flash outside the image,
// the first at a sector boundary, below the calibration log. Read as memory; changed only
// through the flash controller.
extern uint32_t ac_ENERGYLOG[];
}
inline constexpr uint32_t ac_ENERGY_LOG_SECTORS = 4;

#define GPIOA (&ac_GPIOA)
#define IOMUX (&ac_IOMUX)
#define SYSCTL (&ac_SYSCTL)
#define TIMG14 (&ac_TIMG14)
#define UART0 (&ac_UART0)
#define ADC0 (&ac_ADC0)
#define VREF (&ac_VREF)
#define FLASHCTL (&ac_FLASHCTL)
#define WWDT0 (&ac_WWDT0)

extern "C" {

// ---- Common -------------------------------------------------------------------------------

// Busy wait of about `cycles` CPU cycles (MCLK).
void DL_Common_delayCycles(uint32_t cycles);

// Factory ADC offset trim of this chip, ADC counts (signed).
int16_t DL_FactoryRegion_getADCOffset(void);

// ---- GPIO and pin multiplexing ------------------------------------------------------------

// Pin control register index n - 1 for pin control n; pin control n serves port A pin n - 1.
enum IOMUX_PINCM : uint32_t {
  IOMUX_PINCM12 = 11,  // port A pin 11
  IOMUX_PINCM13 = 12,  // port A pin 12
  IOMUX_PINCM23 = 22,  // port A pin 22, UART0 receive with pin function 2
  IOMUX_PINCM24 = 23,  // port A pin 23, UART0 transmit with pin function 2
};

void DL_GPIO_reset(GPIO_Regs* gpio);
void DL_GPIO_enablePower(GPIO_Regs* gpio);
// Pin becomes a peripheral output of pin function `function`.
void DL_GPIO_initPeripheralOutputFunction(IOMUX_PINCM pincm, uint32_t function);
// Pin becomes a peripheral input of pin function `function`: input buffer on, no pull
// resistor, no inversion, no hysteresis.
void DL_GPIO_initPeripheralInputFunction(IOMUX_PINCM pincm, uint32_t function);
// Pin becomes a plain digital output (GPIO function, input buffer off).
void DL_GPIO_initDigitalOutput(IOMUX_PINCM pincm);
enum DL_GPIO_RESISTOR : uint32_t {
  DL_GPIO_RESISTOR_NONE = 0,
  DL_GPIO_RESISTOR_PULL_UP = 0x20000,  // an open pin reads high
};
// Pin becomes a plain digital input (GPIO function, input buffer on) with `resistor`.
void DL_GPIO_initDigitalInput(IOMUX_PINCM pincm, DL_GPIO_RESISTOR resistor);
// `pins`: one bit per pin of the port (bit n = pin n).
void DL_GPIO_clearPins(GPIO_Regs* gpio, uint32_t pins);
// Levels of the input pins `pins` (bit n = pin n; a bit of `pins` set reads 1 while the pin is high).
uint32_t DL_GPIO_readPins(GPIO_Regs* gpio, uint32_t pins);
// Inverts the output levels of `pins` (bit n = pin n).
void DL_GPIO_togglePins(GPIO_Regs* gpio, uint32_t pins);
void DL_GPIO_enableOutput(GPIO_Regs* gpio, uint32_t pins);

// ---- System control -----------------------------------------------------------------------

enum DL_SYSCTL_BOR_THRESHOLD_LEVEL : uint32_t {
  DL_SYSCTL_BOR_THRESHOLD_LEVEL_0 = 0,  // lowest brown-out reset level
  DL_SYSCTL_BOR_THRESHOLD_LEVEL_1 = 1,
  DL_SYSCTL_BOR_THRESHOLD_LEVEL_2 = 2,
  DL_SYSCTL_BOR_THRESHOLD_LEVEL_3 = 3,
};

enum DL_SYSCTL_SYSOSC_FREQ : uint32_t {
  DL_SYSCTL_SYSOSC_FREQ_BASE = 0,  // 24 MHz
};

enum DL_SYSCTL_MCLK_DIVIDER : uint32_t {
  DL_SYSCTL_MCLK_DIVIDER_DISABLE = 0,  // MCLK = SYSOSC
};

void DL_SYSCTL_setBORThreshold(DL_SYSCTL_BOR_THRESHOLD_LEVEL level);

// What caused the last reset; reading it clears it (a second read says power-on only after a
// power-on).
enum DL_SYSCTL_RESET_CAUSE : uint32_t {
  DL_SYSCTL_RESET_CAUSE_POWER_ON = 1,
  DL_SYSCTL_RESET_CAUSE_BROWN_OUT = 2,   // the supply fell below the brown-out threshold
  DL_SYSCTL_RESET_CAUSE_WATCHDOG = 3,    // the watchdog expired
  DL_SYSCTL_RESET_CAUSE_SOFTWARE = 4,    // a system reset request (SCB AIRCR)
  DL_SYSCTL_RESET_CAUSE_LOCKUP = 5,      // the core locked up (a fault inside the fault handler)
};
DL_SYSCTL_RESET_CAUSE DL_SYSCTL_getResetCause(void);
// True while the supply monitor sees the supply below its warning level (above the brown-out
// threshold): too low for a flash command to be sure of completing.
bool DL_SYSCTL_isSupplyLow(void);
void DL_SYSCTL_setSYSOSCFreq(DL_SYSCTL_SYSOSC_FREQ freq);
void DL_SYSCTL_setMCLKDivider(DL_SYSCTL_MCLK_DIVIDER divider);

// ---- Window watchdog (watchdog mode) ----------------------------------------------------------
// Counts the 32,768 Hz low-frequency clock divided by `divider`; 2^bits counts after its last
// restart (or start) it resets the chip. Once started it runs until a reset: nothing stops it.

enum DL_WWDT_CLOCK_DIVIDE : uint32_t {
  DL_WWDT_CLOCK_DIVIDE_1 = 0,
  DL_WWDT_CLOCK_DIVIDE_2 = 1,
  DL_WWDT_CLOCK_DIVIDE_4 = 3,
  DL_WWDT_CLOCK_DIVIDE_8 = 7,  // divider = code + 1
};

enum DL_WWDT_TIMER_PERIOD : uint32_t {
  DL_WWDT_TIMER_PERIOD_12_BITS = 3,
  DL_WWDT_TIMER_PERIOD_15_BITS = 4,
  DL_WWDT_TIMER_PERIOD_18_BITS = 5,
};

void DL_WWDT_initWatchdogMode(WWDT_Regs* wwdt, DL_WWDT_CLOCK_DIVIDE divider, DL_WWDT_TIMER_PERIOD period);
// The count starts again from 0.
void DL_WWDT_restart(WWDT_Regs* wwdt);

// ---- General-purpose timer ----------------------------------------------------------------

enum DL_TIMER_CLOCK : uint8_t {
  DL_TIMER_CLOCK_BUSCLK = 8,
};

enum DL_TIMER_CLOCK_DIVIDE : uint8_t {
  DL_TIMER_CLOCK_DIVIDE_1 = 0,
};

enum DL_TIMER_TIMER_MODE : uint8_t {
  DL_TIMER_TIMER_MODE_PERIODIC = 2,  // counts down from the period value to 0, then reloads
};

enum DL_TIMER : uint8_t {
  DL_TIMER_STOP = 0,   // left stopped by the initialisation
  DL_TIMER_START = 1,  // started by the initialisation
};

enum DL_TIMER_INTERM_INT : uint32_t {
  DL_TIMER_INTERM_INT_ENABLED = 0,
};

enum DL_TIMER_EVENT_ROUTE : uint32_t {
  DL_TIMER_EVENT_ROUTE_1 = 0,
  DL_TIMER_EVENT_ROUTE_2 = 1,
};

enum DL_TIMER_PUBLISHER_INDEX : uint32_t {
  DL_TIMER_PUBLISHER_INDEX_0 = 0,
  DL_TIMER_PUBLISHER_INDEX_1 = 1,
};

// Event mask bit of DL_Timer_enableEvent: raised each time the counter reaches 0.
inline constexpr uint32_t DL_TIMER_EVENT_ZERO_EVENT = 1u;

struct DL_TimerG_ClockConfig {
  DL_TIMER_CLOCK clockSel;
  DL_TIMER_CLOCK_DIVIDE divideRatio;
  uint8_t prescale;  // counter clock = source / divider / (prescale + 1)
};

struct DL_TimerG_TimerConfig {
  DL_TIMER_TIMER_MODE timerMode;
  uint32_t period;  // counter clocks per period - 1 (loaded into the counter at each zero)
  DL_TIMER startTimer;
  DL_TIMER_INTERM_INT genIntermInt;
  uint32_t counterVal;
};

void DL_Timer_reset(GPTIMER_Regs* timer);
void DL_Timer_enablePower(GPTIMER_Regs* timer);
void DL_Timer_setClockConfig(GPTIMER_Regs* timer, const DL_TimerG_ClockConfig* config);
void DL_Timer_initTimerMode(GPTIMER_Regs* timer, const DL_TimerG_TimerConfig* config);
void DL_Timer_enableClock(GPTIMER_Regs* timer);
// `eventMask`: DL_TIMER_EVENT_ bits routed to `route`.
void DL_Timer_enableEvent(GPTIMER_Regs* timer, DL_TIMER_EVENT_ROUTE route, uint32_t eventMask);
// Publishes the events of `index` on event channel `chanID` (1 to 15; 0 = none).
void DL_Timer_setPublisherChanID(GPTIMER_Regs* timer, DL_TIMER_PUBLISHER_INDEX index,
                                 uint8_t chanID);
// Sets the counter-enable bit: the timer runs from now on.
void DL_Timer_startCounter(GPTIMER_Regs* timer);

// ---- UART ---------------------------------------------------------------------------------

enum DL_UART_CLOCK : uint8_t {
  DL_UART_CLOCK_BUSCLK = 8,
};

enum DL_UART_CLOCK_DIVIDE_RATIO : uint8_t {
  DL_UART_CLOCK_DIVIDE_RATIO_1 = 0,
};

enum DL_UART_MODE : uint16_t {
  DL_UART_MODE_NORMAL = 0,
};

enum DL_UART_DIRECTION : uint8_t {
  DL_UART_DIRECTION_TX = 16,
  DL_UART_DIRECTION_RX = 8,
  DL_UART_DIRECTION_TX_RX = 24,
};

enum DL_UART_FLOW_CONTROL : uint16_t {
  DL_UART_FLOW_CONTROL_NONE = 0,
};

enum DL_UART_PARITY : uint8_t {
  DL_UART_PARITY_NONE = 0,
};

enum DL_UART_WORD_LENGTH : uint8_t {
  DL_UART_WORD_LENGTH_8_BITS = 48,
};

enum DL_UART_STOP_BITS : uint8_t {
  DL_UART_STOP_BITS_ONE = 0,
};

enum DL_UART_OVERSAMPLING_RATE : uint32_t {
  DL_UART_OVERSAMPLING_RATE_16X = 0,
};

// Index of a pending UART interrupt; mask bit n of DL_UART_enableInterrupt has index n + 1.
enum DL_UART_IIDX : uint32_t {
  DL_UART_IIDX_NO_INTERRUPT = 0,
  DL_UART_IIDX_FRAMING_ERROR = 2,  // a byte arrived without its stop bit
  DL_UART_IIDX_OVERRUN_ERROR = 5,  // a byte arrived while the one before was still unread
  DL_UART_IIDX_RX = 11,            // a byte has been received
};

// Interrupt mask bit of DL_UART_enableInterrupt: a byte has been received.
inline constexpr uint32_t DL_UART_INTERRUPT_RX = 1024u;
inline constexpr uint32_t DL_UART_INTERRUPT_FRAMING_ERROR = 2u;
inline constexpr uint32_t DL_UART_INTERRUPT_OVERRUN_ERROR = 16u;

struct DL_UART_Main_ClockConfig {
  DL_UART_CLOCK clockSel;
  DL_UART_CLOCK_DIVIDE_RATIO divideRatio;
};

struct DL_UART_Main_Config {
  DL_UART_MODE mode;
  DL_UART_DIRECTION direction;
  DL_UART_FLOW_CONTROL flowControl;
  DL_UART_PARITY parity;
  DL_UART_WORD_LENGTH wordLength;
  DL_UART_STOP_BITS stopBits;
};

void DL_UART_reset(UART_Regs* uart);
void DL_UART_enablePower(UART_Regs* uart);
void DL_UART_setClockConfig(UART_Regs* uart, const DL_UART_Main_ClockConfig* config);
// Disables the UART, sets mode, direction and flow control (FIFOs off), then word length,
// parity and stop bits.
void DL_UART_init(UART_Regs* uart, const DL_UART_Main_Config* config);
void DL_UART_setOversampling(UART_Regs* uart, DL_UART_OVERSAMPLING_RATE rate);
// Bit rate = UART clock / (oversampling x (integerDivisor + fractionalDivisor / 64)).
void DL_UART_setBaudRateDivisor(UART_Regs* uart, uint32_t integerDivisor,
                                uint32_t fractionalDivisor);
// `interruptMask`: DL_UART_INTERRUPT_ bits.
void DL_UART_enableInterrupt(UART_Regs* uart, uint32_t interruptMask);
void DL_UART_enable(UART_Regs* uart);
// Index of the highest-priority pending UART interrupt; reading it acknowledges it.
DL_UART_IIDX DL_UART_getPendingInterrupt(UART_Regs* uart);
// The received byte, taken from the receive register.
uint8_t DL_UART_receiveData(UART_Regs* uart);
// Waits while the transmitter cannot accept a byte (no FIFO: the transmit register is
// occupied), then hands `data` to it; returns when it is accepted, not when it has left.
void DL_UART_transmitDataBlocking(UART_Regs* uart, uint8_t data);

// ---- ADC12 --------------------------------------------------------------------------------

enum DL_ADC12_CLOCK : uint8_t {
  DL_ADC12_CLOCK_ULPCLK = 0,
};

enum DL_ADC12_CLOCK_FREQ_RANGE : uint8_t {
  DL_ADC12_CLOCK_FREQ_RANGE_20_TO_24 = 4,  // source clock between 20 and 24 MHz
};

enum DL_ADC12_CLOCK_DIVIDE : uint32_t {
  DL_ADC12_CLOCK_DIVIDE_1 = 0,
  DL_ADC12_CLOCK_DIVIDE_2 = 16777216,
};

struct DL_ADC12_ClockConfig {
  DL_ADC12_CLOCK clockSel;
  DL_ADC12_CLOCK_FREQ_RANGE freqRange;
  DL_ADC12_CLOCK_DIVIDE divideRatio;
};

enum DL_ADC12_REPEAT_MODE : uint32_t {
  DL_ADC12_REPEAT_MODE_DISABLED = 0,
  DL_ADC12_REPEAT_MODE_ENABLED = 1,  // the sequence re-arms after each run
};

enum DL_ADC12_SAMPLING_SOURCE : uint32_t {
  DL_ADC12_SAMPLING_SOURCE_AUTO = 0,    // sampling window timed by the sample-time registers
  DL_ADC12_SAMPLING_SOURCE_MANUAL = 1,
};

enum DL_ADC12_TRIG_SRC : uint32_t {
  DL_ADC12_TRIG_SRC_SOFTWARE = 0,
  DL_ADC12_TRIG_SRC_EVENT = 1,  // started by the subscribed event channel
};

enum DL_ADC12_SAMP_CONV_RES : uint32_t {
  DL_ADC12_SAMP_CONV_RES_12_BIT = 0,
};

enum DL_ADC12_SAMP_CONV_DATA_FORMAT : uint32_t {
  DL_ADC12_SAMP_CONV_DATA_FORMAT_UNSIGNED = 0,  // right-aligned, 0 to 4095
};

enum DL_ADC12_IIDX : uint32_t {
  DL_ADC12_IIDX_NO_INT = 0,
  DL_ADC12_IIDX_OVERFLOW = 1,  // a result overwritten before it was read: a pair lost
  DL_ADC12_IIDX_MEM1_RESULT_LOADED = 10,  // result memory 1 loaded: the pair is complete
};

// Interrupt mask bit of DL_ADC12_enableInterrupt; mask bit n has interrupt index n + 1.
inline constexpr uint32_t DL_ADC12_INTERRUPT_OVERFLOW = 1u;
inline constexpr uint32_t DL_ADC12_INTERRUPT_MEM1_RESULT_LOADED = 512u;

enum DL_ADC12_MEM_IDX : uint32_t {
  DL_ADC12_MEM_IDX_0 = 0,  // current channel
  DL_ADC12_MEM_IDX_1 = 1,  // voltage channel
};

enum DL_ADC12_INPUT_CHAN : uint32_t {
  DL_ADC12_INPUT_CHAN_0 = 0,
  DL_ADC12_INPUT_CHAN_1 = 1,
};

enum DL_ADC12_REFERENCE_VOLTAGE : uint32_t {
  DL_ADC12_REFERENCE_VOLTAGE_VDDA = 0,
};

enum DL_ADC12_SAMPLE_TIMER_SOURCE : uint32_t {
  DL_ADC12_SAMPLE_TIMER_SOURCE_SCOMP0 = 0,     // sample-time register 0
  DL_ADC12_SAMPLE_TIMER_SOURCE_SCOMP1 = 4096,  // sample-time register 1
};

enum DL_ADC12_AVERAGING_MODE : uint32_t {
  DL_ADC12_AVERAGING_MODE_DISABLED = 0,
};

enum DL_ADC12_BURN_OUT_SOURCE : uint32_t {
  DL_ADC12_BURN_OUT_SOURCE_DISABLED = 0,
};

enum DL_ADC12_TRIGGER_MODE : uint32_t {
  DL_ADC12_TRIGGER_MODE_AUTO_NEXT = 0,            // the next memory converts at once
  DL_ADC12_TRIGGER_MODE_TRIGGER_NEXT = 16777216,  // the next conversion waits for a trigger
};

enum DL_ADC12_WINDOWS_COMP_MODE : uint32_t {
  DL_ADC12_WINDOWS_COMP_MODE_DISABLED = 0,
};

enum DL_ADC12_POWER_DOWN_MODE : uint32_t {
  DL_ADC12_POWER_DOWN_MODE_AUTO = 0,
  DL_ADC12_POWER_DOWN_MODE_MANUAL = 65536,  // powered between conversions
};

void DL_ADC12_reset(ADC12_Regs* adc);
void DL_ADC12_enablePower(ADC12_Regs* adc);
void DL_ADC12_setClockConfig(ADC12_Regs* adc, const DL_ADC12_ClockConfig* config);
// A sequence over result memories startAdr to endAdr.
void DL_ADC12_initSeqSample(ADC12_Regs* adc, DL_ADC12_REPEAT_MODE repeatMode,
                            DL_ADC12_SAMPLING_SOURCE sampleMode, DL_ADC12_TRIG_SRC trigSrc,
                            uint32_t startAdr, uint32_t endAdr, DL_ADC12_SAMP_CONV_RES resolution,
                            DL_ADC12_SAMP_CONV_DATA_FORMAT dataFormat);
void DL_ADC12_configConversionMem(ADC12_Regs* adc, DL_ADC12_MEM_IDX idx,
                                  DL_ADC12_INPUT_CHAN chanSel, DL_ADC12_REFERENCE_VOLTAGE vref,
                                  DL_ADC12_SAMPLE_TIMER_SOURCE sampleTimer,
                                  DL_ADC12_AVERAGING_MODE averaging,
                                  DL_ADC12_BURN_OUT_SOURCE burnOut,
                                  DL_ADC12_TRIGGER_MODE trigMode,
                                  DL_ADC12_WINDOWS_COMP_MODE winComp);
void DL_ADC12_setPowerDownMode(ADC12_Regs* adc, DL_ADC12_POWER_DOWN_MODE mode);
// Sampling window in conversion-clock cycles.
void DL_ADC12_setSampleTime0(ADC12_Regs* adc, uint16_t cycles);
void DL_ADC12_setSampleTime1(ADC12_Regs* adc, uint16_t cycles);
// Conversions are triggered by event channel `chanID` (1 to 15; 0 = none).
void DL_ADC12_setSubscriberChanID(ADC12_Regs* adc, uint8_t chanID);
// `interruptMask`: DL_ADC12_INTERRUPT_ bits.
void DL_ADC12_clearInterruptStatus(ADC12_Regs* adc, uint32_t interruptMask);
void DL_ADC12_enableInterrupt(ADC12_Regs* adc, uint32_t interruptMask);
// Arms the sequence: it runs at every trigger from now on.
void DL_ADC12_enableConversions(ADC12_Regs* adc);

// Offset correction for a conversion reference of `vref` volts, ADC counts: the factory trim
// (DL_FactoryRegion_getADCOffset) scaled by 3.3 / vref in floating point and rounded to the
// nearest count. For a reference of 3.3 V the result equals the trim for every 16-bit trim.
int16_t DL_ADC12_getADCOffsetCalibration(float vref);

// Index of the highest-priority pending ADC interrupt; reading it acknowledges it.
DL_ADC12_IIDX DL_ADC12_getPendingInterrupt(ADC12_Regs* adc);

// 16-bit contents of a result memory; a 12-bit result lies in 0 to 4095.
uint16_t DL_ADC12_getMemResult(ADC12_Regs* adc, DL_ADC12_MEM_IDX idx);

// ---- Voltage reference --------------------------------------------------------------------

enum DL_VREF_ENABLE : uint8_t {
  DL_VREF_ENABLE_DISABLE = 0,
  DL_VREF_ENABLE_ENABLE = 1,
};

enum DL_VREF_BUFCONFIG : uint8_t {
  DL_VREF_BUFCONFIG_OUTPUT_2_5V = 0,
};

enum DL_VREF_SHMODE : uint16_t {
  DL_VREF_SHMODE_DISABLE = 0,
};

struct DL_VREF_Config {
  DL_VREF_ENABLE vrefEnable;
  DL_VREF_BUFCONFIG bufConfig;
  DL_VREF_SHMODE shModeEnable;
  uint32_t shCycleCount;    // sample phase of the sample-and-hold mode, clock cycles
  uint32_t holdCycleCount;  // hold phase, clock cycles
};

void DL_VREF_reset(VREF_Regs* vref);
void DL_VREF_enablePower(VREF_Regs* vref);
void DL_VREF_configReference(VREF_Regs* vref, const DL_VREF_Config* config);


// ---- Flash controller ---------------------------------------------------------------------
// One command at a time: the sector or word must be unprotected before each command (the
// protection comes back when it ends); while a command runs the flash cannot be read, so
// the CPU stalls (no instruction, no interrupt) until it is done. An erased word reads
// 0xFFFFFFFF; programming only clears bits.
inline constexpr uint32_t DL_FLASHCTL_SECTOR_SIZE = 1024;  // bytes
enum DL_FLASHCTL_REGION_SELECT : uint32_t {
  DL_FLASHCTL_REGION_SELECT_MAIN = 1,
};
enum DL_FLASHCTL_COMMAND_SIZE : uint32_t {
  DL_FLASHCTL_COMMAND_SIZE_ONE_WORD = 0,
  DL_FLASHCTL_COMMAND_SIZE_SECTOR = 0x40,
};
enum DL_FLASHCTL_COMMAND_STATUS : uint32_t {
  DL_FLASHCTL_COMMAND_STATUS_FAILED = 0,
  DL_FLASHCTL_COMMAND_STATUS_PASSED = 1,
};
// Clears the status of the last command.
void DL_FlashCTL_executeClearStatus(FLASHCTL_Regs* flashctl);
// Lifts the protection of the sector holding `address` for the next command.
void DL_FlashCTL_unprotectSector(FLASHCTL_Regs* flashctl, uint32_t address,
                                 DL_FLASHCTL_REGION_SELECT regionSelect);
// Erases the sector holding `address` (memorySize DL_FLASHCTL_COMMAND_SIZE_SECTOR).
void DL_FlashCTL_eraseMemory(FLASHCTL_Regs* flashctl, uint32_t address,
                             DL_FLASHCTL_COMMAND_SIZE memorySize);
// Programs the word at `address` (word aligned) with *data.
void DL_FlashCTL_programMemory32(FLASHCTL_Regs* flashctl, uint32_t address, uint32_t* data);
// Waits until the command has ended, at most about 50 ms (a sector erase takes 4 ms); true
// when it passed, false when it failed or did not end in that time.
bool DL_FlashCTL_waitForCmdDone(FLASHCTL_Regs* flashctl);
}  // extern "C"
