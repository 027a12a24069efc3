// The meter's energy registers as the PC reads them: the read and reset commands, and the
// register reply found among the replies FrameReader yields (firmware/protocol/energy_line.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "energy_line.h"
#include "frame.h"

// One register reply, in the meter's units and in Wh (varh).
struct MeterRegisters {
  bool reset = false;    // the reply of a reset command (the registers after it, all zero)
  uint8_t status = 0;    // calibration_line::Status: kDone, or kFlashFailed (a reset not saved)
  std::array<uint64_t, energy_line::kRegisters> units{};  // mWh, mWh, mvarh, mvarh
  uint32_t intervals = 0;  // the meter's intervals since its start
  uint16_t starts = 0;     // its starts (low 16 bits)
  uint16_t resets = 0;     // resets of the registers (low 16 bits)

  double importWh() const { return static_cast<double>(units[energy_line::kImport]) * energy_line::kRegisterWh; }
  double exportWh() const { return static_cast<double>(units[energy_line::kExport]) * energy_line::kRegisterWh; }
  double laggingVarh() const { return static_cast<double>(units[energy_line::kLagging]) * energy_line::kRegisterWh; }
  double leadingVarh() const { return static_cast<double>(units[energy_line::kLeading]) * energy_line::kRegisterWh; }
  bool operator==(const MeterRegisters&) const = default;
};

// The register reply `r` carries, or nothing (a frame, a calibration or other reply).
std::optional<MeterRegisters> registersOf(const Received& r);

// The bytes of the read command, and of the reset command (with its key).
std::vector<uint8_t> readRegistersCommand();
std::vector<uint8_t> resetRegistersCommand();
