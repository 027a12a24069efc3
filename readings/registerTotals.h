// Energy totals that follow the meter's own registers when the meter keeps them (plain C++).
//
// Between two reads of the registers the totals move with the PC's integration of the
// readings (EnergyIntegrator); at every read they move up to the registers (plus an offset),
// so that what the PC did not receive (an outage of the PC, lost frames) is in the totals
// all the same. The totals never fall: a register below its last read (a reset, a replaced
// meter) starts a new count from the totals as they are (the offset takes the difference),
// and a register read below what the integration already added holds the totals until the
// register has caught up. A meter without registers leaves the integration alone.
#pragma once

#include <cstdint>

#include "energy.h"
#include "meterData.h"

class RegisterTotals {
 public:
  // Starts from the totals an earlier run stored.
  void restore(const EnergyTotals& stored);
  // One reading's interval, as EnergyIntegrator::add.
  void add(const meterData& reading);
  // A read of the meter's registers (kWh, kvarh). Returns true when a register fell below its
  // last read since this start: a new count begins (the caller says so once).
  bool registers(const EnergyTotals& read);
  // The line was lost: the next read is the first of a new connection (the diagnostic starts
  // again), the offset is kept.
  void disconnected();

  EnergyTotals totals() const { return totals_; }
  bool followsRegisters() const { return haveRead_; }
  // What the PC integrated since the first read of this connection less what the registers
  // moved over the same time, kWh (kvarh); 0 before two reads.
  EnergyTotals integrationLessRegisters() const;
  const EnergyIntegrator& integration() const { return integration_; }

 private:
  EnergyIntegrator integration_;  // the stored totals and the readings of this run
  EnergyTotals totals_;
  EnergyTotals offset_;           // totals = registers + offset at a read
  bool haveRead_ = false;         // a read since this start
  EnergyTotals lastRead_;
  EnergyTotals integratedAtRead_;  // integration_.totals() at the last read
  EnergyTotals totalsAtRead_;      // registers + offset at the last read (the stored totals before)
  bool connectionRead_ = false;    // a read since the line (re)opened
  EnergyTotals firstRead_;         // of this connection
  EnergyTotals integratedAtFirst_;
};
