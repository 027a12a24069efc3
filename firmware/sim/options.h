// Command line of acfront-sim.
#pragma once

#include <cstdint>
#include <string>

#include "result_frame.h"
#include "synth_signal.h"

namespace acfront_sim {

enum class Serial : uint8_t { Pty, Stdout };

struct Options {
  ac_signal::Waveform waveform;
  std::string samplesFile;   // empty: synthetic source; "-": standard input
  // Tolerances of the board's front end: the ADC sees the voltage and the current this many
  // per cent larger, and the current lagging this many degrees more, than the true load.
  double vGainErrorPct = 0.0;
  double iGainErrorPct = 0.0;
  double iPhaseErrorDeg = 0.0;
  std::string flashFile;     // the calibration sector's file; empty: an erased sector, not kept
  int16_t adcOffset = 0;     // factory offset trim, ADC counts
  bool writeProtect = false; // the write-enable input held low, as a fitted jumper holds it
  bool supplyLow = false;    // the supply monitor warns throughout
  Serial serial = Serial::Pty;
  std::string name;          // published name of the pty; empty: "meter-<pid>"
  bool start = false;        // as if 0x22 arrived before the first pair
  bool fast = false;
  double seconds = 0.0;      // 0: unbounded
  uint64_t frames = 0;       // frames to put on the line before ending; 0: unbounded
  std::string txLog;         // file recording every byte put on the line; empty: none
  bool printPortsDir = false;
};

// The largest --frames whose byte count fits 64 bits.
inline constexpr uint64_t kMaxFrames = UINT64_MAX / result_frame::kSize;

enum class Parsed : uint8_t { Run, Help, Error };

// Help: `message` is the help text. Error: `message` names the offending option or value.
Parsed parse(int argc, const char* const* argv, Options& options, std::string& message);

}  // namespace acfront_sim
