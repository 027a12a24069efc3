// The calibration record in its flash log, the calibration commands on the line and the
// serial receive interrupt that collects them.
#include "calibration.h"

#include "board.h"
#include "calibration_line.h"
#include "cmsis_core.h"
#include "driverlib.h"
#include "energyRegisters.h"
#include "energy_line.h"
#include "em_losses.h"
#include "flashLog.h"
#include "health.h"
#include "metrology.h"
#include "result_frame.h"
#include "user_config.h"

namespace cl = calibration_line;

namespace {

// Receive state: 0 idle, 1 .. kReady - 1 collecting (bytes taken so far, header included),
// kReady a complete command waiting for the foreground. calRxBuffer holds the length byte,
// the body and the CRC.
constexpr uint8_t kReady = 0xFF;
constinit volatile uint8_t calRxFill = 0;
// Set by every byte of a command, cleared at every interval: a command without a byte for a
// whole interval is dropped.
constinit volatile uint8_t calRxActive = 0;
constinit uint8_t calRxBuffer[cl::kMaxCommandSize - 1] = {};
// Intervals whose frame is left out: the one after a flash command, in which the CPU stalled.
constinit uint8_t calHeldFrames = 0;

// The calibration log: records of calibration_line's layout over the two calibration sectors.
constinit const flash_log::Log kLog{ac_CALSECTOR, cl::kRecordWords};

// `last` (the log's newest record) when it is a calibration record the meter takes, else
// nullptr (no record, or the newest says the built-in constants are in use).
const uint32_t* inUse(const uint32_t* last) { return last != nullptr && cl::recordHolds(last) ? last : nullptr; }
const uint32_t* recordInUse() { return inUse(flash_log::newest(kLog)); }

// The constants in use from now on: those of the record in use, else the built-in ones.
// Returns the record, nullptr for the built-in constants.
const uint32_t* useBest() {
  EM_Phase_Calibration& cal = g_emPhaseCalibration[0];
  const uint32_t* record = recordInUse();
  if (record != nullptr) {
    cal.voltageSF = record[2];
    cal.currentSF = record[3];
    cal.activePowerSF = record[4];
    cal.reactivePowerSF = record[5];
    cal.phaseCorrection = static_cast<int16_t>(record[6]);
    return record;
  }
  cal.voltageSF = EM_CAL_VOLTAGE_SF;
  cal.currentSF = EM_CAL_CURRENT_SF;
  cal.activePowerSF = EM_CAL_ACTIVE_POWER_SF;
  cal.reactivePowerSF = EM_CAL_REACTIVE_POWER_SF;
  cal.phaseCorrection = EM_CAL_PHASE_CORRECTION;
  return nullptr;
}

// Appends `words` (kRecordWords, tag and payload filled) to the log; the interval's frame is
// held, since the CPU stalls while the flash is erased or programmed. Refused, changing
// nothing, while the write-enable input says no or the supply is low.
[[gnu::always_inline]] inline uint8_t append(const uint32_t* last, uint32_t* words) {
  if (!BOARD_writeEnabled()) return cl::kWriteProtected;
  if (DL_SYSCTL_isSupplyLow()) return cl::kSupplyLow;
  calHeldFrames = 1;
  return flash_log::append(kLog, last, words) ? cl::kDone : cl::kFlashFailed;
}

// The write command: the constants of calRxBuffer as a new record, made in `words`
// (kRecordWords, scratch of the caller). Constants outside the windows around the built-in
// ones are refused (calibration_line::windowCheck); constants equal to those of the record in
// use are already stored: nothing is erased or programmed.
uint8_t writeRecord(uint32_t* words) {
  static constexpr cl::Windows kWindows = cl::windowsAround(
      {EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF, EM_CAL_PHASE_CORRECTION});
  const uint8_t window = cl::windowCheck(cl::getConstants(calRxBuffer + 2), kWindows);
  if (window != cl::kDone) return window;
  cl::encodeRecordFrom(calRxBuffer + 2, 1u, words);
  if (!cl::recordHolds(words)) return cl::kRejected;
  const uint32_t* last = flash_log::newest(kLog);
  const uint32_t* record = inUse(last);
  if (record != nullptr) {
    bool same = true;
    for (uint32_t w = 2; w + 1 < cl::kRecordWords; ++w) same = same && record[w] == words[w];
    if (same) return cl::kDone;
  }
  return append(last, words);
}

// The reset command: a record saying that the built-in constants are in use, appended only
// when a calibration record is in use.
uint8_t resetRecord(uint32_t* words) {
  const uint32_t* last = flash_log::newest(kLog);
  if (inUse(last) == nullptr) return cl::kDone;
  for (uint32_t w = 0; w < cl::kRecordWords; ++w) words[w] = 0;
  words[0] = cl::kBuiltInTag;
  return append(last, words);
}

// Carries out the command of calRxBuffer and writes its reply into out (kReplySize bytes,
// word aligned); false for a command that is not one (CRC, length or opcode wrong), which
// gets no reply.
bool execute(uint8_t* out) {
  const uint8_t body = calRxBuffer[0];
  const uint16_t crc = cl::crc16(calRxBuffer, 1u + body);
  if (calRxBuffer[1u + body] != static_cast<uint8_t>(crc) || calRxBuffer[2u + body] != static_cast<uint8_t>(crc >> 8)) {
    return false;
  }
  const uint8_t op = calRxBuffer[1];
  if (cl::bodyLengthOf(op) != body) return false;

  if (energy_line::isRegisterOpcode(op)) return ER_execute(op, calRxBuffer + 2, out);
  if (op == cl::kStatus) {
    const uint32_t* last = flash_log::newest(kLog);
    BOARD_encodeStatus(out, last != nullptr ? last[1] : 0u);
    return true;
  }
  uint8_t status = cl::kDone;
  if (op == cl::kWrite) {
    // The record is made in the reply's buffer, which is filled only afterwards.
    status = writeRecord(reinterpret_cast<uint32_t*>(out));
  } else if (op == cl::kReset) {
    status = resetRecord(reinterpret_cast<uint32_t*>(out));
  }
  const uint32_t* record = useBest();
  const EM_Phase_Calibration& cal = g_emPhaseCalibration[0];
  cl::encodeReply({op, status, record != nullptr ? cl::kRecord : cl::kBuiltIn, record != nullptr ? record[1] : 0u,
                   {cal.voltageSF, cal.currentSF, cal.activePowerSF, cal.reactivePowerSF, cal.phaseCorrection}},
                  out);
  return true;
}

[[gnu::always_inline]] inline void receiveByte(uint8_t byte) {
  const uint8_t fill = calRxFill;
  if (fill == kReady) return;
  calRxActive = 1;
  if (fill == 0) {
    if (byte == cl::kCommandHeader) calRxFill = 1;
    return;
  }
  if (fill == 1 && (byte == 0 || byte > cl::kMaxCommandBody)) {
    calRxFill = 0;  // not a length: wait for the next header
    return;
  }
  calRxBuffer[fill - 1u] = byte;
  // Complete with the length byte, the body and two CRC bytes.
  calRxFill = fill == 3u + calRxBuffer[0] ? kReady : static_cast<uint8_t>(fill + 1u);
}

}  // namespace

