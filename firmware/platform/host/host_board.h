// The simulated board: what a test or the simulation connects to and reads back.
//
// The board is a discrete-event simulation in simulated time, counted in ticks of a quarter
// CPU cycle (24 MHz MCLK, so 96,000,000 ticks per second): the timer period of 6000 cycles
// and the UART character time of 10 bits x 208.25 cycles are both whole numbers of ticks, so
// long runs do not drift. The firmware itself takes no simulated time; time passes only
// where the firmware waits:
//   - __WFE() runs the next due events (sample triggers, received bytes) and the interrupt
//     handlers they raise, and returns once a handler has run;
//   - DL_UART_transmitDataBlocking waits until the transmitter is free, running due events
//     and handlers meanwhile;
//   - DL_Common_delayCycles.
// Handlers run to completion, one at a time, by NVIC priority (the ADC line before the UART
// line when both are pending) and only while enabled in the NVIC and not masked.
// The run ends from inside the scheduler: when the firmware sleeps and nothing can happen
// any more (the sample source is exhausted or the timer never started), or when stop() was
// called; run() then returns to its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host_board {

inline constexpr uint64_t kTicksPerCycle = 4;
inline constexpr uint64_t kCpuHz = 24'000'000;
inline constexpr uint64_t kTicksPerSecond = kCpuHz * kTicksPerCycle;

// ---- What the board is connected to ---------------------------------------------------------

class Environment {
 public:
  // The conversion pair of the sample trigger at `tick` (raw codes, memory 0 = current,
  // memory 1 = voltage). False: no more samples; the ADC gets no further trigger and the run
  // ends once the firmware has nothing left to do.
  virtual bool nextPair(uint64_t tick, uint16_t& mem0, uint16_t& mem1) = 0;
  // A byte handed to the transmitter at `tick`; it has left the line one character time
  // later.
  virtual void transmitted(uint8_t byte, uint64_t tick);
  // Called before each sample trigger at `tick` is served; may call receive() and stop().
  virtual void beforeTrigger(uint64_t tick);
  // Called after each run of the ADC interrupt handler, before anything else runs.
  virtual void afterAdcInterrupt();

 protected:
  ~Environment() = default;
};

// Power-on state of every peripheral, the NVIC and the record; time 0. `env` may be null
// (no samples).
void reset(Environment* env);

enum class End : uint8_t {
  Returned,   // the firmware's main returned
  Idle,       // the firmware sleeps and no event is left (sample source exhausted, or no
              // sampling at all)
  Stopped,    // stop() was called
  WatchdogReset,  // the watchdog expired while the firmware waited (a chip would reset)
  SoftwareReset,  // the firmware requested a system reset (__NVIC_SystemReset)
};

// Runs `firmwareMain` on the board until the simulation ends. Firmware state is not reset:
// run a fresh firmware in a fresh process.
End run(int (*firmwareMain)());

// Ends the run at the next point where the firmware waits.
void stop();

// A byte sent by the PC: it arrives (receive interrupt) one character time after the
// receive line is free, at the earliest one character time from now.
void receive(uint8_t byte);

// Current simulated time, ticks.
uint64_t now();

// Factory ADC offset trim of the simulated chip, ADC counts; 0 after reset().
void setFactoryAdcOffset(int16_t trim);

// Keeps the two calibration sectors in `path` from now on: its content is loaded (a missing
// or empty file is created erased; a file of one sector, an older board's, is taken as the
// first sector and the second is added erased) and every erase and program is written
// through to it before the command ends. False, with the reason in `error`, when the file
// cannot be used (not a regular file of one or two sectors, or not readable and writable).
// reset() lets it go.
bool keepFlashIn(const char* path, std::string& error);

// Flash commands, counted since reset().
struct FlashCounts {
  uint64_t erases = 0;
  uint64_t programs = 0;
  uint64_t refused = 0;  // commands on a protected sector, outside it, or clearing no bit
  uint64_t cut = 0;      // commands after the power was cut (cutFlashAfter)
};
FlashCounts flashCounts();

// A power cut for tests: the next `commands` erase and program commands are carried out, every
// later one changes nothing and fails, until reset().
void cutFlashAfter(uint64_t commands);

// The level of the calibration write-enable input (port A pin 12): high (the default, the
// pull-up of an open jumper or of a board without one) or held low (a fitted jumper).
void setWriteEnable(bool high);

// The supply monitor's warning (DL_SYSCTL_isSupplyLow) from now on.
void setSupplyLow(bool low);

// Faults for tests: from now on the transmitter never takes another byte, or flash commands
// never end (DL_FlashCTL_waitForCmdDone then gives up after its 50 ms). Until reset().
void hangTransmitter();
void hangFlash();

// A received byte that arrives with a bad stop bit: it raises the framing error instead of a
// byte.
void receiveFramingError();

// Runs the handlers of pending, enabled interrupts now (as if the firmware had reached an
// instruction boundary); for tests that call firmware functions directly.
void serviceInterrupts();

// Loads one conversion pair (raw codes; memory 0 = current, memory 1 = voltage) and makes
// the next DL_ADC12_getPendingInterrupt return `pendingIndex` (10: memory 1 loaded), whatever
// the ADC's interrupt configuration; for tests that call ADC0_IRQHandler directly.
void adcLoadPair(uint16_t mem0, uint16_t mem1, uint32_t pendingIndex = 10);

