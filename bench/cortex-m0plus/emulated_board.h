// The emulated board of firmware/platform/emuboard/emuboard.h as the harness models it.
//
// The sample timer triggers a conversion every LOAD + 1 cycles once the firmware starts it
// (6000 at 24 MHz); the next current/voltage pair is then in result memories 0 and 1 and ADC
// line 4 is raised. Start bytes and other bytes from the PC arrive at the times given by the
// run and raise UART line 15. The flash controller runs its commands through the harness,
// which stalls the CPU meanwhile.
// A byte written to the transmitter keeps it busy for 10 bit times at the programmed
// divisors; the bytes sent are kept. Other registers only hold what the firmware wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "emuboard.h"

namespace emu {

inline constexpr uint64_t kCpuHz = 24000000;
inline constexpr int kAdcLine = 4;
inline constexpr int kUartLine = 15;

struct StartBytes {
  double firstAtSeconds = 0.0;  // after the timer start (+1000 cycles); negative: none
  double everyMs = 0.0;         // and one every this many milliseconds; 0: no more
};

// Bytes from the PC that arrive back to back from atSeconds after the timer start on.
struct ReceivedRun {
  double atSeconds = 0.0;
  std::vector<uint8_t> bytes;
};

// "S:HEX" (seconds, then two hex digits per byte) as a run; false when it is not one.
inline bool rxRunOf(const std::string& text, ReceivedRun& run) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string hex = text.substr(colon + 1);
  if (hex.empty() || hex.size() % 2 != 0) return false;
  try {
    std::size_t used = 0;
    run.atSeconds = std::stod(text.substr(0, colon), &used);
    if (used != colon || !(run.atSeconds >= 0.0 && run.atSeconds <= 86400.0)) return false;
  } catch (const std::exception&) {
    return false;
  }
  run.bytes.clear();
  for (std::size_t k = 0; k < hex.size(); k += 2) {
    const std::string digits = hex.substr(k, 2);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    run.bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
  }
  return true;
}

// What the board's inputs say.
struct BoardInputs {
  bool writeProtected = false;  // a jumper holds the write-enable input (port A pin 12) low
  bool supplyLow = false;       // the supply monitor warns
  double txHangAt = -1.0;       // from this many seconds after the first timer start the transmitter
                                // takes no byte until the next reset (once); < 0: never
  bool flashHang = false;       // flash commands never end (nothing changes, no stall)
  bool flashBusyFaults = false; // no stall: the controller is busy for the command's time, and a
                                // read of the flash meanwhile faults (the harness's to raise)
};

class Board {
 public:
  struct Hooks {
    std::function<void(int line)> raise;              // an interrupt line becomes pending
    std::function<void(const std::string&)> fail;     // the firmware misused the board
    std::function<void()> timerStarted;               // the sample timer has just started
    // A flash command (EMU_FLASH_CMDTYPE_*) at `address` with `data`, the sector of
    // `unprotected` open for it; true when it passed. The CPU stalls while it runs (unless
    // BoardInputs::flashBusyFaults).
    std::function<bool(uint32_t type, uint32_t address, uint32_t data, uint32_t unprotected)> flash;
    std::function<void(uint32_t cause)> reset;        // the watchdog expired (cause 3)
  };

  // `pairs`: current, voltage, current, ... (12-bit codes); `trim`: factory ADC offset trim.
  Board(std::vector<uint16_t> pairs, int16_t trim, StartBytes startBytes, std::vector<ReceivedRun> received,
        Hooks hooks, BoardInputs pins);

  // Register access at `offset` from EMU_REGION_BASE, at time `now` (cycles since reset).
  uint32_t read(uint32_t offset, unsigned size, uint64_t now);
  void write(uint32_t offset, unsigned size, uint32_t value, uint64_t now);

  // Earliest time something happens (UINT64_MAX: never again), and what is due by `now`.
  uint64_t nextEventTime() const;
  void processEvents(uint64_t now);

