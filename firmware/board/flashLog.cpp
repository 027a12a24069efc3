// The record log over two flash sectors, through the flash controller.
#include "flashLog.h"

#include "calibration_line.h"
#include "driverlib.h"

namespace flash_log {

namespace {

constexpr uint32_t kSectorWords = DL_FLASHCTL_SECTOR_SIZE / 4;
constexpr uint32_t kErased = 0xFFFFFFFFu;

uint32_t addressOf(const uint32_t* word) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(word)); }

bool erased(const uint32_t* words, uint32_t count) {
  for (uint32_t w = 0; w < count; ++w) {
    if (words[w] != kErased) return false;
  }
  return true;
}

// An erased tag (never a caller's) or an erased seal is no record: most slots of a log are
// erased, and this spares them the CRC.
bool holds(const uint32_t* record, uint32_t recordWords) {
  return record[0] != kErased && record[recordWords - 1] != kErased && record[recordWords - 1] == seal(record, recordWords);
}

// Slots of `sector` (0 or 1) up to its last one that is not erased: the slot a new record
// there takes; slotsPerSector when the sector has no room left.
uint32_t firstFreeSlot(const Log& log, uint32_t sector) {
  const uint32_t slots = kSectorWords / log.recordWords;
  uint32_t slot = slots;
  while (slot > 0 && erased(log.area + sector * kSectorWords + (slot - 1) * log.recordWords, log.recordWords)) --slot;
  return slot;
}

bool eraseSector(uint32_t* sector) {
  DL_FlashCTL_executeClearStatus(FLASHCTL);
  DL_FlashCTL_unprotectSector(FLASHCTL, addressOf(sector), DL_FLASHCTL_REGION_SELECT_MAIN);
  DL_FlashCTL_eraseMemory(FLASHCTL, addressOf(sector), DL_FLASHCTL_COMMAND_SIZE_SECTOR);
  return DL_FlashCTL_waitForCmdDone(FLASHCTL);
}

bool programWord(uint32_t* at, uint32_t* value) {
  DL_FlashCTL_executeClearStatus(FLASHCTL);
  DL_FlashCTL_unprotectSector(FLASHCTL, addressOf(at), DL_FLASHCTL_REGION_SELECT_MAIN);
  DL_FlashCTL_programMemory32(FLASHCTL, addressOf(at), value);
  return DL_FlashCTL_waitForCmdDone(FLASHCTL);
}

}  // namespace

uint32_t seal(const uint32_t* words, uint32_t recordWords) {
  uint16_t crc = 0xFFFFu;
  for (uint32_t w = 0; w + 1 < recordWords; ++w) {
    for (uint32_t k = 0; k < 4; ++k) crc = calibration_line::crc16Step(crc, static_cast<uint8_t>(words[w] >> (8 * k)));
  }
  return static_cast<uint32_t>(crc) | static_cast<uint32_t>(static_cast<uint16_t>(~crc)) << 16;
}

const uint32_t* newest(const Log& log) {
  const uint32_t* best = nullptr;
  for (uint32_t at = 0; at + log.recordWords <= log.sectors * kSectorWords; at += log.recordWords) {
    const uint32_t* record = log.area + at;
    if (holds(record, log.recordWords) && (best == nullptr || record[1] > best[1])) best = record;
  }
  return best;
}

bool append(const Log& log, const uint32_t* last, uint32_t* record, const uint32_t** placed) {
  record[1] = last != nullptr ? last[1] + 1u : 1u;
  record[log.recordWords - 1] = seal(record, log.recordWords);

  uint32_t sector = last != nullptr ? static_cast<uint32_t>(last - log.area) / kSectorWords : 0u;
  uint32_t slot = firstFreeSlot(log, sector);
  if (slot * log.recordWords + log.recordWords > kSectorWords) {
    sector = sector + 1u == log.sectors ? 0u : sector + 1u;
    uint32_t* other = log.area + sector * kSectorWords;
    if (!erased(other, kSectorWords) && !eraseSector(other)) return false;
    slot = 0;
  }
  uint32_t* at = log.area + sector * kSectorWords + slot * log.recordWords;
  for (uint32_t w = 0; w < log.recordWords; ++w) {
    if (!programWord(at + w, record + w)) return false;
  }
  // Read back through a volatile view: the flash changed behind the compiler's back.
  const volatile uint32_t* written = at;
  for (uint32_t w = 0; w < log.recordWords; ++w) {
    if (written[w] != record[w]) return false;
  }
  if (placed != nullptr) *placed = at;
  return true;
}

}  // namespace flash_log