// Completes a conversion pair now as a trigger would: results loaded, the memory-1 interrupt
// raised in the ADC (and the overflow interrupt when the pair before had not been read), and
// in the NVIC when enabled in the ADC. Handlers run at the next
// scheduling point (or serviceInterrupts()).
void adcConvertPair(uint16_t mem0, uint16_t mem1);

// ---- What the board records --------------------------------------------------------------------

// Driver and NVIC operations of the set-up and control path, in call order. Per-event
// operations (result reads, interrupt index reads, receive and transmit) are not logged.
enum class Call : uint8_t {
  Common_delayCycles,
  GPIO_reset,
  GPIO_enablePower,
  GPIO_initPeripheralOutputFunction,
  GPIO_initPeripheralInputFunction,
  GPIO_initDigitalOutput,
  GPIO_initDigitalInput,
  GPIO_clearPins,
  GPIO_enableOutput,
  SYSCTL_setBORThreshold,
  SYSCTL_setSYSOSCFreq,
  SYSCTL_setMCLKDivider,
  WWDT_initWatchdogMode,
  Timer_reset,
  Timer_enablePower,
  Timer_setClockConfig,
  Timer_initTimerMode,
  Timer_enableClock,
  Timer_enableEvent,
  Timer_setPublisherChanID,
  Timer_startCounter,
  UART_reset,
  UART_enablePower,
  UART_setClockConfig,
  UART_init,
  UART_setOversampling,
  UART_setBaudRateDivisor,
  UART_enableInterrupt,
  UART_enable,
  ADC12_reset,
  ADC12_enablePower,
  ADC12_setClockConfig,
  ADC12_initSeqSample,
  ADC12_configConversionMem,
  ADC12_setPowerDownMode,
  ADC12_setSampleTime0,
  ADC12_setSampleTime1,
  ADC12_setSubscriberChanID,
  ADC12_clearInterruptStatus,
  ADC12_enableInterrupt,
  ADC12_enableConversions,
  ADC12_getADCOffsetCalibration,
  VREF_reset,
  VREF_enablePower,
  VREF_configReference,
  NVIC_SetPriority,
  NVIC_ClearPendingIRQ,
  NVIC_EnableIRQ,
};

// Name of the operation as the firmware calls it ("DL_Timer_startCounter").
const char* callName(Call call);

inline constexpr std::size_t kMaxCallArgs = 8;

// One logged call. `instance` is the peripheral instance passed (null for none); `arg` holds
// the further arguments in order as 32-bit values, a configuration record expanded into its
// fields in declaration order, a float argument as its bit pattern, an IRQn as its number.
struct CallRecord {
  Call call;
  const void* instance;
  uint8_t argc;
  uint32_t arg[kMaxCallArgs];
};

inline constexpr std::size_t kMaxCalls = 128;
inline constexpr std::size_t kMaxSentKept = 4096;

inline constexpr std::size_t kMaxPulsesKept = 4096;

// The test output (port A pin 11, DL_GPIO_togglePins): its pulses, a rising edge each.
struct TestPulses {
  uint64_t count;                // rising edges
  uint64_t rise[kMaxPulsesKept]; // tick of the first rising edges
  uint64_t lastRise;
  uint64_t lastFall;
  uint64_t minHigh;  // shortest pulse, ticks (0 before the first fall)
  uint64_t minLow;   // shortest gap between a fall and the next rise, ticks (0 before one)
};

struct Record {
  CallRecord calls[kMaxCalls];
  uint32_t callCount;       // calls logged (at most kMaxCalls)
  uint32_t callsLost;       // calls beyond kMaxCalls

  uint8_t sent[kMaxSentKept];  // the first bytes handed to the transmitter
  uint64_t sentCount;          // bytes handed to the transmitter
  uint64_t sentDropped;        // transmit calls while the transmitter was off

  uint32_t nvicEnabled;     // bit n: line n enabled
  uint32_t nvicPending;     // bit n: line n pending
  uint8_t nvicPriority[32]; // priority byte of each line (priority x 64)
  bool primask;             // interrupts masked

  bool timerRunning;
  uint64_t timerStartTick;
  uint64_t triggers;        // sample triggers that reached the ADC
  uint64_t adcInterrupts;   // ADC0_IRQHandler runs
  uint64_t uartInterrupts;  // UART0_IRQHandler runs
  uint64_t rxArrived;       // bytes that reached the receiver
  uint64_t rxLost;          // bytes that arrived while the receiver was off
  uint64_t rxOverrun;       // bytes lost because the previous one was still unread
  uint64_t wfeCalls;
  uint64_t watchdogRestarts;  // DL_WWDT_restart calls
  uint64_t watchdogLastRestartTick;
  uint64_t watchdogStartTick; // when it was started; 0 with watchdogPeriod 0: never
  uint64_t watchdogPeriod;    // ticks
  uint64_t resetTick;         // when the run ended in a reset (WatchdogReset, SoftwareReset)
  uint32_t gpioaOutputs;    // port A pins with the output driver on
  uint32_t gpioaLevels;     // port A output levels
  TestPulses testPulses;
};

const Record& record();

}  // namespace host_board