  // A flash command runs and the flash cannot be read (BoardInputs::flashBusyFaults only).
  bool flashBusy(uint64_t now) const { return now < flashBusyUntil_; }
  bool transmitterBusy(uint64_t now) const { return txHung_ || static_cast<double>(now) < txFreeAt_; }

  // A system reset (EMU_SYSCTL_RSTCAUSE code `cause`): every register back to its reset value,
  // the timer stopped, the watchdog off; the sample source goes on in time, the PC's bytes keep
  // their times.
  void systemReset(uint32_t cause);
  bool sourceExhausted() const { return nextPair_ * 2 + 1 >= pairs_.size(); }
  const std::vector<uint64_t>& sentAt() const { return txAt_; }  // cycle of each byte sent

  // The board registers as the firmware left them at the timer start (name, value).
  std::vector<std::pair<std::string, uint32_t>> setup() const;

  bool timerRunning() const { return timerRunning_; }
  uint64_t timerStart() const { return timerStart_; }
  uint64_t samplePeriod() const { return period_; }
  size_t pairsConverted() const { return nextPair_; }
  size_t pairCount() const { return pairs_.size() / 2; }
  uint64_t adcOverruns() const { return adcOverruns_; }
  uint64_t badAccesses() const { return badAccesses_; }
  uint64_t rxOverruns() const { return rxOverruns_; }
  double byteCycles() const { return byteCycles_; }
  const std::vector<uint8_t>& sent() const { return tx_; }
  // The test output (port A pin 11): the cycle of each rising edge; the shortest pulse and the
  // shortest gap between a fall and the next rise, cycles (UINT64_MAX: none yet).
  const std::vector<uint64_t>& pulseRises() const { return pulseRise_; }
  uint64_t minPulseHigh() const { return minPulseHigh_; }
  uint64_t minPulseLow() const { return minPulseLow_; }

 private:
  uint32_t& r(uint32_t base, uint32_t off) { return regs_[(base - EMU_REGION_BASE + off) / 4]; }
  uint32_t r(uint32_t base, uint32_t off) const { return regs_[(base - EMU_REGION_BASE + off) / 4]; }
  void startTimer(uint64_t now);

  BoardInputs pins_;
  uint32_t resetCause_ = 1;  // power-on until read
  bool started_ = false;     // the timer has run since the power-on
  bool wdtRunning_ = false;
  uint64_t wdtPeriod_ = 0, wdtFedAt_ = 0;
  bool txHung_ = false, txHangDone_ = false;
  uint64_t flashBusyUntil_ = 0;  // end of the running flash command (flashBusyFaults)
  uint32_t flashStatus_ = 0;     // STATCMD from then on
  bool oePending_ = false;   // overrun error index waiting to be read
  std::vector<uint64_t> txAt_;
  std::vector<uint64_t> pulseRise_;
  uint64_t pulseFall_ = 0, minPulseHigh_ = UINT64_MAX, minPulseLow_ = UINT64_MAX;
  std::vector<uint16_t> pairs_;
  int16_t trim_;
  StartBytes startBytes_;
  std::vector<ReceivedRun> received_;
  Hooks hooks_;

  std::vector<uint32_t> regs_ = std::vector<uint32_t>(EMU_REGION_SIZE / 4, 0);
  size_t nextPair_ = 0;
  bool timerRunning_ = false;
  uint64_t timerStart_ = 0, period_ = 6000, nextAdc_ = UINT64_MAX;
  bool adcPending_ = false;   // index 10 waiting to be read
  bool adcOverflow_ = false;  // index 1 waiting to be read
  uint64_t adcOverruns_ = 0;
  bool rxPending_ = false;
  uint8_t rxByte_ = 0;
  std::vector<std::pair<uint64_t, uint8_t>> rxEvents_;  // arrival time and value of each byte
  size_t nextRx_ = 0;
  uint64_t rxOverruns_ = 0;
  double byteCycles_ = 0;  // 10 bits at the programmed rate
  double txFreeAt_ = 0;
  std::vector<uint8_t> tx_;
  uint64_t badAccesses_ = 0;
};

}  // namespace emu
