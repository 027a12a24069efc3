// Exceptions and interrupts: the interrupt controller, exception entry and return.
//
// Unicorn runs the core in thread mode throughout. On entry the harness pushes the 8-word
// frame itself (8-byte aligned, bit 9 of the stacked xPSR recording the padding) and enters
// with EXC_RETURN 0xFFFFFFF9 (0xFFFFFFF1 when nested); a BX, POP or MOV that loads
// 0xFFFFFFFx in a handler is the exception return. An exception return sets the event
// register, so the foreground's WFE does not sleep after it. Tail-chaining and late arrival
// are not modelled: each exception pays its full entry and return.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "machine.h"

namespace emu {

int Nvic::takeable(int executionPriority) const {
  const uint32_t ready = pending_ & enabled_;
  int best = -1;
  for (int l = 0; l < 32; ++l)
    if ((ready >> l & 1u) && (best < 0 || prio_[l] < prio_[best])) best = l;
  if (best < 0 || static_cast<int>(prio_[best]) >= executionPriority) return -1;
  return best;
}

uint64_t Nvic::read(uint32_t off, unsigned size) {
  if (size != 4) return ++badAccesses_, 0;
  if (off == 0x100 || off == 0x180) return enabled_;
  if (off == 0x200 || off == 0x280) return pending_;
  if (off >= 0x400 && off < 0x420) {
    const uint32_t l = off - 0x400;
    return prio_[l] | prio_[l + 1] << 8 | prio_[l + 2] << 16 | static_cast<uint32_t>(prio_[l + 3]) << 24;
  }
  if (off == 0xD1C) return shpr2_;
  if (off == 0xD20) return shpr3_;
  ++badAccesses_;
  return 0;
}

void Nvic::write(uint32_t off, unsigned size, uint32_t v) {
  if (size != 4) return void(++badAccesses_);
  if (off == 0x100) {
    enabled_ |= v;
  } else if (off == 0x180) {
    enabled_ &= ~v;
  } else if (off == 0x200) {
    pending_ |= v;
  } else if (off == 0x280) {
    pending_ &= ~v;
  } else if (off >= 0x400 && off < 0x420) {
    // Two implemented priority bits: the low six of each byte read as zero.
    for (int i = 0; i < 4; ++i) prio_[off - 0x400 + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xC0u);
  } else if (off == 0xD1C) {
    shpr2_ = v & 0xC0000000u;
  } else if (off == 0xD20) {
    shpr3_ = v & 0xC0C00000u;
  } else {
    ++badAccesses_;
  }
}

int Machine::executionPriority() const {
  int p = 256;
  // A negative line is a core exception: NMI -14 (priority -2), HardFault -13 (-1).
  for (const auto& a : active_)
    p = std::min(p, a.line >= 0 ? static_cast<int>(nvic_.priority(a.line)) : a.line == -14 ? -2 : -1);
  return p;
}

// Interrupt entry with `returnAddr` as the stacked PC.
void Machine::enter(int line, uint32_t returnAddr) {
  nvic_.clearPending(line);
  enterException(16 + line, returnAddr);
}

void Machine::enterException(int exception, uint32_t returnAddr) {
  const int line = exception - 16;
  // The vector cannot be fetched while the flash controller is busy: the entry faults, and so
  // does the HardFault's, which locks the core up.
  if (board_.flashBusy(now_)) {
    ++flashBusyFaults_;
    ++faultsTaken_;
    return systemReset(5);
  }
  if (exception == 3) {
    ++faultsTaken_;
    // A fault while the HardFault runs locks the core up, which resets it.
    for (const auto& a : active_)
      if (a.line == -13) return systemReset(5);
  }
  uint32_t sp = reg(UC_ARM_REG_SP);
  // Unicorn runs in thread mode throughout: the exception number of the interrupted handler
  // (IPSR, bits 8..0) is the harness's to stack.
  uint32_t xpsr = (reg(UC_ARM_REG_XPSR) & ~0x1FFu) | (1u << 24) |
                  (active_.empty() ? 0u : static_cast<uint32_t>(16 + active_.back().line));
  if (sp & 4u) {  // the frame is 8-byte aligned; bit 9 of the stacked xPSR records it
    sp -= 4;
    xpsr |= 1u << 9;
  } else {
    xpsr &= ~(1u << 9);
  }
  sp -= 32;
  // A frame the RAM cannot take faults while it is stacked: the core locks up and resets.
  if (sp < kRamBase) return systemReset(5);
  const uint32_t frame[8] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3),
                             reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), returnAddr, xpsr};
  uc_mem_write(uc_, sp, frame, sizeof frame);
  setReg(UC_ARM_REG_SP, sp);
  setReg(UC_ARM_REG_LR, active_.empty() ? 0xFFFFFFF9u : 0xFFFFFFF1u);
  const Context c = line == kAdcLine ? kAdc : line == kUartLine ? kUart : kOther;
  active_.push_back({line, c, 0, sp});
  account(kExceptionEntryCycles);
  active_.back().startCycles = ctxCycles_[c] - kExceptionEntryCycles;
  noteSp(sp);
  setReg(UC_ARM_REG_PC, img_.word(4 * static_cast<uint32_t>(exception)) | 1u);
  prevCond_ = false;
}

