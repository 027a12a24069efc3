// The command line of acfront-emu.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulated_board.h"
#include "synth_signal.h"

namespace emu {

struct Options {
  std::string elf;
  std::string samples;       // little-endian uint16 pairs, current first
  std::string writeSamples;  // write the synthetic pairs here and exit
  std::string txOut;         // the bytes the image sent
  double seconds = 10.5;     // length of the synthetic waveform
  ac_signal::Waveform waveform;  // 230 V, 5 A, 0 degrees, 50 Hz unless given
  int16_t trim = 0;          // factory ADC offset trim, counts
  double startAt = 0.0;      // start byte this many seconds after the timer start; < 0: never
  double uartEveryMs = 0.0;  // further start bytes at this period (nesting), 0 = none
  std::vector<ReceivedRun> rx;  // bytes from the PC besides the start bytes
  std::string flash;         // the two calibration sectors: loaded before reset, written back after the run
  bool profile = false;      // cycles per function and context
  bool profileIsr = false;   // cycles and runs per instruction of the ADC interrupt
  std::string profileFunction;  // cycles per instruction of this function
  bool digest = false;       // digests of the engine's state (state_digest.h)
  bool digestTrace = false;  // ... and the interrupt-state digest after every interrupt
  uint64_t maxCycles = 0;    // 0: until the samples run out
  int64_t flashCutAfter = -1;  // the power fails after this many flash commands; -1: never
  bool writeProtect = false;  // the write-enable jumper fitted: calibration writes refused
  bool supplyLow = false;     // the supply monitor warns: no flash command
  double txHangAt = -1.0;     // the transmitter hangs from this many seconds after the timer start
  bool flashHang = false;     // flash commands never end
  bool flashBusyFaults = false;  // the CPU runs on during a flash command; any read of the flash faults then
  double smashStackAt = -1.0; // the stack's sentinel overwritten this many seconds after the timer start
  double faultAt = -1.0;      // a HardFault this many seconds after the timer start, in faultContext
  std::string faultContext;   // "thread", "adc" or "uart"
};

// Parsed options, or the exit status when the run is over already: 0 after --help, 2 after
// an error, which names its option on standard error.
std::optional<Options> parseOptions(int argc, char** argv, int& exitStatus);

}  // namespace emu
