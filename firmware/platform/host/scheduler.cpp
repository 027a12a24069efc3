// Simulated time, the NVIC and the places where the firmware waits: __WFE, the blocking
// transmit and the busy-wait delay.
#include <csetjmp>
#include <cstdlib>
#include <initializer_list>

#include "board_state.h"

extern "C" [[gnu::weak]] void SYSCFG_DL_WWDT_init(void);

namespace host_board::detail {
namespace {

constexpr int32_t kThreadPriority = 4;  // below every configurable priority (0 to 3)

jmp_buf gRunExit;

[[noreturn]] void endRun(End reason) {
  gBoard.running = false;
  std::longjmp(gRunExit, static_cast<int>(reason) + 1);
}

// Per slot of the receive queue: the byte arrives with a bad stop bit (receiveFramingError).
constinit bool gRxFramingError[kRxQueueSize] = {};

int32_t linePriority(uint32_t irq) {
  return static_cast<int32_t>(gRecord.nvicPriority[irq] >> (8 - AC_NVIC_PRIO_BITS));
}

// Takes pending interrupts that are enabled, unmasked and more urgent than the running
// context, the most urgent first (the lower line number on equal priority), each handler
// to completion.
void takeInterrupts() {
  for (;;) {
    if (gRecord.primask) return;
    const uint32_t ready = gRecord.nvicPending & gRecord.nvicEnabled;
    if (ready == 0) return;
    int32_t bestIrq = -1;
    int32_t bestPriority = gBoard.activePriority;
    for (uint32_t irq : {uint32_t{ADC0_INT_IRQn}, uint32_t{UART0_INT_IRQn}}) {
      if ((ready & (1u << irq)) != 0 && linePriority(irq) < bestPriority) {
        bestIrq = static_cast<int32_t>(irq);
        bestPriority = linePriority(irq);
      }
    }
    if (bestIrq < 0) return;
    gRecord.nvicPending &= ~(1u << bestIrq);
    const int32_t interrupted = gBoard.activePriority;
    gBoard.activePriority = bestPriority;
    if (bestIrq == ADC0_INT_IRQn) {
      ++gRecord.adcInterrupts;
      ADC0_IRQHandler();
      if (gBoard.env != nullptr) gBoard.env->afterAdcInterrupt();
      updateAdcLine();  // level: an unacknowledged interrupt stays pending
    } else {
      ++gRecord.uartInterrupts;
      UART0_IRQHandler();
      updateUartLine();
    }
    gBoard.activePriority = interrupted;
    gBoard.eventLatched = true;
  }
}

bool triggerReachesAdc() {
  const GPTIMER_Regs& t = ac_TIMG14;
  const ADC12_Regs& a = ac_ADC0;
  return (t.route1Events & DL_TIMER_EVENT_ZERO_EVENT) != 0 && t.publisherChan != 0 &&
         a.subscriberChan == t.publisherChan && a.powered && a.conversionsEnabled &&
         a.trigSrc == DL_ADC12_TRIG_SRC_EVENT;
}

bool timerTicking() { return ac_TIMG14.running && gBoard.timerPeriod != 0; }

bool rxWaiting() { return gBoard.rxHead != gBoard.rxTail; }

// Earliest pending event; false when none can ever come.
bool nextEventTick(uint64_t& tick) {
  bool any = false;
  if (timerTicking()) {
    tick = gBoard.nextTrigger;
    any = true;
  }
  if (rxWaiting()) {
    const uint64_t rx = gBoard.rxTick[gBoard.rxTail & (kRxQueueSize - 1)];
    if (!any || rx < tick) tick = rx;
    any = true;
  }
  return any;
}

void serveTrigger() {
  const uint64_t tick = gBoard.nextTrigger;
  gBoard.nextTrigger += gBoard.timerPeriod;
  if (gBoard.env != nullptr) gBoard.env->beforeTrigger(tick);
  if (gBoard.stopRequested) endRun(End::Stopped);
  if (gBoard.sourceExhausted || !triggerReachesAdc()) return;
  uint16_t mem0 = 0;
  uint16_t mem1 = 0;
  if (gBoard.env == nullptr || !gBoard.env->nextPair(tick, mem0, mem1)) {
    gBoard.sourceExhausted = true;
    return;
  }
  ++gRecord.triggers;
  // Both conversions of the pair complete a few microseconds after the trigger, long before
  // the next one; the pair is delivered at the trigger tick.
  host_board::adcConvertPair(mem0, mem1);
}

void serveReceivedByte() {
  const uint32_t slot = gBoard.rxTail & (kRxQueueSize - 1);
  const uint8_t byte = gBoard.rxByte[slot];
  ++gBoard.rxTail;
  UART_Regs& u = ac_UART0;
  if (!u.enabled || (u.direction & DL_UART_DIRECTION_RX) == 0) {
    ++gRecord.rxLost;
    return;
  }
  ++gRecord.rxArrived;
  if (gRxFramingError[slot]) {
    gRxFramingError[slot] = false;
    u.ris |= DL_UART_INTERRUPT_FRAMING_ERROR;
    updateUartLine();
    return;
  }
  if (u.rxFull) {
    ++gRecord.rxOverrun;  // the unread byte is kept, the new one is lost
    u.ris |= DL_UART_INTERRUPT_OVERRUN_ERROR;
    updateUartLine();
    return;
  }
  u.rxData = byte;
  u.rxFull = true;
  u.ris |= DL_UART_INTERRUPT_RX;
  updateUartLine();
}

// Serves every event due at the current time: sample triggers before received bytes, then
// the interrupts they raise.
void serveDueEvents() {
  for (;;) {
    bool served = false;
    if (timerTicking() && gBoard.nextTrigger <= gBoard.now) {
      serveTrigger();
      served = true;
    }
    while (rxWaiting() && gBoard.rxTick[gBoard.rxTail & (kRxQueueSize - 1)] <= gBoard.now) {
      serveReceivedByte();
      served = true;
    }
    if (!served) break;
  }
  takeInterrupts();
}

// Advances time to `until`, serving the events on the way.
void advanceTo(uint64_t until) {
  for (;;) {
    if (gBoard.stopRequested) endRun(End::Stopped);
    uint64_t tick = 0;
    if (!nextEventTick(tick) || tick > until) break;
    watchdogBefore(tick);
    if (tick > gBoard.now) gBoard.now = tick;
    serveDueEvents();
  }
  watchdogBefore(until);
  if (until > gBoard.now) gBoard.now = until;
}

}  // namespace

void advanceFor(uint64_t ticks) { advanceTo(gBoard.now + ticks); }

void watchdogBefore(uint64_t tick) {
  if (!ac_WWDT0.running || tick < ac_WWDT0.deadline) return;
  if (ac_WWDT0.deadline > gBoard.now) gBoard.now = ac_WWDT0.deadline;
  gRecord.resetTick = gBoard.now;
  if (gBoard.running) endRun(End::WatchdogReset);
}

}  // namespace host_board::detail

