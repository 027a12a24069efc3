// One meter as the gateway's loop holds it: its line, its numbers, what is committed and what
// is settled. Private to the gateway's own files; what the broker's side holds of a meter is
// in mqtt/mqttSink.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "energy.h"
#include "registerTotals.h"
#include "gateway.h"
#include "ledger.h"
#include "meterLink.h"

// Tags of the loop's epoll set: the signals, one per meter, one per sink with events.
inline constexpr uint64_t stopTag = 0;
inline constexpr uint64_t firstMeterTag = 1;
inline constexpr uint64_t firstSinkTag = uint64_t{1} << 32;

struct Gateway::Meter {
  std::size_t index = 0;  // in meters_
  std::string id;
  MeterEntry entry;
  bool fromScan = false;  // found under --all-sim
  bool removed = false;   // stopped by a reload; kept only for its pointers
  std::unique_ptr<MeterLink> link;
  int watchedFd = -1;
  // The totals: the integration of the readings, following the meter's registers when it
  // keeps them.
  RegisterTotals energy;
  uint64_t lastSeq = 0;       // given to the newest reading
  uint64_t reservedSeq = 0;   // numbers up to here are reserved on disk
  EnergyTotals energyAhead;   // and no reading numbered carries higher totals than these
  EnergyTotals energyBase;    // the totals when energyAhead was set
  int64_t energyBaseMs = 0;   // and when (monotonic)
  uint64_t sinceSync = 0;     // readings since the last sync to disk
  uint64_t givenSeq = 0;      // the newest number given to a sink (committed, held, or skipped at the start)
  // The newest committed reading.
  uint64_t committedSeq = 0;
  UtcTime committedTime{};
  EnergyTotals committedEnergy;

  Ledger ledger;  // settled readings, and the runs of them not yet marked
  uint64_t markedSeq = 0;  // ledger.publishedSeq() as of the last marks committed
  uint64_t savedSeq = 0;   // committedSeq and markedSeq as of the last saved record
  uint64_t savedMarkedSeq = 0;
  uint64_t rejectedUnsaved = 0;  // refused frames not yet added to rejected_frames
};