void CAL_applyStoredRecord(void) { useBest(); }

void CAL_receiveByte(uint8_t byte) { receiveByte(byte); }

// The serial interrupt, here beside the command receiver it feeds so that the receiver is
// inlined into it: no frame of its own on the interrupt's stack.
// The received byte is a plain local (a volatile one would hold 16 bytes of this interrupt's
// stack for a copy nothing else reads).
extern "C" void UART0_IRQHandler(void) {
  const DL_UART_IIDX pending = DL_UART_getPendingInterrupt(UART0);
  if (pending == DL_UART_IIDX_RX) {
    const uint8_t gEchoData = DL_UART_receiveData(UART0);
    // The start byte counts wherever it comes, inside a command too.
    if (gEchoData == result_frame::kStartByte) datasendflag = 1;
    receiveByte(gEchoData);
  } else if (pending == DL_UART_IIDX_OVERRUN_ERROR) {
    emCountLoss(emLossCounts.uartOverruns);
  } else if (pending == DL_UART_IIDX_FRAMING_ERROR) {
    emCountLoss(emLossCounts.uartFramingErrors);
  }
}


void CAL_serviceLine(void) {
  // This interval's frame has been decided on.
  if (calHeldFrames != 0) --calHeldFrames;
  if (calRxFill == kReady) {
    alignas(4) uint8_t out[cl::kReplySize];
    const bool answered = execute(out);
    calRxFill = 0;
    if (answered) UART_writeBuffer(out, cl::kReplySize);
  } else {
    __disable_irq();
    if (calRxFill != 0 && calRxActive == 0) calRxFill = 0;
    __enable_irq();
  }
  calRxActive = 0;
}

bool CAL_holdFrame(void) { return calHeldFrames != 0; }
