// The energy registers in RAM, their saves and their commands.
#include "energyRegisters.h"

#include "calibration_line.h"

namespace el = energy_line;
namespace cl = calibration_line;

namespace {

constinit el::State erState{};
// Intervals computed since this start.
constinit uint32_t erIntervals = 0;
// Sample pairs since the last timed save.
constinit uint32_t erPairsSinceSave = 0;

}  // namespace

void ER_start(void) {
  erState.starts = static_cast<uint16_t>(erState.starts + 1u);
}

void ER_addInterval(const EM_Phase_Results* result, uint16_t pairs) {
  el::addInterval(erState.registers, result->activePower, result->reactivePower, pairs);
  ++erIntervals;
  erPairsSinceSave += pairs;
  if (erPairsSinceSave >= kSavePairs) {
    erPairsSinceSave = 0;
    ER_save();
  }
}

bool ER_save(void) { return true; }

bool ER_execute(uint8_t opcode, const uint8_t* argument, uint8_t* out) {
  uint8_t status = cl::kDone;
  if (opcode == cl::kResetRegisters) {
    if (cl::getWord(argument) != el::kResetKey) return false;
    for (el::Count& c : erState.registers) c = {};
    erState.resets = static_cast<uint16_t>(erState.resets + 1u);
    erPairsSinceSave = 0;
    if (!ER_save()) status = cl::kFlashFailed;
  }
  el::Reading r;
  r.opcode = opcode;
  r.status = status;
  for (uint8_t k = 0; k < el::kRegisters; ++k) r.units[k] = erState.registers[k].units & el::kRegisterMask;
  r.intervals = erIntervals;
  r.starts = erState.starts;
  r.resets = erState.resets;
  el::encodeReply(r, out);
  return true;
}

const el::State& ER_state(void) { return erState; }
uint32_t ER_intervals(void) { return erIntervals; }
