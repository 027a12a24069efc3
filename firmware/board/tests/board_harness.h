// Runs the firmware's main on the simulated board with a scripted signal and serial line.
#pragma once

#include <cstdint>
#include <vector>

#include "host_board.h"

namespace board_harness {

// A byte the PC sends, just before the sample trigger of pair `atPair`; pair 0: before
// the firmware starts, so that it arrives before the first pair.
struct SentByte {
  uint64_t atPair;
  uint8_t byte;
};

struct Scenario {
  uint64_t pairs = 0;           // synthetic pairs: 230 V, `amps`, 50 Hz, current lagging `phaseDeg`
  double amps = 5.0;
  double phaseDeg = 30.0;
  double noiseCounts = 0.0;     // RMS of the converter's noise, ADC counts
  int16_t factoryTrim = 0;
  bool failConfiguration = false;  // freqSampling = 0 before main runs
  std::vector<SentByte> line;
};

struct Outcome {
  host_board::End end;
  std::vector<uint8_t> sent;  // every byte the meter handed to its transmitter
};

// The engine and the board start from their load-time state for each run.
Outcome runFirmware(const Scenario& scenario);

}  // namespace board_harness
