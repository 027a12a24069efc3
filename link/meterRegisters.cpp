// The register commands and reply on the PC side.
#include "meterRegisters.h"

namespace {

std::vector<uint8_t> command(bool reset) {
  uint8_t b[4 + energy_line::kResetBody];
  const uint8_t n = energy_line::encodeCommand(reset, b);
  return {b, b + n};
}

}  // namespace

std::optional<MeterRegisters> registersOf(const Received& r) {
  if (r.kind != Received::Kind::reply) return std::nullopt;
  if (!energy_line::isRegisterOpcode(r.reply.opcode)) return std::nullopt;
  const energy_line::Reading& reading = r.registers;
  MeterRegisters m;
  m.reset = reading.opcode == calibration_line::kResetRegisters;
  m.status = reading.status;
  for (uint8_t k = 0; k < energy_line::kRegisters; ++k) m.units[k] = reading.units[k];
  m.intervals = reading.intervals;
  m.starts = reading.starts;
  m.resets = reading.resets;
  return m;
}

std::vector<uint8_t> readRegistersCommand() { return command(false); }
std::vector<uint8_t> resetRegistersCommand() { return command(true); }
