// A log of fixed-size records over two or more adjacent flash sectors, for what must survive a power
// cut at any instant: the newest complete record wins at start, and a write never touches the
// record it replaces.
//
// A record is `recordWords` 32-bit words: a tag (the caller's: what the record is and its
// version; never all ones), a sequence number (1 for the first record of a log, one above the newest for every
// later one), the caller's payload, and a seal: the CRC-16 (calibration_line::crc16Step, each
// word least significant byte first) of all words before it in the low half, its complement
// in the high half; an erased word (all ones) never passes for a seal. The sectors are cut
// into slots of one record each (recordWords divides the words of a sector).
//
// A new record goes into the first slot after the last slot that is not erased, in the sector
// holding the newest record; its words are programmed in order, the seal last, so that a cut
// leaves either the complete record or a slot that fails its seal. When that sector is full
// the record goes into the first slot of the next sector (the first after the last), which is
// erased first (unless it already is): a sector is erased only while another holds the newest
// record. Wear: DL_FLASHCTL_SECTOR_SIZE / (4 * recordWords) records per sector erase; each
// sector is erased once in `sectors` times that many records.
#pragma once

#include <cstdint>

namespace flash_log {

struct Log {
  uint32_t* area;        // the first word of the sectors (sector aligned)
  uint32_t recordWords;  // tag, sequence, payload, seal
  uint32_t sectors = 2;  // adjacent sectors from `area` on
};

// The seal of a record's first recordWords - 1 words.
uint32_t seal(const uint32_t* words, uint32_t recordWords);

// The newest record of the log whose seal holds, or nullptr when there is none.
const uint32_t* newest(const Log& log);

// Appends `record` (recordWords words; tag and payload filled by the caller, the sequence and
// the seal filled here) after `last`, which is newest(log) (the caller has it at hand; taken
// as an argument so that the stack of a write holds one scan, not two). True when the record
// reads back complete; false when a flash command failed, in which case the newest complete
// record is still `last`. When `placed` is given, *placed is the new record (the log's
// newest from now on) on success.
bool append(const Log& log, const uint32_t* last, uint32_t* record, const uint32_t** placed = nullptr);

}  // namespace flash_log
