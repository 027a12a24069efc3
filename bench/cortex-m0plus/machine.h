// The emulated Cortex-M0+: Unicorn (Thumb, M-class, Cortex-M0 model, so that an instruction
// outside ARMv6-M faults) runs the image in thread mode throughout; this harness adds the
// interrupt controller and exception entry and return (exceptions.cpp), the board
// (board.h), and counts cycles with the cost model of thumb_cost.h (machine.cpp).
//
// Accounting: cycles per context (foreground, UART interrupt, ADC interrupt), cycles of each
// interrupt from entry to return, of EM_processForegroundData per call (interrupts excluded)
// and of the transmit busy wait in DL_UART_transmitDataBlocking, idle time, stack depth per
// context, and on request per function or per instruction.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulated_board.h"
#include "elf_image.h"
#include "bench/cortex-m0plus/options.h"
#include "state_digest.h"
#include "thumb_cost.h"

namespace emu {

enum Context { kThread = 0, kUart = 1, kAdc = 2, kOther = 3 };
inline constexpr int kContexts = 4;
inline constexpr int kExceptionEntryCycles = 15;
inline constexpr int kExceptionReturnCycles = 15;

// Enable, pending and priority state of the ARMv6-M interrupt controller, and its registers
// in the system control space (0xE000E000): ISER, ICER, ISPR, ICPR, IPR0-7, SHPR2/3.
class Nvic {
 public:
  void setPending(int line) { pending_ |= 1u << line; }
  void clearPending(int line) { pending_ &= ~(1u << line); }
  bool anyReady() const { return (pending_ & enabled_) != 0; }
  // The most urgent pending and enabled line more urgent than `executionPriority`, or -1.
  int takeable(int executionPriority) const;
  uint8_t priority(int line) const { return prio_[line]; }
  uint32_t enabled() const { return enabled_; }
  uint32_t pending() const { return pending_; }

  uint64_t read(uint32_t offset, unsigned size);
  void write(uint32_t offset, unsigned size, uint32_t value);
  uint64_t badAccesses() const { return badAccesses_; }

 private:
  uint32_t enabled_ = 0, pending_ = 0;
  uint8_t prio_[32] = {};
  uint32_t shpr2_ = 0, shpr3_ = 0;
  uint64_t badAccesses_ = 0;
};

struct Interval {
  uint64_t cycles;  // of EM_processForegroundData, interrupts excluded
  uint64_t busy;    // of that, waiting for the transmitter
  bool frame;       // a frame was sent
};

// Per-instruction figures of a profile: cycles and runs per halfword of flash.
struct PcProfile {
  std::vector<uint64_t> cycles = std::vector<uint64_t>(kFlashSize / 2, 0);
  std::vector<uint64_t> runs = std::vector<uint64_t>(kFlashSize / 2, 0);
};

class Machine {
 public:
  Machine(const Options& options, ElfImage image, std::vector<uint16_t> pairs);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Runs from reset until the samples are used up and the core sleeps, the cycle limit, or a
  // fault. Throws Error when the image cannot be started at all.
  void run();

  // ---- Results ------------------------------------------------------------------------------
  const Options& options() const { return opt_; }
  const ElfImage& image() const { return img_; }
  const Board& board() const { return board_; }
  const Nvic& nvic() const { return nvic_; }
  uint64_t now() const { return now_; }
  uint64_t idleCycles() const { return idle_; }
  uint64_t contextCycles(Context c) const { return ctxCycles_[c]; }
  uint64_t startupCycles() const { return startupCycles_; }
  uint64_t busyWaitCycles() const { return busyWait_; }
  const std::vector<uint32_t>& adcInterruptCycles() const { return adcIrqCycles_; }
  const std::vector<uint32_t>& uartInterruptCycles() const { return uartIrqCycles_; }
  const std::vector<Interval>& intervals() const { return intervals_; }
  const std::vector<std::pair<std::string, uint32_t>>& setupAtTimerStart() const { return setup_; }
  uint32_t stackDepth(Context c) const { return maxDepth_[c]; }
  uint32_t deepestStack() const { return maxNestedDepth_; }  // top of the stack minus the lowest SP
  uint32_t paintedStack() const;  // stack below its top no longer holding the paint value
  const std::string& stopReason() const { return stopReason_; }
  const std::string& fault() const { return fault_; }
  const std::vector<const Symbol*>& functions() const { return funcs_; }  // by address
  uint64_t functionCycles(Context c, size_t function) const { return funcCycles_[c][function]; }
  const PcProfile& isrProfile() const { return isrProfile_; }
  const PcProfile& functionProfile() const { return functionProfile_; }
  const state_digest::Digests& digests() const { return digests_; }
  uint64_t flashErases() const { return flashErases_; }
  uint64_t flashPrograms() const { return flashPrograms_; }
  uint64_t flashStallCycles() const { return flashStall_; }
  uint64_t flashBusyFaults() const { return flashBusyFaults_; }  // reads of a busy flash
  struct Reset {
    uint64_t at;     // cycle
    uint32_t cause;  // EMU_SYSCTL_RSTCAUSE code: 3 watchdog, 4 software, 5 lockup
  };
  const std::vector<Reset>& resets() const { return resets_; }
  uint32_t faultsTaken() const { return faultsTaken_; }
  std::vector<uint8_t> calibrationSector() const;  // the two sectors of the log, as the run left them

