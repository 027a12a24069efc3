// What acgate must know of its database even when the database loses its newest commits (a
// WAL deleted under it, say): the numbers reserved per meter, whether the last run ended, and
// which WAL it wrote. Kept beside the database in <database>.seq, a small text file replaced
// whole (written, synced, renamed, the folder synced) when a reservation rises and when a run
// begins or ends, never through a descriptor of the database or its WAL.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "energy.h"

struct SeqMarks {
  std::string gatewayId;
  bool running = false;  // a run began and has not ended
  std::string bootId;    // of that run's system
  uint64_t walDevice = 0, walInode = 0;  // the WAL it wrote; 0: none known
  bool wholeMarkKept = false;  // written by a gateway that keeps <database>.seq-whole (below)
  std::map<std::string, uint64_t, std::less<>> reserved;  // meter: numbers up to here may have been used
  // meter: totals that no reading given out so far exceeds (reserved ahead as the numbers are),
  // where the totals go on from if the database lost readings it had given out
  std::map<std::string, EnergyTotals, std::less<>> energy;

  // What `path` holds; empty marks when it does not exist. Throws std::runtime_error with
  // the OS's reason when it cannot be read.
  static SeqMarks load(const std::string& path);
  // Replaces `path` with these marks, on disk when it returns. Throws std::runtime_error with
  // the OS's reason.
  void save(const std::string& path) const;
};

// The device and inode of the file `path`; {0, 0} when there is none.
std::pair<uint64_t, uint64_t> fileIdentity(const std::string& path);

// <database>.seq-whole: an empty file that exists while the database holds every reading acgate
// has given out. It is removed (which needs no room on a full disk) before a reading held in
// memory while the database fails goes to the broker, and made again once every reading given
// out is committed and on disk; a run that did not end and left it removed gave out numbers
// and totals up to its reservation that the database may lack. Each throws
// std::runtime_error with the OS's reason.
bool wholeMarkExists(const std::string& database);
void removeWholeMark(const std::string& database);
void makeWholeMark(const std::string& database);
