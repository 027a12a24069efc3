// The run loop and the per-instruction cost accounting of the emulated core.
#include "machine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

constexpr uint32_t kRamMapSize = 4096;  // Unicorn maps whole pages; beyond 1 KB is a fault
constexpr uint32_t kScsBase = 0xE000E000u;
constexpr uint32_t kScsSize = 0x1000u;
constexpr uint32_t kPaint = 0xCDCDCDCDu;

// Unicorn register id of r0..r15 (r0..r12 are consecutive ids, sp/lr/pc are not).
int regId(unsigned n) {
  if (n <= 12) return UC_ARM_REG_R0 + static_cast<int>(n);
  return n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_PC;
}

Machine& of(void* user) { return *static_cast<Machine*>(user); }

void hookCode(uc_engine*, uint64_t addr, uint32_t, void* user) { of(user).onCode(static_cast<uint32_t>(addr)); }
uint64_t boardRead(uc_engine*, uint64_t off, unsigned size, void* user) {
  return of(user).boardRead(static_cast<uint32_t>(off), size);
}
void boardWrite(uc_engine*, uint64_t off, unsigned size, uint64_t v, void* user) {
  of(user).boardWrite(static_cast<uint32_t>(off), size, static_cast<uint32_t>(v));
}
uint64_t scsRead(uc_engine*, uint64_t off, unsigned size, void* user) {
  return of(user).scsRead(static_cast<uint32_t>(off), size);
}
void scsWrite(uc_engine*, uint64_t off, unsigned size, uint64_t v, void* user) {
  of(user).scsWrite(static_cast<uint32_t>(off), size, static_cast<uint32_t>(v));
}
// The RAM's page is mapped whole; the bus refuses what lies beyond the 1 KB.
void hookBadRam(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* user) { of(user).memoryFault(); }
// A read of the flash while its controller erases or programs (--flash-busy-faults).
void hookFlashRead(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* user) { of(user).flashRead(); }
void hookFlashWrite(uc_engine*, uc_mem_type, uint64_t addr, int, int64_t, void* user) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "write to flash at 0x%08" PRIx64, addr);
  of(user).failWith(buf);
}

}  // namespace

Machine::Machine(const Options& options, ElfImage image, std::vector<uint16_t> pairs)
    : opt_(options),
      img_(std::move(image)),
      board_(std::move(pairs), options.trim, StartBytes{options.startAt, options.uartEveryMs}, options.rx,
             Board::Hooks{[this](int line) { nvic_.setPending(line); },
                          [this](const std::string& why) { failWith(why); },
                          [this] {
                            startupCycles_ = now_;
                            setup_ = {{"nvic_enabled", nvic_.enabled()},
                                      {"nvic_pending", nvic_.pending()},
                                      {"adc_priority_byte", nvic_.priority(kAdcLine)},
                                      {"uart_priority_byte", nvic_.priority(kUartLine)}};
                            for (const auto& r : board_.setup()) setup_.push_back(r);
                          },
                          [this](uint32_t type, uint32_t address, uint32_t data, uint32_t unprotected) {
                            return flashCommand(type, address, data, unprotected);
                          },
                          [this](uint32_t cause) { resetPending_ = cause; }},
             BoardInputs{options.writeProtect, options.supplyLow, options.txHangAt, options.flashHang,
                         options.flashBusyFaults}) {
  // Decode table and function map of the flash.
  decoded_.resize(kFlashSize / 2);
  funcOf_.assign(kFlashSize / 2, -1);
  const auto& flash = img_.flash();
  for (uint32_t a = 0; a + 2 <= kFlashSize; a += 2) {
    uint16_t h1, h2 = 0;
    std::memcpy(&h1, flash.data() + a, 2);
    if (a + 4 <= kFlashSize) std::memcpy(&h2, flash.data() + a + 2, 2);
    decoded_[a / 2] = thumb::decode(h1, h2);
  }
  for (const auto& s : img_.symbols())
    if (s.func && s.addr < kFlashSize) funcs_.push_back(&s);
  std::sort(funcs_.begin(), funcs_.end(), [](auto* a, auto* b) { return a->addr < b->addr; });
  for (size_t i = 0; i < funcs_.size(); ++i) {
    const uint32_t end = std::max(funcs_[i]->addr + funcs_[i]->size, funcs_[i]->addr + 2);
    for (uint32_t a = funcs_[i]->addr; a < end && a < kFlashSize; a += 2) funcOf_[a / 2] = static_cast<int>(i);
  }
  for (auto& v : funcCycles_) v.assign(funcs_.size(), 0);

  // What the accounting needs of the image, by C name.
  const Symbol& transmit = img_.function("DL_UART_transmitDataBlocking");
  transmitFn_ = transmit.addr;
  transmitEnd_ = transmit.addr + transmit.size;
  foregroundFn_ = img_.function("EM_processForegroundData").addr;
  defaultHandler_ = img_.function("Default_Handler").addr;
  bssEnd_ = img_.address("__bss_end");
  stackLimit_ = img_.address("__stack_limit");
  stackTop_ = img_.address("__stack_top");
  calSector_ = img_.address("ac_CALSECTOR");
  if (calSector_ % EMU_FLASH_SECTOR_SIZE != 0 || calSector_ + kCalAreaSize > kFlashSize)
    throw Error("ac_CALSECTOR is not the first of two sectors of the flash");
  energyLog_ = img_.address("ac_ENERGYLOG");
  if (energyLog_ % EMU_FLASH_SECTOR_SIZE != 0 || energyLog_ + kEnergyAreaSize > calSector_)
    throw Error("ac_ENERGYLOG is not the first of four sectors below the calibration log");
  if (!opt_.profileFunction.empty()) {
    const Symbol& f = img_.function(opt_.profileFunction);
    profiledBegin_ = f.addr;
    profiledEnd_ = f.addr + f.size;
  }
  if (opt_.digest) {
    for (const char* name : {"I_dc_estimate", "V_dc_estimate", "phAISamples", "phAVSamples",
                             "emPhaseBackground", "emMetrologyPing",
                             "emMetrologyPong", "emMetrologyPingArray", "emMetrologyPongArray", "emPhaseResult"})
      img_.variable(name);
  }
}

