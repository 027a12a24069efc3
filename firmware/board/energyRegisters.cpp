// The energy registers in RAM, their log in flash, their commands.
#include "energyRegisters.h"

#include "board_config.h"
#include "calibration_line.h"
#include "driverlib.h"
#include "flashLog.h"
#include "health.h"

namespace el = energy_line;
namespace cl = calibration_line;

namespace {

constinit el::State erState{};
// Intervals computed since this start.
constinit uint32_t erIntervals = 0;
// Sample pairs since the last timed save.
constinit uint32_t erPairsSinceSave = 0;
// 1 once the supply monitor's warning has been answered with a save; 0 again when the supply
// is back.
constinit uint8_t erWarned = 0;
// The log's newest record (nullptr: none), found at start and kept by every save: a save
// scans no slot, so the warning's one record fits the supply's hold-up time.
constinit const uint32_t* erLast = nullptr;

// The test output: pulses owed, the active energy below one pulse (mWh, <
// kRegisterUnitsPerPulse), and where the pulse under way is (0: none; otherwise ticks left of
// its 2 x kPulseTicks).
constinit uint32_t erPulsesOwed = 0;
constinit uint8_t erPulseUnits = 0;
constinit uint8_t erPulsePhase = 0;
static_assert(el::kRegisterUnitsPerPulse <= 0xFF);

// The register log: register records (energy_line.h) over the energy sectors.
constinit const flash_log::Log kLog{ac_ENERGYLOG, el::kRecordWords, ac_ENERGY_LOG_SECTORS};

}  // namespace

constinit uint8_t erSupplyPasses = 0;

void ER_start(void) {
  const uint32_t* last = flash_log::newest(kLog);
  erLast = last;
  erState = el::State{};
  if (last != nullptr && !el::decodeRecord(last, &erState)) erState = el::State{};
  erState.starts = static_cast<uint16_t>(erState.starts + 1u);
  erIntervals = 0;
  erPairsSinceSave = 0;
  erWarned = 0;
  erPulsesOwed = 0;
  erPulseUnits = 0;
  erPulsePhase = 0;
}

void ER_addInterval(const EM_Phase_Results* result, uint16_t pairs) {
  el::Count* r = erState.registers;
  // The pulses follow the active registers' whole units (their low 32 bits: a difference).
  const uint32_t before = static_cast<uint32_t>(r[el::kImport].units) + static_cast<uint32_t>(r[el::kExport].units);
  el::addInterval(r, result->activePower, result->reactivePower, pairs);
  uint32_t units = static_cast<uint32_t>(r[el::kImport].units) + static_cast<uint32_t>(r[el::kExport].units) - before +
                   erPulseUnits;
  uint32_t owed = erPulsesOwed;
  for (; units >= el::kRegisterUnitsPerPulse; units -= el::kRegisterUnitsPerPulse) ++owed;
  erPulseUnits = static_cast<uint8_t>(units);
  erPulsesOwed = owed;
  ++erIntervals;
  erPairsSinceSave += pairs;
  // A low supply has had its one save; the next is the warning's or the timed one once the
  // supply is back.
  if (erPairsSinceSave >= kSavePairs && erWarned == 0) {
    erPairsSinceSave = 0;
    ER_save();
  }
}

void ER_testOutput(void) {
  uint8_t phase = erPulsePhase;
  if (phase == 0) {
    if (erPulsesOwed == 0) return;
    --erPulsesOwed;
    DL_GPIO_togglePins(GPIOA, BOARD_TEST_OUTPUT_PIN);  // rise
    erPulsePhase = 2 * kPulseTicks - 1;
    return;
  }
  --phase;
  if (phase == kPulseTicks - 1) DL_GPIO_togglePins(GPIOA, BOARD_TEST_OUTPUT_PIN);  // fall
  erPulsePhase = phase;
}

void ER_checkSupply(void) {
  if (!DL_SYSCTL_isSupplyLow()) {
    erWarned = 0;
    return;
  }
  if (erWarned != 0) return;
  erWarned = 1;
  ER_save();
}

bool ER_save(void) {
  uint32_t words[el::kRecordWords];
  el::encodeRecord(erState, words);
  const uint32_t* last = erLast;
  if (last != nullptr && last[0] == el::kRecordTag) {
    bool same = true;
    for (uint32_t w = el::kRecordUnits; w <= el::kRecordCounts; ++w) same = same && last[w] == words[w];
    if (same) return true;
  }
  return flash_log::append(kLog, last, words, &erLast);
}

bool ER_execute(uint8_t opcode, const uint8_t* argument, uint8_t* out) {
  uint8_t status = cl::kDone;
  if (opcode == cl::kResetRegisters) {
    if (cl::getWord(argument) != el::kResetKey) return false;
    // A reset is a change of the meter's record, as a calibration write is.
    if (!BOARD_writeEnabled()) status = cl::kWriteProtected;
  }
  if (opcode == cl::kResetRegisters && status == cl::kDone) {
    for (el::Count& c : erState.registers) c = {};
    erState.resets = static_cast<uint16_t>(erState.resets + 1u);
    erPairsSinceSave = 0;
    if (!ER_save()) status = cl::kFlashFailed;
  }
  el::encodeReplyFields(
      opcode, status, [](uint8_t k) { return erState.registers[k].units; }, erIntervals, erState.starts, erState.resets,
      out);
  return true;
}

const el::State& ER_state(void) { return erState; }
uint32_t ER_intervals(void) { return erIntervals; }
