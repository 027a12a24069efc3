// The flash controller of the simulated board, its two calibration sectors (optionally kept
// in a file) and the energy log's sectors (not kept). Commands take no simulated time: the host board has no stall to model.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board_state.h"

namespace {

constexpr uint32_t kSectorWords = DL_FLASHCTL_SECTOR_SIZE / 4;
constexpr uint32_t kAreaWords = 2 * kSectorWords;
constexpr uint32_t kEnergyWords = ac_ENERGY_LOG_SECTORS * kSectorWords;
constinit int gFile = -1;
constinit host_board::FlashCounts gCounts{};
// Commands still carried out before the power is cut (cutFlashAfter); -1: no cut.
constinit int64_t gCommandsLeft = -1;

// False, counting the command as cut, when the power went before it.
bool powered() {
  if (gCommandsLeft == 0) {
    ++gCounts.cut;
    return false;
  }
  if (gCommandsLeft > 0) --gCommandsLeft;
  return true;
}

// The firmware passes addresses as 32 bits; on the host they are the low half of the pointer.
// Index 0 to kAreaWords - 1: the calibration log's words; from kAreaWords on, the energy log's.
bool wordIndex(uint32_t address, uint32_t& index) {
  const uint32_t offset = address - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ac_CALSECTOR));
  if ((offset & 3u) != 0) return false;
  if (offset < 2 * DL_FLASHCTL_SECTOR_SIZE) {
    index = offset / 4;
    return true;
  }
  const uint32_t energy = address - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ac_ENERGYLOG));
  if (energy >= kEnergyWords * 4u || (energy & 3u) != 0) return false;
  index = kAreaWords + energy / 4;
  return true;
}

uint32_t& word(uint32_t index) { return index < kAreaWords ? ac_CALSECTOR[index] : ac_ENERGYLOG[index - kAreaWords]; }

// Written through at once: a reading of the file after the command finds what the meter has.
// The file keeps the calibration log only.
bool writeThrough(uint32_t firstWord, uint32_t words) {
  if (gFile < 0 || firstWord >= kAreaWords) return true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(ac_CALSECTOR + firstWord);
  const size_t size = words * 4u;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(gFile, bytes + done, size - done, static_cast<off_t>(firstWord * 4u + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fdatasync(gFile) == 0;
}

}  // namespace

extern "C" {
constinit FLASHCTL_Regs ac_FLASHCTL{};
// Memory of the sector; a little-endian host holds the words as the chip's flash does.
alignas(8) constinit uint32_t ac_CALSECTOR[kAreaWords] = {};
alignas(8) constinit uint32_t ac_ENERGYLOG[kEnergyWords] = {};
}

namespace host_board {

namespace detail {
void resetFlash() {
  if (gFile >= 0) ::close(gFile);
  gFile = -1;
  gCounts = FlashCounts{};
  gCommandsLeft = -1;
  ac_FLASHCTL = FLASHCTL_Regs{};
  for (uint32_t& w : ac_CALSECTOR) w = 0xFFFFFFFFu;
  for (uint32_t& w : ac_ENERGYLOG) w = 0xFFFFFFFFu;
}
}  // namespace detail

bool keepFlashIn(const char* path, std::string& error) {
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = std::string(path) + " is not a regular file";
    ::close(fd);
    return false;
  }
  uint32_t words[kAreaWords];
  for (uint32_t& w : words) w = 0xFFFFFFFFu;  // a new sector is erased
  // A file of one sector is the first sector of an older board: its record stays.
  const bool grow = st.st_size == 0 || st.st_size == static_cast<off_t>(DL_FLASHCTL_SECTOR_SIZE);
  if (!grow && st.st_size != static_cast<off_t>(sizeof words)) {
    error = std::string(path) + " is not a calibration log (" + std::to_string(st.st_size) + " bytes, not " +
            std::to_string(sizeof words) + ")";
    ::close(fd);
    return false;
  } else if (st.st_size != 0 && ::pread(fd, words, static_cast<size_t>(st.st_size), 0) != static_cast<ssize_t>(st.st_size)) {
    error = std::string("cannot read ") + path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (gFile >= 0) ::close(gFile);
  gFile = fd;
  std::memcpy(ac_CALSECTOR, words, sizeof words);
  if (grow && !writeThrough(0, kAreaWords)) {
    error = std::string("cannot write ") + path + ": " + std::strerror(errno);
    ::close(fd);
    gFile = -1;
    return false;
  }
  return true;
}

FlashCounts flashCounts() { return gCounts; }

void cutFlashAfter(uint64_t commands) { gCommandsLeft = static_cast<int64_t>(commands); }

}  // namespace host_board

void DL_FlashCTL_executeClearStatus(FLASHCTL_Regs* flashctl) { flashctl->passed = false; }

void DL_FlashCTL_unprotectSector(FLASHCTL_Regs* flashctl, uint32_t address, DL_FLASHCTL_REGION_SELECT regionSelect) {
  uint32_t index = 0;
  flashctl->unprotected = regionSelect == DL_FLASHCTL_REGION_SELECT_MAIN && wordIndex(address & ~3u, index);
}

void DL_FlashCTL_eraseMemory(FLASHCTL_Regs* flashctl, uint32_t address, DL_FLASHCTL_COMMAND_SIZE memorySize) {
  if (host_board::detail::gBoard.flashHung) return;  // the command never ends
  uint32_t index = 0;
  const bool allowed = flashctl->unprotected && memorySize == DL_FLASHCTL_COMMAND_SIZE_SECTOR && wordIndex(address & ~3u, index);
  flashctl->unprotected = false;
  if (!allowed) {
    ++gCounts.refused;
    flashctl->passed = false;
    return;
  }
  if (!powered()) {
    flashctl->passed = false;
    return;
  }
  const uint32_t first = index - index % kSectorWords;
  for (uint32_t w = first; w < first + kSectorWords; ++w) word(w) = 0xFFFFFFFFu;
  ++gCounts.erases;
  flashctl->passed = writeThrough(first, kSectorWords);
}

void DL_FlashCTL_programMemory32(FLASHCTL_Regs* flashctl, uint32_t address, uint32_t* data) {
  if (host_board::detail::gBoard.flashHung) return;  // the command never ends
  uint32_t index = 0;
  // Programming clears bits; a word that would need a bit set again is refused.
  const bool allowed = flashctl->unprotected && wordIndex(address, index) && (*data & ~word(index)) == 0;
  flashctl->unprotected = false;
  if (!allowed) {
    ++gCounts.refused;
    flashctl->passed = false;
    return;
  }
  if (!powered()) {
    flashctl->passed = false;
    return;
  }
  word(index) = *data;
  ++gCounts.programs;
  flashctl->passed = writeThrough(index, 1);
}

bool DL_FlashCTL_waitForCmdDone(FLASHCTL_Regs* flashctl) {
  if (host_board::detail::gBoard.flashHung) {
    // The firmware's wait gives up after 50 ms; the command changed nothing.
    host_board::detail::advanceFor(host_board::kTicksPerSecond / 20);
    return false;
  }
  return flashctl->passed;
}