// Exception return through EXC_RETURN value `excReturn`, SP pointing at the frame.
void Machine::leave(uint32_t excReturn) {
  if (active_.empty()) return failWith("exception return in thread mode");
  if ((excReturn & 0xFu) != 9u && (excReturn & 0xFu) != 1u) return failWith("unsupported EXC_RETURN value");
  uint32_t sp = reg(UC_ARM_REG_SP);
  uint32_t frame[8];
  uc_mem_read(uc_, sp, frame, sizeof frame);
  static const int ids[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) setReg(ids[i], frame[i]);
  sp += 32 + ((frame[7] >> 9) & 1u) * 4;
  setReg(UC_ARM_REG_SP, sp);
  setReg(UC_ARM_REG_XPSR_NZCVQ, frame[7] & 0xF8000000u);
  account(kExceptionReturnCycles);
  const Active a = active_.back();
  const uint64_t spent = ctxCycles_[a.ctx] - a.startCycles;
  if (a.ctx == kAdc) {
    adcIrqCycles_.push_back(static_cast<uint32_t>(spent));
    if (opt_.digest) afterAdcInterrupt();
  }
  if (a.ctx == kUart) uartIrqCycles_.push_back(static_cast<uint32_t>(spent));
  active_.pop_back();
  eventRegister_ = true;
  setReg(UC_ARM_REG_PC, frame[6] | 1u);
  prevCond_ = false;
}

namespace {

// The engine's variables in the emulated RAM, by the image's symbols.
class EmulatedMemory final : public state_digest::Memory {
 public:
  EmulatedMemory(uc_engine* uc, const ElfImage& img) : uc_(uc), img_(img) {}
  void read(const char* variable, size_t offset, void* out, size_t size) override {
    uc_mem_read(uc_, img_.variable(variable).addr + offset, out, size);
  }
  int64_t pointerInto(const char* variable, size_t index, const char* array) override {
    uint32_t p = 0;
    uc_mem_read(uc_, img_.variable(variable).addr + 4 * index, &p, 4);
    const Symbol& a = img_.variable(array);
    return p >= a.addr && p < a.addr + std::max<uint32_t>(a.size, 1) ? p - a.addr : -1;
  }

 private:
  uc_engine* uc_;
  const ElfImage& img_;
};

}  // namespace

void Machine::afterAdcInterrupt() {
  EmulatedMemory memory(uc_, img_);
  digests_.afterInterrupt(memory);
  if (opt_.digestTrace)
    std::fprintf(stderr, "irq %zu digest %016" PRIx64 "\n", adcIrqCycles_.size(), digests_.interruptState());
}

}  // namespace emu