Machine::~Machine() {
  if (uc_ != nullptr) uc_close(uc_);
}

uint32_t Machine::reg(int id) const {
  uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}
void Machine::setReg(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }
uint32_t Machine::read32(uint32_t addr) const {
  uint32_t v = 0;
  uc_mem_read(uc_, addr, &v, 4);
  return v;
}

void Machine::stop(const std::string& why) {
  if (!stopRequested_) stopReason_ = why;
  stopRequested_ = true;
  uc_emu_stop(uc_);
}

void Machine::failWith(const std::string& why) {
  if (fault_.empty()) fault_ = why;
  stop(why);
}

void Machine::run() {
  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK)
    throw Error("Unicorn cannot open an M-class Thumb core");
  // The ARMv6-M core model: an instruction outside ARMv6-M faults instead of running.
  if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0) != UC_ERR_OK) throw Error("no Cortex-M0 model in Unicorn");
  uc_mem_map(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
  // The RAM runs code too (the image's .ramfunc).
  uc_mem_map(uc_, kRamBase, kRamMapSize, UC_PROT_READ | UC_PROT_WRITE | UC_PROT_EXEC);
  uc_mmio_map(uc_, EMU_REGION_BASE, EMU_REGION_SIZE, emu::boardRead, this, emu::boardWrite, this);
  uc_mmio_map(uc_, kScsBase, kScsSize, emu::scsRead, this, emu::scsWrite, this);
  uc_mem_write(uc_, kFlashBase, img_.flash().data(), kFlashSize);
  // The two calibration sectors: erased, or the file's (a file of one sector, an older board's,
  // is the first; the second is erased).
  std::vector<uint8_t> sector(kCalAreaSize, 0xFF);
  if (!opt_.flash.empty()) {
    std::FILE* f = std::fopen(opt_.flash.c_str(), "rb");
    if (f != nullptr) {
      const size_t got = std::fread(sector.data(), 1, sector.size(), f);
      const bool more = std::fgetc(f) != EOF;
      std::fclose(f);
      if (got != 0 && ((got != sector.size() && got != EMU_FLASH_SECTOR_SIZE) || more))
        throw Error(opt_.flash + " is not a calibration log (2048 bytes, or 1024 of an older board)");
      std::fill(sector.begin() + static_cast<std::ptrdiff_t>(got), sector.end(), 0xFF);
    }
  }
  uc_mem_write(uc_, calSector_, sector.data(), sector.size());
  // The energy register log: erased at every run.
  const std::vector<uint8_t> energy(kEnergyAreaSize, 0xFF);
  uc_mem_write(uc_, energyLog_, energy.data(), energy.size());
  // Paint the whole RAM; the reset handler overwrites .data and .bss, the stack the rest.
  const std::vector<uint32_t> paint(kRamSize / 4, kPaint);
  uc_mem_write(uc_, kRamBase, paint.data(), kRamSize);

  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hookCode), this, kFlashBase, 0xFFFFFFFFu);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hookBadRam), this,
              kRamBase + kRamSize, kRamBase + kRamMapSize - 1);
  uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hookFlashWrite), this, kFlashBase,
              kFlashBase + kFlashSize - 1);
  if (opt_.flashBusyFaults)
    uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(hookFlashRead), this, kFlashBase,
                kFlashBase + kFlashSize - 1);

  // Reset: SP and PC from the vector table.
  const uint32_t sp0 = img_.word(0), pc0 = img_.word(4);
  if (sp0 != stackTop_ || sp0 <= stackLimit_ || sp0 > kRamBase + kRamSize)
    throw Error("initial stack pointer is not the top of the image's stack (__stack_top) in the 1 KB RAM");
  if (!(pc0 & 1u)) throw Error("reset vector without the Thumb bit");
  setReg(UC_ARM_REG_SP, sp0);
  uint64_t pc = pc0;
  while (!stopRequested_) {
    const uc_err e = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFFu, 0, 0);
    const bool busFault = e == UC_ERR_READ_UNMAPPED || e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_FETCH_UNMAPPED ||
                          e == UC_ERR_READ_PROT || e == UC_ERR_WRITE_PROT || e == UC_ERR_FETCH_PROT ||
                          e == UC_ERR_READ_UNALIGNED || e == UC_ERR_WRITE_UNALIGNED || e == UC_ERR_INSN_INVALID;
    if (e != UC_ERR_OK && !busFault) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "emulation error '%s' at pc 0x%08x", uc_strerror(e), reg(UC_ARM_REG_PC));
      failWith(buf);
      break;
    }
    if (stopRequested_) break;
    if (busFault || faultPending_) {
      // The core takes a HardFault with the faulting instruction as the stacked PC.
      faultPending_ = false;
      enterException(3, reg(UC_ARM_REG_PC) & ~1u);
    }
    if (!stopRequested_) pc = reg(UC_ARM_REG_PC);
  }
}

