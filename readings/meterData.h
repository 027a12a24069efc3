// The reading record that the PC side passes around (plain C++, standard library only).
#pragma once

#include <cstdint>

// One decoded reading. Crosses threads only as a copy. A reading without entries
// (hasEntries == false) tells the window to clear the shown values.
struct meterData {
  double Vrms = 0.0;       // V, 3 decimals
  double Irms = 0.0;       // A, 3 decimals
  double Freq = 0.0;       // Hz, 3 decimals
  double Pactive = 0.0;    // W, 2 decimals
  double Preactive = 0.0;  // var, 3 decimals
  double Papparent = 0.0;  // VA, 3 decimals
  double Pfactor = 0.0;    // 3 decimals
  uint64_t Counter = 0;    // accepted frames since the program started
  int64_t receivedAtMs = 0;  // PC clock when the frame arrived, ms since 1970-01-01 UTC; 0: not known
  bool hasEntries = true;

  static meterData empty() {
    meterData d;
    d.hasEntries = false;
    return d;
  }
};
