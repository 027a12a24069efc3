// The readings the workbook benchmarks log: values that change from row to row as a real
// meter's do, so that the sheet's text is of a realistic size.
#pragma once

#include "meterData.h"

inline meterData benchReading(long i) {
  meterData d;
  d.Vrms = 230.0 + static_cast<double>(i % 1000) / 1000.0;
  d.Irms = 5.0 + static_cast<double>(i % 7) / 1000.0;
  d.Freq = 50.0 - static_cast<double>(i % 3) / 100.0;
  d.Pactive = -1150.0 - static_cast<double>(i % 100) / 100.0;
  d.Preactive = -200.0;
  d.Papparent = 1167.262;
  d.Pfactor = 0.985;
  return d;
}
