// Energy drawn by the load, integrated over the meter's own intervals (plain C++, no Qt).
//
// Every frame covers one interval of the meter: 50 mains cycles, or 4097 sample pairs at
// 4000 pairs a second when the cycles take longer (the meter then shows a frequency of 0, or
// one below about 48.8 Hz). The frame itself therefore tells how long it lasted, and energy
// comes out right whatever the PC's clock does: in a simulation faster than real time, on a
// busy PC, or across a gap in which frames were lost (those intervals are simply missing).
//
// Signs follow the meter: a load drawing power reads negative active power, and negative
// reactive power when it is inductive. So imported energy is the integral of −P where P < 0,
// exported the integral of P where P > 0, lagging (inductive) reactive energy the integral of
// −Q where Q < 0 and leading the integral of Q where Q > 0.
#pragma once

#include <cstdint>

#include "meterData.h"

// Seconds covered by a frame that shows `freqHz` (0 when the meter saw too few cycles).
double intervalSeconds(double freqHz);

struct EnergyTotals {
  double importKWh = 0.0;
  double exportKWh = 0.0;
  double laggingKvarh = 0.0;
  double leadingKvarh = 0.0;

  bool operator==(const EnergyTotals&) const = default;
};

class EnergyIntegrator {
 public:
  // Adds the interval of one reading; a reading without entries adds nothing.
  void add(const meterData& reading);
  // Totals in kWh / kvarh.
  EnergyTotals totals() const;
  // Starts from given totals (e.g. those stored by an earlier run); meter time and the frame
  // count start again from 0.
  void restore(const EnergyTotals& totals);
  void reset() { *this = EnergyIntegrator(); }

  double meterSeconds() const { return seconds_; }  // time the added intervals cover
  uint64_t intervals() const { return intervals_; }

 private:
  // Watt-seconds (joules) and var-seconds: sums of whole readings × seconds stay exact far
  // longer than sums of kWh would.
  double importWs_ = 0.0, exportWs_ = 0.0, laggingVars_ = 0.0, leadingVars_ = 0.0;
  double seconds_ = 0.0;
  uint64_t intervals_ = 0;
};
