// The calibration record in its flash sector and the calibration commands on the line.
#include "calibration.h"

#include "board.h"
#include "calibration_line.h"
#include "cmsis_core.h"
#include "driverlib.h"
#include "metrology.h"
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

uint32_t sectorAddress() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ac_CALSECTOR)); }

// The sector holds a valid record whose constants the meter takes.
bool recordValid() { return cl::recordHolds(ac_CALSECTOR); }

// The constants in use from now on: those of the sector's record when it is valid, else the
// built-in ones. Returns the source.
uint8_t useBest() {
  EM_Phase_Calibration& cal = g_emPhaseCalibration[0];
  if (recordValid()) {
    cal.voltageSF = ac_CALSECTOR[2];
    cal.currentSF = ac_CALSECTOR[3];
    cal.activePowerSF = ac_CALSECTOR[4];
    cal.reactivePowerSF = ac_CALSECTOR[5];
    cal.phaseCorrection = static_cast<int16_t>(ac_CALSECTOR[6]);
    return cl::kRecord;
  }
  cal.voltageSF = EM_CAL_VOLTAGE_SF;
  cal.currentSF = EM_CAL_CURRENT_SF;
  cal.activePowerSF = EM_CAL_ACTIVE_POWER_SF;
  cal.reactivePowerSF = EM_CAL_REACTIVE_POWER_SF;
  cal.phaseCorrection = EM_CAL_PHASE_CORRECTION;
  return cl::kBuiltIn;
}

bool eraseSector() {
  DL_FlashCTL_executeClearStatus(FLASHCTL);
  DL_FlashCTL_unprotectSector(FLASHCTL, sectorAddress(), DL_FLASHCTL_REGION_SELECT_MAIN);
  DL_FlashCTL_eraseMemory(FLASHCTL, sectorAddress(), DL_FLASHCTL_COMMAND_SIZE_SECTOR);
  return DL_FlashCTL_waitForCmdDone(FLASHCTL);
}

// The write command: the constants of calRxBuffer as a new record (counter one above the
// sector's, or 1), made in `words` (kRecordWords, scratch of the caller).
uint8_t writeRecord(uint32_t* words) {
  cl::encodeRecordFrom(calRxBuffer + 2, recordValid() ? ac_CALSECTOR[1] + 1u : 1u, words);
  if (!cl::recordHolds(words)) return cl::kRejected;
  calHeldFrames = 1;
  if (!eraseSector()) return cl::kFlashFailed;
  for (uint32_t w = 0; w < cl::kRecordWords; ++w) {
    DL_FlashCTL_executeClearStatus(FLASHCTL);
    DL_FlashCTL_unprotectSector(FLASHCTL, sectorAddress(), DL_FLASHCTL_REGION_SELECT_MAIN);
    DL_FlashCTL_programMemory32(FLASHCTL, sectorAddress() + 4u * w, &words[w]);
    if (!DL_FlashCTL_waitForCmdDone(FLASHCTL)) return cl::kFlashFailed;
  }
  // Read back: the sector must now hold exactly the record made, which holds (checked above).
  for (uint32_t w = 0; w < cl::kRecordWords; ++w) {
    if (ac_CALSECTOR[w] != words[w]) return cl::kFlashFailed;
  }
  return cl::kDone;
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

  uint8_t status = cl::kDone;
  if (op == cl::kWrite) {
    // The record is made in the reply's buffer, which is filled only afterwards.
    status = writeRecord(reinterpret_cast<uint32_t*>(out));
  } else if (op == cl::kReset) {
    calHeldFrames = 1;
    if (!eraseSector()) status = cl::kFlashFailed;
  }
  const uint8_t source = useBest();
  const EM_Phase_Calibration& cal = g_emPhaseCalibration[0];
  cl::encodeReply({op, status, source, source == cl::kRecord ? ac_CALSECTOR[1] : 0u,
                   {cal.voltageSF, cal.currentSF, cal.activePowerSF, cal.reactivePowerSF, cal.phaseCorrection}},
                  out);
  return true;
}

}  // namespace

void CAL_applyStoredRecord(void) { useBest(); }

void CAL_receiveByte(uint8_t byte) {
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