namespace host_board {

using namespace detail;

void reset(Environment* env) {
  resetPeripherals();
  resetFlash();
  gBoard = Board{};
  gBoard.env = env;
  gBoard.activePriority = 4;
  gRecord = Record{};
}

End run(int (*firmwareMain)()) {
  const int code = setjmp(gRunExit);
  if (code != 0) return static_cast<End>(code - 1);
  gBoard.running = true;
  // What the reset handler does first (when the firmware is linked: the board's own tests
  // run with handlers of their own and no watchdog).
  if (SYSCFG_DL_WWDT_init != nullptr) SYSCFG_DL_WWDT_init();
  firmwareMain();
  gBoard.running = false;
  return End::Returned;
}

void stop() { gBoard.stopRequested = true; }

void receive(uint8_t byte) {
  if (gBoard.rxHead - gBoard.rxTail >= kRxQueueSize) {
    ++gRecord.rxLost;  // the line cannot hold more bytes than the queue: the PC side waits
    return;
  }
  uint64_t charTicks = uartCharTicks();
  if (charTicks == 0) charTicks = 8330;  // 115,246 bit/s before the UART is configured
  const uint64_t start = gBoard.rxLineFreeAt > gBoard.now ? gBoard.rxLineFreeAt : gBoard.now;
  const uint64_t arrival = start + charTicks;
  gBoard.rxLineFreeAt = arrival;
  const uint32_t slot = gBoard.rxHead & (kRxQueueSize - 1);
  gBoard.rxTick[slot] = arrival;
  gBoard.rxByte[slot] = byte;
  ++gBoard.rxHead;
}

void receiveFramingError() {
  const uint32_t head = gBoard.rxHead;
  receive(0);
  if (gBoard.rxHead != head) gRxFramingError[head & (kRxQueueSize - 1)] = true;
}

void serviceInterrupts() { takeInterrupts(); }

}  // namespace host_board

