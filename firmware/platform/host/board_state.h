// Internal state of the simulated board, shared by the backend's source files.
#pragma once

#include <cstdint>

#include "cmsis_core.h"
#include "driverlib.h"
#include "host_board.h"

struct GPIO_Regs {
  bool powered;
  uint32_t outputs;  // bit n: output driver of pin n on
  uint32_t levels;   // bit n: pin n driven high
};

struct IOMUX_Regs {
  uint32_t pincm[64];  // per pin control: function | input-buffer flag (0x40000)
};

struct SYSCTL_Regs {
  uint32_t borLevel;
  uint32_t sysoscFreq;
  uint32_t mclkDivider;
  uint32_t resetCause;  // DL_SYSCTL_RESET_CAUSE, cleared by its read
  bool supplyLow;
};

struct WWDT_Regs {
  bool running;
  uint64_t periodTicks;
  uint64_t deadline;  // tick at which it resets the chip
};

struct GPTIMER_Regs {
  bool powered;
  bool clockEnabled;
  uint32_t clockSel;
  uint32_t divideRatio;  // 0 = divide by 1
  uint32_t prescale;
  uint32_t mode;
  uint32_t period;       // load value, counts - 1
  uint32_t route1Events; // event mask on route 1
  uint32_t publisherChan;
  bool running;
};

struct UART_Regs {
  bool powered;
  bool enabled;
  uint32_t clockSel;
  uint32_t direction;
  uint32_t wordLength;
  uint32_t oversampling;
  uint32_t ibrd;
  uint32_t fbrd;
  uint32_t imask;
  uint32_t ris;
  uint8_t rxData;
  bool rxFull;
};

struct ADC12_Regs {
  uint16_t mem[2];
  uint32_t forcedIndex;  // index returned by the next interrupt read when not 0 (test hook)
  bool powered;
  bool conversionsEnabled;
  uint32_t trigSrc;
  uint32_t subscriberChan;
  uint32_t imask;
  uint32_t ris;
};

struct FLASHCTL_Regs {
  bool unprotected;  // the next command may change the calibration sector
  bool passed;       // the last command passed
};

struct VREF_Regs {
  bool powered;
  bool enabled;
};

namespace host_board::detail {

// Receive line: bytes from the PC with their arrival time.
inline constexpr uint32_t kRxQueueSize = 256;  // power of two

struct Board {
  Environment* env;
  uint64_t now;
  uint64_t nextTrigger;   // valid while the timer runs
  uint64_t timerPeriod;   // ticks
  bool sourceExhausted;
  bool stopRequested;
  bool running;           // inside run()
  bool eventLatched;      // an interrupt was taken since the last WFE
  int32_t activePriority; // priority of the running handler; 4 = thread mode
  int16_t factoryAdcOffset;
  uint64_t rxLineFreeAt;
  uint64_t rxTick[kRxQueueSize];
  uint8_t rxByte[kRxQueueSize];
  uint32_t rxHead;
  uint32_t rxTail;
  uint64_t txFreeAt;
  bool txHung;     // the transmitter never frees (hangTransmitter)
  bool flashHung;  // flash commands never end (hangFlash)
  bool writeEnableLow;  // port A pin 12 held low from outside (setWriteEnable)
};

extern constinit Board gBoard;
extern constinit Record gRecord;

void logCall(Call call, const void* instance, uint32_t argc = 0, uint32_t a0 = 0,
             uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0,
             uint32_t a5 = 0, uint32_t a6 = 0, uint32_t a7 = 0);

// Raises NVIC line `irq` as pending when its peripheral has an unmasked interrupt.
void updateAdcLine();
void updateUartLine();

// Lets `ticks` of simulated time pass, serving the events on the way.
void advanceFor(uint64_t ticks);

// Ends the run with End::WatchdogReset when the watchdog expires at or before `tick`.
void watchdogBefore(uint64_t tick);

// Power-on values of the peripheral instances.
void resetPeripherals();

// The calibration sector erased and no longer kept in a file.
void resetFlash();

// Ticks of one character (start, 8 data, stop) at the configured bit rate; 0 when the UART
// has no bit rate yet.
uint64_t uartCharTicks();

}  // namespace host_board::detail
