// The watchdog, the reset cause and the fault record, the stack's sentinel, the
// write-enable input and the status reply.
#include "health.h"

#include "board_config.h"
#include "cmsis_core.h"
#include "driverlib.h"
#include "em_losses.h"
#include "meter.h"
#include "meter_status.h"

namespace cl = calibration_line;
namespace ms = meter_status;

namespace {

// Bits of FaultRecord::state.
constexpr uint8_t kKindMask = 0x03;     // FaultKind of the last fault
constexpr uint8_t kFaultPending = 0x10; // set by the fault path, taken by the next start
constexpr uint8_t kFramesOn = 0x20;     // the meter was sending frames

// 16 bytes that a reset other than a power-on or brown-out leaves as they were.
struct FaultRecord {
  uint32_t pc;
  uint32_t lr;
  uint32_t xpsr;
  uint16_t resets;
  uint8_t cause;  // meter_status::ResetCause of this start
  uint8_t state;
};

#if defined(__arm__)
[[gnu::section(".noinit")]] FaultRecord gFaultRecord;
#else
constinit FaultRecord gFaultRecord{};
#endif

[[noreturn]] void recordAndReset(uint8_t kind) {
  gFaultRecord.state = static_cast<uint8_t>((gFaultRecord.state & kFramesOn) | kind | kFaultPending);
  __NVIC_SystemReset();
}

}  // namespace

void SYSCFG_DL_WWDT_init(void) {
  // 2^15 counts of 32,768 Hz / 2: 2 s, against a feed every interval (1.024 s).
  DL_WWDT_initWatchdogMode(WWDT0, DL_WWDT_CLOCK_DIVIDE_2, DL_WWDT_TIMER_PERIOD_15_BITS);
}

void BOARD_faultReset(const uint32_t* frame, uint32_t kind) {
  gFaultRecord.lr = frame[5];
  gFaultRecord.pc = frame[6];
  gFaultRecord.xpsr = frame[7];
  recordAndReset(static_cast<uint8_t>(kind & kKindMask));
}

void BOARD_noteReset(void) {
  FaultRecord& r = gFaultRecord;
  const DL_SYSCTL_RESET_CAUSE cause = DL_SYSCTL_getResetCause();
  if (cause == DL_SYSCTL_RESET_CAUSE_WATCHDOG || cause == DL_SYSCTL_RESET_CAUSE_SOFTWARE ||
      cause == DL_SYSCTL_RESET_CAUSE_LOCKUP) {
    r.cause = cause == DL_SYSCTL_RESET_CAUSE_WATCHDOG ? ms::kWatchdog
              : cause == DL_SYSCTL_RESET_CAUSE_LOCKUP ? ms::kLockup
              : (r.state & kFaultPending) != 0        ? ms::kFault
                                                      : ms::kSoftware;
    if (r.resets != 0xFFFFu) r.resets = static_cast<uint16_t>(r.resets + 1u);
    r.state = static_cast<uint8_t>(r.state & ~kFaultPending);
  } else {
    // The RAM held nothing before (power-on) or may have lost it (brown-out).
    r = FaultRecord{};
    r.cause = cause == DL_SYSCTL_RESET_CAUSE_BROWN_OUT ? ms::kBrownOut : ms::kPowerOn;
  }
}

bool BOARD_framesWereOn(void) { return (gFaultRecord.state & kFramesOn) != 0; }

void BOARD_afterInterval(void) {
  if (!__stack_intact()) recordAndReset(ms::kStackOverflow);
  if (datasendflag != 0) gFaultRecord.state = static_cast<uint8_t>(gFaultRecord.state | kFramesOn);
  DL_WWDT_restart(WWDT0);
}

bool BOARD_writeEnabled(void) { return DL_GPIO_readPins(GPIOA, BOARD_WRITE_ENABLE_PIN) != 0; }

void BOARD_encodeStatus(uint8_t* out, uint32_t changes) {
  // Field by field into the reply (meter_status.h), every byte written once: no status record
  // on the stack and no clearing pass.
  const FaultRecord& r = gFaultRecord;
  out[0] = cl::kReplyHeader;
  out[cl::kReplyOpcode] = cl::kStatus;
  out[cl::kReplyStatus] = cl::kDone;
  out[ms::kCause] = r.cause;
  ms::putHalf(out + ms::kResets, r.resets);
  out[ms::kFaultKind] = static_cast<uint8_t>(r.state & kKindMask);
  out[ms::kFlags] = static_cast<uint8_t>((BOARD_writeEnabled() ? ms::kFlagWriteEnabled : 0u) |
                                         (DL_SYSCTL_isSupplyLow() ? ms::kFlagSupplyLow : 0u));
  cl::putWord(out + ms::kFaultPc, r.pc);
  cl::putWord(out + ms::kFaultLr, r.lr);
  cl::putWord(out + ms::kFaultXpsr, r.xpsr);
  cl::putWord(out + ms::kChanges, changes);
  ms::putHalf(out + ms::kLosses, emLossCounts.handOffSkipped);
  ms::putHalf(out + ms::kLosses + 2, emLossCounts.shortIntervals);
  ms::putHalf(out + ms::kLosses + 4, emLossCounts.adcOverruns);
  ms::putHalf(out + ms::kLosses + 6, emLossCounts.uartOverruns);
  ms::putHalf(out + ms::kLosses + 8, emLossCounts.uartFramingErrors);
  static_assert(ms::kLosses + 2 * ms::kLossCount + 3 == cl::kReplyCrc);
  out[ms::kLosses + 10] = 0;
  out[ms::kLosses + 11] = 0;
  out[ms::kLosses + 12] = 0;
  cl::sealReply(out);
}