uint32_t Machine::paintedStack() const {
  std::vector<uint32_t> ram(kRamSize / 4);
  uc_mem_read(uc_, kRamBase, ram.data(), kRamSize);
  // Above the sentinel (the stack's lowest word, written by the reset handler).
  for (uint32_t a = stackLimit_ + 4u; a < stackTop_; a += 4)
    if (ram[(a - kRamBase) / 4] != kPaint) return stackTop_ - a;
  return 0;
}

std::vector<uint8_t> Machine::calibrationSector() const {
  std::vector<uint8_t> sector(kCalAreaSize);
  uc_mem_read(uc_, calSector_, sector.data(), sector.size());
  return sector;
}

bool Machine::flashCommand(uint32_t type, uint32_t address, uint32_t data, uint32_t unprotected) {
  const uint32_t sector = address & ~(EMU_FLASH_SECTOR_SIZE - 1u);
  // Only the calibration and energy sectors are ever opened by this firmware; the image stays
  // as loaded.
  if (opt_.flashCutAfter >= 0 && flashErases_ + flashPrograms_ >= static_cast<uint64_t>(opt_.flashCutAfter)) {
    stop("power cut");
    return false;
  }
  if (address >= kFlashSize || sector != (unprotected & ~(EMU_FLASH_SECTOR_SIZE - 1u)) ||
      (sector != calSector_ && sector != calSector_ + EMU_FLASH_SECTOR_SIZE &&
       (sector < energyLog_ || sector >= energyLog_ + kEnergyAreaSize)))
    return false;
  if (type == EMU_FLASH_CMDTYPE_ERASE) {
    const std::vector<uint8_t> erased(EMU_FLASH_SECTOR_SIZE, 0xFF);
    uc_mem_write(uc_, sector, erased.data(), erased.size());
    ++flashErases_;
    if (!opt_.flashBusyFaults) {
      now_ += EMU_FLASH_ERASE_CYCLES;
      flashStall_ += EMU_FLASH_ERASE_CYCLES;
    }
    return true;
  }
  if (type != EMU_FLASH_CMDTYPE_PROGRAM || (address & 3u) != 0) return false;
  const uint32_t old = read32(address);
  if (!opt_.flashBusyFaults) {
    now_ += EMU_FLASH_PROGRAM_CYCLES;
    flashStall_ += EMU_FLASH_PROGRAM_CYCLES;
  }
  if ((data & ~old) != 0) return false;  // programming only clears bits
  uc_mem_write(uc_, address, &data, 4);
  ++flashPrograms_;
  return true;
}

void Machine::account(int cycles) {
  now_ += static_cast<uint64_t>(cycles);
  ctxCycles_[ctx()] += static_cast<uint64_t>(cycles);
}

