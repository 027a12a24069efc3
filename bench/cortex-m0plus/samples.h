// Sample pairs for the emulated ADC: from a file, or synthetic from ac_signal's waveform and
// the meter's front end (the calibration of user_config.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "synth_signal.h"

namespace emu {

// Codes, current first, then voltage, pair after pair. Throws Error when the file cannot be
// read; a trailing incomplete pair is dropped.
std::vector<uint16_t> readSamples(const std::string& path);
void writeSamples(const std::string& path, const std::vector<uint16_t>& pairs);

// The bytes as the whole file at `path` (the bytes sent, a calibration sector). Throws Error
// when the file cannot be written.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// `seconds` of the waveform at 4000 pairs a second, through the front end of a converter with
// factory offset trim `trim` (which the firmware's offset correction undoes).
std::vector<uint16_t> synthesize(const ac_signal::Waveform& waveform, double seconds, int16_t trim);

}  // namespace emu