  // ---- Called from Unicorn's hooks ------------------------------------------------------------
  void onCode(uint32_t addr);
  uint64_t boardRead(uint32_t offset, unsigned size) { return board_.read(offset, size, now_); }
  void boardWrite(uint32_t offset, unsigned size, uint32_t v) { board_.write(offset, size, v, now_); }
  uint64_t scsRead(uint32_t offset, unsigned size) { return nvic_.read(offset, size); }
  void scsWrite(uint32_t offset, unsigned size, uint32_t v);
  void memoryFault();  // an access the bus refuses: a HardFault at the next instruction boundary
  void flashRead();    // a data read of the flash: refused while its controller is busy
  void failWith(const std::string& why);

 private:
  struct Active {
    int line;
    Context ctx;
    uint64_t startCycles;
    uint32_t spAfterFrame;
  };

  Context ctx() const { return active_.empty() ? kThread : active_.back().ctx; }
  int executionPriority() const;
  void account(int cycles);
  void charge(uint32_t addr, int cycles);  // to the profiles of the instruction at addr
  void stop(const std::string& why);
  void noteSp(uint32_t sp);
  void sleepUntilInterrupt(uint32_t resumeAt);  // WFE without the event latched
  void trackForeground(uint32_t addr);
  // The flash controller's command: checked, carried out on the flash, the CPU stalled.
  bool flashCommand(uint32_t type, uint32_t address, uint32_t data, uint32_t unprotected);

  // exceptions.cpp
  void enter(int line, uint32_t returnAddr);
  // Exception entry of exception number `exception` (2 NMI, 3 HardFault, 16 + n line n).
  void enterException(int exception, uint32_t returnAddr);
  // The system reset: the board's registers, the NVIC and the core from the vector table; the
  // RAM as it is.
  void systemReset(uint32_t cause);
  void leave(uint32_t excReturn);
  void afterAdcInterrupt();

  uint32_t reg(int id) const;
  void setReg(int id, uint32_t v);
  uint32_t read32(uint32_t addr) const;

  Options opt_;
  ElfImage img_;
  Board board_;
  Nvic nvic_;
  uc_engine* uc_ = nullptr;

  std::vector<thumb::Decoded> decoded_;  // per halfword of flash
  std::vector<int> funcOf_;              // per halfword: index into funcs_, -1 if none
  std::vector<const Symbol*> funcs_;
  uint32_t foregroundFn_, transmitFn_, transmitEnd_, defaultHandler_, bssEnd_;
  uint32_t stackLimit_ = 0, stackTop_ = 0;  // the image's stack: __stack_limit (its sentinel) to __stack_top
  uint32_t profiledBegin_ = 0, profiledEnd_ = 0;  // --profile-function

  uint64_t now_ = 0;  // cycles since reset
  uint64_t idle_ = 0;
  uint32_t calSector_ = 0;  // address of the first of the two calibration sectors (ac_CALSECTOR)
  static constexpr uint32_t kCalAreaSize = 2 * EMU_FLASH_SECTOR_SIZE;
  uint32_t energyLog_ = 0;  // address of the first of the energy log's sectors (ac_ENERGYLOG)
  static constexpr uint32_t kEnergyAreaSize = 4 * EMU_FLASH_SECTOR_SIZE;
  uint64_t flashErases_ = 0, flashPrograms_ = 0, flashStall_ = 0, flashBusyFaults_ = 0;
  bool prevCond_ = false;  // the previous instruction was a conditional branch
  uint32_t prevFallthrough_ = 0;
  bool prevBusy_ = false;  // ... part of the transmit busy wait
  bool prevWritesSp_ = false;

  std::vector<Active> active_;
  bool eventRegister_ = false;

  uint64_t ctxCycles_[kContexts] = {};
  std::vector<uint32_t> adcIrqCycles_, uartIrqCycles_;
  uint64_t busyWait_ = 0;
  uint64_t startupCycles_ = 0;
  std::vector<uint64_t> funcCycles_[kContexts];
  PcProfile isrProfile_, functionProfile_;
  std::vector<std::pair<std::string, uint32_t>> setup_;

  bool inForeground_ = false;
  uint32_t fgReturn_ = 0, fgSp_ = 0;
  uint64_t fgStartThread_ = 0, fgStartBusy_ = 0;
  size_t fgStartTx_ = 0;
  std::vector<Interval> intervals_;

  uint32_t maxDepth_[kContexts] = {};
  uint32_t maxNestedDepth_ = 0;

  state_digest::Digests digests_;

  uint32_t resetPending_ = 0;  // a reset requested inside a register access, done at the next instruction
  bool faultPending_ = false;
  bool faultInjected_ = false;
  bool stackSmashed_ = false;
  uint32_t faultsTaken_ = 0;
  std::vector<Reset> resets_;

  bool stopRequested_ = false;
  std::string stopReason_;
  std::string fault_;
};

}  // namespace emu