void Machine::charge(uint32_t addr, int cycles) {
  if (addr >= kFlashSize) return;  // code in RAM: counted by context only
  const size_t hw = addr / 2;
  const Context c = ctx();
  if (opt_.profile && funcOf_[hw] >= 0) funcCycles_[c][funcOf_[hw]] += static_cast<uint64_t>(cycles);
  if (opt_.profileIsr && c == kAdc) isrProfile_.cycles[hw] += static_cast<uint64_t>(cycles);
  if (addr >= profiledBegin_ && addr < profiledEnd_) functionProfile_.cycles[hw] += static_cast<uint64_t>(cycles);
}

void Machine::noteSp(uint32_t sp) {
  const uint32_t top = stackTop_;
  maxNestedDepth_ = std::max(maxNestedDepth_, top - sp);
  if (active_.empty()) {
    maxDepth_[kThread] = std::max(maxDepth_[kThread], top - sp);
  } else {
    const auto& a = active_.back();
    maxDepth_[a.ctx] = std::max(maxDepth_[a.ctx], a.spAfterFrame - sp);
  }
}

// EM_processForegroundData: cycles per call in the foreground, interrupts excluded.
void Machine::trackForeground(uint32_t addr) {
  if (ctx() != kThread) return;
  if (addr == foregroundFn_ && !inForeground_) {
    inForeground_ = true;
    fgReturn_ = reg(UC_ARM_REG_LR) & ~1u;
    fgSp_ = reg(UC_ARM_REG_SP);
    fgStartThread_ = ctxCycles_[kThread];
    fgStartBusy_ = busyWait_;
    fgStartTx_ = board_.sent().size();
  } else if (inForeground_ && addr == fgReturn_ && reg(UC_ARM_REG_SP) == fgSp_) {
    inForeground_ = false;
    intervals_.push_back({ctxCycles_[kThread] - fgStartThread_, busyWait_ - fgStartBusy_,
                          board_.sent().size() != fgStartTx_});
  }
}

// WFE without the event latched: sleep until an interrupt can be taken; it returns to
// `resumeAt`. The run ends when nothing can ever wake the core.
void Machine::sleepUntilInterrupt(uint32_t resumeAt) {
  for (;;) {
    const uint64_t t = board_.nextEventTime();
    if (t == UINT64_MAX) return stop("samples exhausted");
    if (t > now_) {
      idle_ += t - now_;
      now_ = t;
    }
    board_.processEvents(now_);
    if (resetPending_ != 0) return systemReset(resetPending_);
    const int line = nvic_.takeable(executionPriority());
    if (line >= 0 && !(reg(UC_ARM_REG_PRIMASK) & 1u)) return enter(line, resumeAt);
  }
}

void Machine::flashRead() {
  if (board_.flashBusy(now_)) {
    ++flashBusyFaults_;
    memoryFault();
  }
}

void Machine::memoryFault() {
  if (faultPending_) return;
  faultPending_ = true;
  uc_emu_stop(uc_);
}

void Machine::scsWrite(uint32_t offset, unsigned size, uint32_t v) {
  // AIRCR: the key and SYSRESETREQ request a system reset, which comes before the next instruction.
  if (offset == 0xD0C && size == 4) {
    if (v == 0x05FA0004u) resetPending_ = 4;
    return;
  }
  nvic_.write(offset, size, v);
}

void Machine::systemReset(uint32_t cause) {
  resets_.push_back({now_, cause});
  resetPending_ = 0;
  faultPending_ = false;
  board_.systemReset(cause);
  nvic_ = Nvic{};
  active_.clear();
  eventRegister_ = false;
  inForeground_ = false;
  prevCond_ = false;
  prevBusy_ = false;
  prevWritesSp_ = false;
  const uint32_t zero = 0;
  uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
  setReg(UC_ARM_REG_SP, img_.word(0));
  setReg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  setReg(UC_ARM_REG_PC, img_.word(4) | 1u);
}