// ---- Core operations ----------------------------------------------------------------------------

using namespace host_board::detail;

extern "C" {

void __NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  logCall(host_board::Call::NVIC_SetPriority, nullptr, 2, static_cast<uint32_t>(irq), priority);
  if (irq >= 0 && irq < 32) {
    gRecord.nvicPriority[irq] =
        static_cast<uint8_t>((priority << (8 - AC_NVIC_PRIO_BITS)) & 0xFFu);
  }
}

void __NVIC_ClearPendingIRQ(IRQn_Type irq) {
  logCall(host_board::Call::NVIC_ClearPendingIRQ, nullptr, 1, static_cast<uint32_t>(irq));
  if (irq >= 0 && irq < 32) gRecord.nvicPending &= ~(1u << irq);
}

void __NVIC_EnableIRQ(IRQn_Type irq) {
  logCall(host_board::Call::NVIC_EnableIRQ, nullptr, 1, static_cast<uint32_t>(irq));
  if (irq >= 0 && irq < 32) gRecord.nvicEnabled |= 1u << irq;
  takeInterrupts();
}

void __disable_irq(void) { gRecord.primask = true; }

void __enable_irq(void) {
  gRecord.primask = false;
  takeInterrupts();
}

void __WFE(void) {
  ++gRecord.wfeCalls;
  if (gBoard.eventLatched) {
    gBoard.eventLatched = false;
    return;
  }
  while (!gBoard.eventLatched) {
    if (gBoard.stopRequested) endRun(host_board::End::Stopped);
    uint64_t tick = 0;
    const bool nothingEver = !nextEventTick(tick);
    // Nothing will ever wake the core (a halt): only the watchdog ends the wait.
    if (nothingEver && ac_WWDT0.running && gBoard.running) watchdogBefore(UINT64_MAX);
    if (nothingEver || (gBoard.sourceExhausted && !rxWaiting())) {
      if (gBoard.running) endRun(host_board::End::Idle);
      return;  // outside run(): nothing to wait for
    }
    watchdogBefore(tick);
    if (tick > gBoard.now) gBoard.now = tick;
    serveDueEvents();
  }
  gBoard.eventLatched = false;
}

void __NVIC_SystemReset(void) {
  gRecord.resetTick = gBoard.now;
  if (gBoard.running) endRun(host_board::End::SoftwareReset);
  // Outside run() (a test calling the firmware directly) there is nothing to reset.
  std::abort();
}

// The host's stack is the host's own: nothing of the firmware's layout to check.
bool __stack_intact(void) { return true; }

}  // extern "C"

void DL_Common_delayCycles(uint32_t cycles) {
  logCall(host_board::Call::Common_delayCycles, nullptr, 1, cycles);
  advanceTo(gBoard.now + uint64_t{cycles} * host_board::kTicksPerCycle);
}

void DL_UART_transmitDataBlocking(UART_Regs* uart, uint8_t data) {
  const uint64_t charTicks = uartCharTicks();
  if (uart != UART0 || !uart->enabled || (uart->direction & DL_UART_DIRECTION_TX) == 0 ||
      charTicks == 0) {
    ++gRecord.sentDropped;
    return;
  }
  // Without FIFO the transmitter takes the next byte once the previous one has left. A hung
  // transmitter never frees: the wait ends only in the watchdog's reset.
  if (gBoard.txHung) {
    advanceTo(UINT64_MAX);
    endRun(host_board::End::Idle);
  }
  if (gBoard.txFreeAt > gBoard.now) advanceTo(gBoard.txFreeAt);
  gBoard.txFreeAt = gBoard.now + charTicks;
  if (gRecord.sentCount < host_board::kMaxSentKept) gRecord.sent[gRecord.sentCount] = data;
  ++gRecord.sentCount;
  if (gBoard.env != nullptr) gBoard.env->transmitted(data, gBoard.now);
}