void Machine::onCode(uint32_t addr) {
  if (stopRequested_) return;
  if (resetPending_ != 0) return systemReset(resetPending_);
  if (faultPending_) {
    faultPending_ = false;
    return enterException(3, addr);
  }
  const bool inRam = addr >= kRamBase && addr < kRamBase + kRamSize;
  if (addr >= kFlashSize && !inRam) return failWith("execution outside the flash and the RAM");
  if (!inRam && board_.flashBusy(now_)) {
    // An instruction fetch from the flash while its controller is busy: a bus fault.
    ++flashBusyFaults_;
    return enterException(3, addr);
  }
  const size_t hw = addr / 2;
  if (prevCond_ && addr != prevFallthrough_) {
    // Taken conditional branch: one more cycle, charged like the branch itself.
    account(1);
    if (prevBusy_) ++busyWait_;
    charge(prevFallthrough_ - 2, 1);
  }
  prevCond_ = false;
  if (prevWritesSp_) {
    noteSp(reg(UC_ARM_REG_SP));
    prevWritesSp_ = false;
  }
  if (addr == defaultHandler_) return failWith("Default_Handler entered");

  if (now_ >= board_.nextEventTime()) board_.processEvents(now_);
  if (resetPending_ != 0) return systemReset(resetPending_);
  if (!stackSmashed_ && opt_.smashStackAt >= 0 && board_.timerRunning() &&
      now_ >= board_.timerStart() + static_cast<uint64_t>(opt_.smashStackAt * kCpuHz)) {
    stackSmashed_ = true;
    const uint32_t smashed = 0;
    uc_mem_write(uc_, stackLimit_, &smashed, 4);
  }
  if (!faultInjected_ && opt_.faultAt >= 0 && board_.timerRunning() &&
      now_ >= board_.timerStart() + static_cast<uint64_t>(opt_.faultAt * kCpuHz)) {
    const Context c = ctx();
    if ((opt_.faultContext == "thread" && c == kThread) || (opt_.faultContext == "adc" && c == kAdc) ||
        (opt_.faultContext == "uart" && c == kUart)) {
      faultInjected_ = true;
      return enterException(3, addr);
    }
  }
  if (nvic_.anyReady() && !(reg(UC_ARM_REG_PRIMASK) & 1u)) {
    const int line = nvic_.takeable(executionPriority());
    if (line >= 0) return enter(line, addr);
  }
  if (opt_.maxCycles && now_ >= opt_.maxCycles) return stop("cycle limit");

  thumb::Decoded ramInsn;
  if (inRam) {
    uint16_t h[2] = {0, 0};
    uc_mem_read(uc_, addr, h, addr + 4 <= kRamBase + kRamSize ? 4 : 2);
    ramInsn = thumb::decode(h[0], h[1]);
  }
  const thumb::Decoded& d = inRam ? ramInsn : decoded_[hw];
  const Context c = ctx();
  trackForeground(addr);
  if (opt_.profileIsr && c == kAdc && !inRam) ++isrProfile_.runs[hw];
  if (addr >= profiledBegin_ && addr < profiledEnd_) ++functionProfile_.runs[hw];

  switch (d.kind) {
    case thumb::Kind::Wfe:
      if (c != kThread) return failWith("WFE in a handler");
      account(d.cost);
      charge(addr, d.cost);
      if (!eventRegister_) {
        sleepUntilInterrupt(addr + 2);  // enters the interrupt that wakes the core, or ends the run
        return;
      }
      eventRegister_ = false;
      setReg(UC_ARM_REG_PC, (addr + 2) | 1u);  // Unicorn does not execute WFE itself
      return;
    case thumb::Kind::Wfi:
    case thumb::Kind::Svc:
      return failWith("unexpected WFI/SVC/BKPT/UDF");
    case thumb::Kind::Bx:
    case thumb::Kind::MovPc: {
      const uint32_t target = d.reg == 15 ? addr + 4 : reg(regId(d.reg));
      account(d.cost);
      charge(addr, d.cost);
      if (target >= 0xFFFFFFF0u) return leave(target);
      break;
    }
    case thumb::Kind::PopPc: {
      const uint32_t sp = reg(UC_ARM_REG_SP);
      const int n = thumb::popcount8(d.reg);
      const uint32_t target = read32(sp + 4u * static_cast<uint32_t>(n));
      account(d.cost);
      charge(addr, d.cost);
      if (target >= 0xFFFFFFF0u) {
        // Perform the POP of the low registers, then the exception return.
        uint32_t p = sp;
        for (unsigned i = 0; i < 8; ++i)
          if (d.reg >> i & 1u) {
            setReg(regId(i), read32(p));
            p += 4;
          }
        setReg(UC_ARM_REG_SP, p + 4);
        return leave(target);
      }
      break;
    }
    case thumb::Kind::CondBranch:
      account(d.cost);
      charge(addr, d.cost);
      prevCond_ = true;
      prevFallthrough_ = addr + 2;
      break;
    default:
      account(d.cost);
      charge(addr, d.cost);
      break;
  }
  if (d.writesSp) prevWritesSp_ = true;
  prevBusy_ = c == kThread && addr >= transmitFn_ && addr < transmitEnd_ && board_.transmitterBusy(now_);
  if (prevBusy_) busyWait_ += d.cost;
}

}  // namespace emu
