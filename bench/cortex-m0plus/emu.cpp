// acfront-emu: runs acfront.elf on an emulated Cortex-M0+ (Unicorn, Thumb, M-class) with the
// emulated board of firmware/platform/cortex-m0plus/emuboard.h, and counts cycles with the
// Cortex-M0+ cost model of thumb_cost.h.
//
// The board: the sample timer triggers the ADC once per timer period (LOAD + 1 cycles, 6000
// at 24 MHz); each trigger loads the next current/voltage pair into result memories 0 and 1
// and raises ADC interrupt line 4. Received bytes raise UART line 15 at their arrival time;
// transmitted bytes occupy the transmitter for 10 bit times at the programmed bit rate and
// are captured. The interrupt controller (enable, pending, priorities of the ARMv6-M
// register map at 0xE000E100..) and exception entry/return are modelled here: Unicorn runs
// the core in thread mode throughout, the harness pushes and pops the 8-word frame itself
// (15 cycles each way) and treats a BX/POP/MOV to 0xFFFFFFFx in a handler as the return.
//
// Output: the bytes the image sent (--tx FILE), and figures on standard output as
// "key=value" lines (cycles of each ADC interrupt, EM_processForegroundData per interval,
// CPU load, stack depths by tracking and by painting, per-function profile).
#include <elf.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "emuboard.h"
#include "thumb_cost.h"

namespace {

constexpr uint32_t kFlashBase = 0x00000000u;
constexpr uint32_t kFlashSize = 16 * 1024;
constexpr uint32_t kRamBase = 0x20000000u;
constexpr uint32_t kRamSize = 1024;
constexpr uint32_t kRamMapSize = 4096;  // Unicorn maps whole pages; beyond 1 KB is a fault
constexpr uint32_t kScsBase = 0xE000E000u;
constexpr uint32_t kScsSize = 0x1000u;
constexpr uint32_t kPaint = 0xCDCDCDCDu;
constexpr uint64_t kCpuHz = 24000000;
constexpr int kExceptionEntryCycles = 15;
constexpr int kExceptionReturnCycles = 15;
constexpr int kAdcLine = 4;
constexpr int kUartLine = 15;

// Unicorn register id of r0..r15 (r0..r12 are consecutive ids, sp/lr/pc are not).
int regId(unsigned n) {
  if (n <= 12) return UC_ARM_REG_R0 + static_cast<int>(n);
  return n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_PC;
}

[[noreturn]] void die(const char* fmt, const char* arg = "") {
  std::fprintf(stderr, "acfront-emu: ");
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

// ---- ELF ----------------------------------------------------------------------------------------

struct Symbol {
  std::string name;
  uint32_t addr;
  uint32_t size;
  bool func;
};

struct Image {
  std::vector<uint8_t> flash = std::vector<uint8_t>(kFlashSize, 0xFF);
  std::vector<Symbol> symbols;
  uint32_t entry = 0;

  std::optional<uint32_t> find(const std::string& name) const {
    for (const auto& s : symbols)
      if (s.name == name) return s.addr;
    return std::nullopt;
  }
  uint32_t need(const std::string& name) const {
    auto a = find(name);
    if (!a) die("symbol %s not in the image", name.c_str());
    return *a;
  }
};

Image loadElf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die("cannot open %s", path.c_str());
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), {});
  if (file.size() < sizeof(Elf32_Ehdr)) die("%s: not an ELF file", path.c_str());
  Elf32_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_machine != EM_ARM)
    die("%s: not a 32-bit ARM ELF file", path.c_str());
  Image img;
  img.entry = eh.e_entry;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    std::memcpy(&ph, file.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    // Everything with file contents lives in flash at its load address (.data's initial
    // values included; the reset handler copies them to RAM).
    if (ph.p_paddr + ph.p_filesz > kFlashBase + kFlashSize)
      die("%s: a loadable segment lies outside the flash", path.c_str());
    std::memcpy(img.flash.data() + ph.p_paddr, file.data() + ph.p_offset, ph.p_filesz);
  }
  for (int i = 0; i < eh.e_shnum; ++i) {
    Elf32_Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    if (sh.sh_type != SHT_SYMTAB) continue;
    Elf32_Shdr strsh;
    std::memcpy(&strsh, file.data() + eh.e_shoff + sh.sh_link * eh.e_shentsize, sizeof strsh);
    const char* strtab = reinterpret_cast<const char*>(file.data() + strsh.sh_offset);
    for (uint32_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      Elf32_Sym s;
      std::memcpy(&s, file.data() + sh.sh_offset + off, sizeof s);
      const int type = ELF32_ST_TYPE(s.st_info);
      if (s.st_name == 0 || (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE))
        continue;
      std::string name = strtab + s.st_name;
      if (name.empty() || name[0] == '$') continue;  // mapping symbols
      img.symbols.push_back({name, type == STT_FUNC ? (s.st_value & ~1u) : s.st_value, s.st_size,
                             type == STT_FUNC});
    }
  }
  return img;
}

// ---- Options ------------------------------------------------------------------------------------

struct Options {
  std::string elf;
  std::string samples;       // little-endian uint16 pairs, current first
  std::string writeSamples;  // write the synthetic waveform here and exit
  std::string txOut;
  double seconds = 10.5;     // length of the synthetic waveform
  double volts = 230.0, amps = 5.0, hertz = 50.0, phaseDeg = 0.0;
  int trim = 0;              // factory ADC offset trim, counts
  double startAt = 0.0;      // start byte 0x22 this many seconds after the timer starts; <0: never
  double uartEveryMs = 0.0;  // extra start bytes at this period (stresses nesting), 0 = none
  bool profile = false;
  std::string profileFunction;  // per-instruction cycles of this function (ELF symbol)
  bool digest = false;          // hash of the interrupt's state after every ADC interrupt
  size_t dumpIrq = 0;           // state around this interrupt (1-based), standard error
  bool digestTrace = false;     // ... printed after every interrupt (standard error)
  uint64_t maxCycles = 0;    // 0: until the samples run out
};

void usage() {
  std::fprintf(stderr,
               "usage: acfront-emu --elf acfront.elf [--samples FILE | --seconds S "
               "--volts V --amps A --hertz F --phase DEG]\n"
               "                   [--trim N] [--start-at S | --no-start] [--uart-every MS]\n"
               "                   [--tx FILE] [--profile] [--profile-function SYMBOL] [--digest]\n"
               "                   [--max-cycles N] [--write-samples FILE]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--elf") o.elf = next();
    else if (a == "--samples") o.samples = next();
    else if (a == "--write-samples") o.writeSamples = next();
    else if (a == "--tx") o.txOut = next();
    else if (a == "--seconds") o.seconds = std::stod(next());
    else if (a == "--volts") o.volts = std::stod(next());
    else if (a == "--amps") o.amps = std::stod(next());
    else if (a == "--hertz") o.hertz = std::stod(next());
    else if (a == "--phase") o.phaseDeg = std::stod(next());
    else if (a == "--trim") o.trim = std::stoi(next());
    else if (a == "--start-at") o.startAt = std::stod(next());
    else if (a == "--no-start") o.startAt = -1.0;
    else if (a == "--uart-every") o.uartEveryMs = std::stod(next());
    else if (a == "--profile") o.profile = true;
    else if (a == "--profile-function") o.profileFunction = next();
    else if (a == "--digest") o.digest = true;
    else if (a == "--digest-trace") o.digest = o.digestTrace = true;
    else if (a == "--dump-irq") o.digest = true, o.dumpIrq = std::stoul(next());
    else if (a == "--max-cycles") o.maxCycles = std::stoull(next());
    else usage();
  }
  if (o.writeSamples.empty() && o.elf.empty()) usage();
  return o;
}

// Synthetic pairs: ADC counts around mid-scale 2048 for the board's front end (0.17485 V and
// 0.012975 A per count, the calibration of the firmware), rounded to the nearest count.
std::vector<uint16_t> synthesize(const Options& o) {
  constexpr double kVoltsPerCount = 0.17485, kAmpsPerCount = 0.012975;
  const size_t n = static_cast<size_t>(o.seconds * 4000.0);
  std::vector<uint16_t> pairs;
  pairs.reserve(2 * n);
  const double va = o.volts * std::numbers::sqrt2 / kVoltsPerCount;
  const double ia = o.amps * std::numbers::sqrt2 / kAmpsPerCount;
  const double phi = o.phaseDeg * std::numbers::pi / 180.0;
  for (size_t k = 0; k < n; ++k) {
    const double w = 2.0 * std::numbers::pi * o.hertz * static_cast<double>(k) / 4000.0;
    const double i = std::clamp(std::round(2048.0 + ia * std::sin(w - phi)), 0.0, 4095.0);
    const double v = std::clamp(std::round(2048.0 + va * std::sin(w)), 0.0, 4095.0);
    pairs.push_back(static_cast<uint16_t>(i));
    pairs.push_back(static_cast<uint16_t>(v));
  }
  return pairs;
}

std::vector<uint16_t> readSamples(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die("cannot open %s", path.c_str());
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
  std::vector<uint16_t> pairs(b.size() / 4 * 2);
  for (size_t i = 0; i < pairs.size(); ++i)
    pairs[i] = static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return pairs;
}

// ---- The machine --------------------------------------------------------------------------------

enum Context { kThread = 0, kUart = 1, kAdc = 2, kOther = 3 };

struct Machine {
  uc_engine* uc = nullptr;
  Options opt;
  Image img;
  std::vector<uint16_t> pairs;
  size_t nextPair = 0;

  std::vector<thumb::Decoded> decoded;   // per halfword of flash
  std::vector<int> funcOf;               // per halfword: index into funcs, -1 if none
  std::vector<const Symbol*> funcs;

  // Time, cycles since reset.
  uint64_t now = 0;
  uint64_t idle = 0;

  // Previous instruction, for the taken-branch penalty.
  bool prevCond = false;
  bool prevBusy = false;  // the previous instruction was part of the transmit busy wait
  uint32_t prevFallthrough = 0;

  // Board registers (offset from EMU_REGION_BASE -> value).
  std::vector<uint32_t> regs = std::vector<uint32_t>(EMU_REGION_SIZE / 4, 0);
  uint32_t& r(uint32_t base, uint32_t off) { return regs[(base - EMU_REGION_BASE + off) / 4]; }
  bool timerRunning = false;
  uint64_t timerStart = 0, period = 6000, nextAdc = UINT64_MAX;
  bool adcPending = false;  // index 10 waiting to be read
  uint64_t adcOverruns = 0;
  bool uartRxPending = false;
  uint8_t rxByte = 0;
  std::vector<uint64_t> rxTimes;  // arrival time of each byte to deliver (all 0x22)
  size_t nextRx = 0;
  double byteCycles = 0;          // 10 bits at the programmed rate
  double txFreeAt = 0;
  std::vector<uint8_t> tx;
  uint64_t badAccesses = 0;

  // NVIC
  uint32_t nvicEnabled = 0, nvicPending = 0;
  uint8_t prio[32] = {};
  uint32_t shpr2 = 0, shpr3 = 0;

  // Exceptions
  struct Active {
    int line;
    Context ctx;
    uint64_t startCycles;
    uint32_t spAfterFrame;
  };
  std::vector<Active> active;
  bool eventRegister = false;

  // Accounting
  uint64_t ctxCycles[4] = {};
  std::vector<uint32_t> adcIrqCycles;
  std::vector<uint32_t> uartIrqCycles;
  uint64_t busyWait = 0;
  uint64_t startupCycles = 0;
  std::vector<uint64_t> funcCycles[4];
  uint32_t transmitFn = 0, transmitEnd = 0;
  uint32_t foregroundFn = 0;
  bool inForeground = false;
  uint32_t fgReturn = 0, fgSp = 0;
  uint64_t fgStartThread = 0, fgStartBusy = 0;
  size_t fgStartTx = 0;
  struct Interval {
    uint64_t cycles, busy;
    bool frame;
  };
  std::vector<Interval> intervals;
  uint32_t defaultHandler = 0;
  std::vector<uint64_t> addrCycles;  // per halfword, for --profile-function
  uint32_t staticBegin = 0, staticEnd = 0;
  uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a 64 over the static RAM after each ADC interrupt

  // Stack depth by tracking: lowest SP per context, relative to the context's start.
  uint32_t minSpThread = kRamBase + kRamSize;
  uint32_t maxDepth[4] = {};
  uint32_t maxNestedDepth = 0;  // top of RAM minus lowest SP seen anywhere
  bool prevWritesSp = false;

  bool stopRequested = false;
  std::string stopReason;
  std::string fault;

  Context ctx() const { return active.empty() ? kThread : active.back().ctx; }
  int execPriority() const {
    int p = 256;
    for (const auto& a : active) p = std::min(p, static_cast<int>(prio[a.line]));
    return p;
  }

  uint32_t reg(int id) {
    uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void setReg(int id, uint32_t v) { uc_reg_write(uc, id, &v); }
  uint32_t read32(uint32_t addr) {
    uint32_t v = 0;
    uc_mem_read(uc, addr, &v, 4);
    return v;
  }
  void write32(uint32_t addr, uint32_t v) { uc_mem_write(uc, addr, &v, 4); }

  void stop(const std::string& why) {
    if (!stopRequested) stopReason = why;
    stopRequested = true;
    uc_emu_stop(uc);
  }
  void failWith(const std::string& why) {
    if (fault.empty()) fault = why;
    stop(why);
  }

  // ---- Events -----------------------------------------------------------------------------
  uint64_t nextEventTime() const {
    uint64_t t = nextAdc;
    if (nextRx < rxTimes.size()) t = std::min(t, rxTimes[nextRx]);
    return t;
  }

  void processEvents() {
    while (timerRunning && now >= nextAdc) {
      const uint32_t adc = EMU_ADC0_BASE;
      const bool routed = (r(EMU_TIMG14_BASE, EMU_TIM_EVMASK) & 1u) &&
                          r(EMU_TIMG14_BASE, EMU_TIM_PUBCHAN) != 0 &&
                          r(adc, EMU_ADC_SUBCHAN) == r(EMU_TIMG14_BASE, EMU_TIM_PUBCHAN);
      if (routed && r(adc, EMU_ADC_ENC)) {
        if (nextPair * 2 + 1 >= pairs.size()) {
          nextAdc = UINT64_MAX;  // source exhausted: no further trigger
          break;
        }
        r(adc, EMU_ADC_MEMRES0) = pairs[2 * nextPair] & 0xFFFu;
        r(adc, EMU_ADC_MEMRES1) = pairs[2 * nextPair + 1] & 0xFFFu;
        ++nextPair;
        if (r(adc, EMU_ADC_IMASK) & EMU_ADC_IMASK_MEM1) {
          if (adcPending) ++adcOverruns;
          adcPending = true;
          nvicPending |= 1u << kAdcLine;
        }
      }
      nextAdc += period;
    }
    while (nextRx < rxTimes.size() && now >= rxTimes[nextRx]) {
      ++nextRx;
      const uint32_t u = EMU_UART0_BASE;
      const uint32_t ctl = r(u, EMU_UART_CTL);
      if ((ctl & EMU_UART_CTL_EN) && (ctl & EMU_UART_CTL_RXE)) {
        rxByte = 0x22;
        if (r(u, EMU_UART_IMASK) & EMU_UART_IMASK_RX) {
          uartRxPending = true;
          nvicPending |= 1u << kUartLine;
        }
      }
    }
  }

  // The highest-priority pending and enabled line that may pre-empt now, or -1.
  int takeable() {
    const uint32_t cand = nvicPending & nvicEnabled;
    if (!cand) return -1;
    if (reg(UC_ARM_REG_PRIMASK) & 1u) return -1;
    int best = -1;
    for (int l = 0; l < 32; ++l)
      if ((cand >> l & 1u) && (best < 0 || prio[l] < prio[best])) best = l;
    if (best < 0 || static_cast<int>(prio[best]) >= execPriority()) return -1;
    return best;
  }

  void account(int cycles) {
    now += static_cast<uint64_t>(cycles);
    ctxCycles[ctx()] += static_cast<uint64_t>(cycles);
  }

  // Exception entry with `returnAddr` as the stacked PC.
  void enter(int line, uint32_t returnAddr) {
    nvicPending &= ~(1u << line);
    uint32_t sp = reg(UC_ARM_REG_SP);
    uint32_t xpsr = reg(UC_ARM_REG_XPSR) | (1u << 24);
    if (sp & 4u) {  // the frame is 8-byte aligned; bit 9 of the stacked xPSR records it
      sp -= 4;
      xpsr |= 1u << 9;
    } else {
      xpsr &= ~(1u << 9);
    }
    sp -= 32;
    if (sp < kRamBase) return failWith("stack overflow at exception entry");
    const uint32_t frame[8] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2),
                               reg(UC_ARM_REG_R3), reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR),
                               returnAddr,         xpsr};
    uc_mem_write(uc, sp, frame, sizeof frame);
    setReg(UC_ARM_REG_SP, sp);
    setReg(UC_ARM_REG_LR, active.empty() ? 0xFFFFFFF9u : 0xFFFFFFF1u);
    const Context c = line == kAdcLine ? kAdc : line == kUartLine ? kUart : kOther;
    active.push_back({line, c, 0, sp});
    account(kExceptionEntryCycles);
    active.back().startCycles = ctxCycles[c] - kExceptionEntryCycles;
    noteSp(sp);
    uint32_t vector = 0;
    std::memcpy(&vector, img.flash.data() + 4 * (16 + line), 4);
    setReg(UC_ARM_REG_PC, vector | 1u);
    prevCond = false;
  }

  // Exception return through EXC_RETURN value `excReturn`, SP pointing at the frame.
  void leave(uint32_t excReturn) {
    if (active.empty()) return failWith("exception return in thread mode");
    if ((excReturn & 0xFu) != 9u && (excReturn & 0xFu) != 1u)
      return failWith("unsupported EXC_RETURN value");
    uint32_t sp = reg(UC_ARM_REG_SP);
    uint32_t frame[8];
    uc_mem_read(uc, sp, frame, sizeof frame);
    static const int ids[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                               UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) setReg(ids[i], frame[i]);
    sp += 32 + ((frame[7] >> 9) & 1u) * 4;
    setReg(UC_ARM_REG_SP, sp);
    setReg(UC_ARM_REG_XPSR_NZCVQ, frame[7] & 0xF8000000u);
    account(kExceptionReturnCycles);
    const Active a = active.back();
    const uint64_t spent = ctxCycles[a.ctx] - a.startCycles;
    if (a.ctx == kAdc) {
      adcIrqCycles.push_back(static_cast<uint32_t>(spent));
      if (opt.digest) foldDigest();
    }
    if (a.ctx == kUart) uartIrqCycles.push_back(static_cast<uint32_t>(spent));
    active.pop_back();
    eventRegister = true;
    setReg(UC_ARM_REG_PC, frame[6] | 1u);
    prevCond = false;
  }

  // What the ADC interrupt owns, after each interrupt: DC states, sample rings and write
  // positions, background record, sample pointers, the accumulating record (the ping slot)
  // and the slot pointers. The foreground's records are folded in after each interval
  // (foldRegions(resultRegions)), so that the digest does not depend on how far the
  // foreground has got when an interrupt ends.
  struct Region {
    uint32_t addr, size;
  };
  std::vector<Region> isrRegions, resultRegions;
  uint32_t pingSlot = 0, pongSlot = 0;
  uint64_t resultDigest = 0xcbf29ce484222325ull;  // emPhaseResult and the cleared record, per interval
  void foldBytes(uint32_t addr, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    uc_mem_read(uc, addr, bytes.data(), size);
    for (uint8_t b : bytes) digest = (digest ^ b) * 0x100000001b3ull;
  }
  void foldRegions(const std::vector<Region>& regions) {
    for (const auto& r : regions) foldBytes(r.addr, r.size);
  }
  uint32_t lastPong = 0;
  void foldDigest() {
    foldRegions(isrRegions);
    foldBytes(read32(pingSlot), 64);
    // At a hand-over the finished record moves to the pong slot: fold it once, complete.
    if (read32(pongSlot) != lastPong) {
      lastPong = read32(pongSlot);
      foldBytes(lastPong, 64);
    }
    if (opt.digestTrace) std::fprintf(stderr, "irq %zu digest %016" PRIx64 "\n", adcIrqCycles.size(), digest);
    if (opt.dumpIrq && adcIrqCycles.size() + 1 >= opt.dumpIrq && adcIrqCycles.size() <= opt.dumpIrq + 1) {
      std::vector<Region> all = isrRegions;
      all.push_back({read32(pingSlot), 64});
      all.push_back({read32(pongSlot), 64});
      for (const auto& r : all) {
        std::fprintf(stderr, "irq %zu %08x:", adcIrqCycles.size(), r.addr);
        for (uint32_t a = r.addr; a < r.addr + r.size; a += 4) std::fprintf(stderr, " %08x", read32(a));
        std::fprintf(stderr, "\n");
      }
    }
  }

  void noteSp(uint32_t sp) {
    const uint32_t top = kRamBase + kRamSize;
    maxNestedDepth = std::max(maxNestedDepth, top - sp);
    if (active.empty()) {
      minSpThread = std::min(minSpThread, sp);
      maxDepth[kThread] = std::max(maxDepth[kThread], top - sp);
    } else {
      const auto& a = active.back();
      maxDepth[a.ctx] = std::max(maxDepth[a.ctx], a.spAfterFrame - sp);
    }
  }

  // ---- Per instruction ----------------------------------------------------------------------
  void onCode(uint32_t addr) {
    if (stopRequested) return;
    if (addr >= kFlashSize) return failWith("execution outside the flash");
    const size_t hw = addr / 2;
    if (prevCond && addr != prevFallthrough) {
      // Taken conditional branch: one more cycle, charged like the branch itself.
      account(1);
      if (prevBusy) ++busyWait;
      if (opt.profile && funcOf[prevFallthrough / 2 - 1] >= 0) ++funcCycles[ctx()][funcOf[prevFallthrough / 2 - 1]];
      if (!addrCycles.empty()) ++addrCycles[prevFallthrough / 2 - 1];
    }
    prevCond = false;
    if (prevWritesSp) {
      noteSp(reg(UC_ARM_REG_SP));
      prevWritesSp = false;
    }
    if (addr == defaultHandler) return failWith("Default_Handler entered");

    if (now >= nextEventTime()) processEvents();
    if (nvicPending & nvicEnabled) {
      const int line = takeable();
      if (line >= 0) return enter(line, addr);
    }
    if (opt.maxCycles && now >= opt.maxCycles) return stop("cycle limit");

    const thumb::Decoded& d = decoded[hw];
    const Context c = ctx();

    // EM_processForegroundData: per-call cycles of the foreground, interrupts excluded.
    if (addr == foregroundFn && c == kThread && !inForeground) {
      inForeground = true;
      fgReturn = reg(UC_ARM_REG_LR) & ~1u;
      fgSp = reg(UC_ARM_REG_SP);
      fgStartThread = ctxCycles[kThread];
      fgStartBusy = busyWait;
      fgStartTx = tx.size();
      if (opt.digestTrace) std::fprintf(stderr, "foreground start at irq %zu\n", adcIrqCycles.size());
    } else if (inForeground && c == kThread && addr == fgReturn && reg(UC_ARM_REG_SP) == fgSp) {
      inForeground = false;
      intervals.push_back({ctxCycles[kThread] - fgStartThread, busyWait - fgStartBusy,
                           tx.size() != fgStartTx});
      if (opt.digestTrace) std::fprintf(stderr, "foreground end at irq %zu\n", adcIrqCycles.size());
      if (opt.digest) {
        const uint64_t isr = digest;
        digest = resultDigest;
        foldRegions(resultRegions);
        foldBytes(read32(pongSlot), 64);
        resultDigest = digest;
        digest = isr;
      }
    }

    switch (d.kind) {
      case thumb::Kind::Wfe:
        if (c != kThread) return failWith("WFE in a handler");
        account(d.cost);
        if (eventRegister) {
          eventRegister = false;
        } else {
          // Sleep until an interrupt can be taken; it returns to the next instruction.
          for (;;) {
            const uint64_t t = nextEventTime();
            if (t == UINT64_MAX) return stop("samples exhausted");
            if (t > now) {
              idle += t - now;
              now = t;
            }
            processEvents();
            const int line = takeable();
            if (line >= 0) return enter(line, addr + 2);
          }
        }
        setReg(UC_ARM_REG_PC, (addr + 2) | 1u);  // Unicorn does not execute WFE itself
        return;
      case thumb::Kind::Wfi:
      case thumb::Kind::Svc:
        return failWith("unexpected WFI/SVC/BKPT/UDF");
      case thumb::Kind::Bx:
      case thumb::Kind::MovPc: {
        const uint32_t target = d.reg == 15 ? addr + 4 : reg(regId(d.reg));
        account(d.cost);
        if (target >= 0xFFFFFFF0u) return leave(target);
        break;
      }
      case thumb::Kind::PopPc: {
        const uint32_t sp = reg(UC_ARM_REG_SP);
        const int n = thumb::popcount8(d.reg);
        const uint32_t target = read32(sp + 4u * static_cast<uint32_t>(n));
        account(d.cost);
        if (target >= 0xFFFFFFF0u) {
          // Perform the POP of the low registers, then the exception return.
          uint32_t p = sp;
          for (int i = 0; i < 8; ++i)
            if (d.reg >> i & 1u) {
              setReg(regId(static_cast<unsigned>(i)), read32(p));
              p += 4;
            }
          setReg(UC_ARM_REG_SP, p + 4);
          return leave(target);
        }
        break;
      }
      case thumb::Kind::CondBranch:
        account(d.cost);
        prevCond = true;
        prevFallthrough = addr + 2;
        break;
      default:
        account(d.cost);
        break;
    }
    if (d.writesSp) prevWritesSp = true;
    prevBusy = c == kThread && addr >= transmitFn && addr < transmitEnd &&
               static_cast<double>(now) < txFreeAt;
    if (prevBusy) busyWait += d.cost;
    if (opt.profile && funcOf[hw] >= 0) funcCycles[c][funcOf[hw]] += d.cost;
    if (!addrCycles.empty()) addrCycles[hw] += d.cost;
  }

  // ---- Board registers ----------------------------------------------------------------------
  uint64_t boardRead(uint32_t off, unsigned size) {
    if (size != 4 || (off & 3u)) {
      ++badAccesses;
      return 0;
    }
    const uint32_t addr = EMU_REGION_BASE + off;
    if (addr == EMU_ADC0_BASE + EMU_ADC_IIDX) {
      const uint32_t v = adcPending ? EMU_ADC_IIDX_MEM1 : 0u;
      adcPending = false;
      return v;
    }
    if (addr == EMU_UART0_BASE + EMU_UART_IIDX) {
      const uint32_t v = uartRxPending ? EMU_UART_IIDX_RX : 0u;
      uartRxPending = false;
      return v;
    }
    if (addr == EMU_UART0_BASE + EMU_UART_RXDATA) return rxByte;
    if (addr == EMU_UART0_BASE + EMU_UART_STAT)
      return static_cast<double>(now) < txFreeAt ? EMU_UART_STAT_TXBUSY : 0u;
    if (addr == EMU_SYSCTL_BASE + EMU_SYSCTL_ADCTRIM)
      return static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(opt.trim)));
    return regs[off / 4];
  }

  void boardWrite(uint32_t off, unsigned size, uint32_t value) {
    if (size != 4 || (off & 3u)) {
      ++badAccesses;
      return;
    }
    const uint32_t addr = EMU_REGION_BASE + off;
    const uint32_t base = addr & ~(EMU_BLOCK_SIZE - 1u);
    if (addr - base == EMU_RESET && base != EMU_IOMUX_BASE && base != EMU_IOMUX_BASE + 0x100u) {
      if (value & 1u)
        std::fill(regs.begin() + (base - EMU_REGION_BASE) / 4,
                  regs.begin() + (base - EMU_REGION_BASE + EMU_BLOCK_SIZE) / 4, 0u);
      return;
    }
    if (addr == EMU_UART0_BASE + EMU_UART_TXDATA) {
      const uint32_t ctl = r(EMU_UART0_BASE, EMU_UART_CTL);
      if (!(ctl & EMU_UART_CTL_EN) || !(ctl & EMU_UART_CTL_TXE))
        return failWith("byte written to a disabled transmitter");
      if (static_cast<double>(now) < txFreeAt) return failWith("transmit register overwritten");
      const uint32_t ibrd = r(EMU_UART0_BASE, EMU_UART_IBRD);
      const uint32_t fbrd = r(EMU_UART0_BASE, EMU_UART_FBRD);
      const uint32_t ovs = r(EMU_UART0_BASE, EMU_UART_OVS) == 0 ? 16u : 8u;
      byteCycles = 10.0 * ovs * (ibrd + fbrd / 64.0);
      txFreeAt = static_cast<double>(now) + byteCycles;
      tx.push_back(static_cast<uint8_t>(value));
      return;
    }
    regs[off / 4] = value;
    if (addr == EMU_TIMG14_BASE + EMU_TIM_CTL && (value & EMU_TIM_CTL_EN) && !timerRunning) {
      if (!(value & EMU_TIM_CTL_CLKEN)) return failWith("timer started without its clock");
      timerRunning = true;
      timerStart = now;
      startupCycles = now;
      period = uint64_t{r(EMU_TIMG14_BASE, EMU_TIM_LOAD)} + 1u;
      nextAdc = timerStart + period;
      scheduleRx();
      recordSetup();
    }
  }

  // The board as the firmware left it when it started the sample timer.
  std::vector<std::pair<std::string, uint32_t>> setup;
  void recordSetup() {
    const uint32_t u = EMU_UART0_BASE, a = EMU_ADC0_BASE, t = EMU_TIMG14_BASE;
    const double divisor = 16.0 * (r(u, EMU_UART_IBRD) + r(u, EMU_UART_FBRD) / 64.0);
    setup = {
        {"nvic_enabled", nvicEnabled},
        {"nvic_pending", nvicPending},
        {"adc_priority_byte", prio[kAdcLine]},
        {"uart_priority_byte", prio[kUartLine]},
        {"timer_load", r(t, EMU_TIM_LOAD)},
        {"timer_mode", r(t, EMU_TIM_MODE)},
        {"timer_pubchan", r(t, EMU_TIM_PUBCHAN)},
        {"adc_subchan", r(a, EMU_ADC_SUBCHAN)},
        {"adc_seq", r(a, EMU_ADC_SEQ)},
        {"adc_memctl0", r(a, EMU_ADC_MEMCTL0)},
        {"adc_memctl1", r(a, EMU_ADC_MEMCTL0 + 4)},
        {"adc_scomp0", r(a, EMU_ADC_SCOMP0)},
        {"adc_scomp1", r(a, EMU_ADC_SCOMP1)},
        {"adc_imask", r(a, EMU_ADC_IMASK)},
        {"adc_enc", r(a, EMU_ADC_ENC)},
        {"uart_ctl", r(u, EMU_UART_CTL)},
        {"uart_imask", r(u, EMU_UART_IMASK)},
        {"uart_bit_rate", divisor > 0 ? static_cast<uint32_t>(kCpuHz / divisor) : 0u},
        {"gpioa_doe", r(EMU_GPIOA_BASE, EMU_GPIO_DOE)},
        {"gpioa_dout", r(EMU_GPIOA_BASE, EMU_GPIO_DOUT)},
        {"vref_ctl", r(EMU_VREF_BASE, EMU_VREF_CTL)},
    };
  }

  void scheduleRx() {
    if (opt.startAt >= 0)
      rxTimes.push_back(timerStart + static_cast<uint64_t>(opt.startAt * kCpuHz) + 1000u);
    if (opt.uartEveryMs > 0) {
      const uint64_t step = static_cast<uint64_t>(opt.uartEveryMs * kCpuHz / 1000.0);
      const uint64_t end = timerStart + period * (pairs.size() / 2 + 1);
      for (uint64_t t = timerStart + step; t < end; t += step) rxTimes.push_back(t);
    }
    std::sort(rxTimes.begin(), rxTimes.end());
  }

  // ---- System control space (NVIC) --------------------------------------------------------
  uint64_t scsRead(uint32_t off, unsigned size) {
    if (size != 4) return ++badAccesses, 0;
    if (off == 0x100 || off == 0x180) return nvicEnabled;
    if (off == 0x200 || off == 0x280) return nvicPending;
    if (off >= 0x400 && off < 0x420) {
      const uint32_t l = off - 0x400;
      return prio[l] | prio[l + 1] << 8 | prio[l + 2] << 16 | static_cast<uint32_t>(prio[l + 3]) << 24;
    }
    if (off == 0xD1C) return shpr2;
    if (off == 0xD20) return shpr3;
    ++badAccesses;
    return 0;
  }
  void scsWrite(uint32_t off, unsigned size, uint32_t v) {
    if (size != 4) return void(++badAccesses);
    if (off == 0x100) nvicEnabled |= v;
    else if (off == 0x180) nvicEnabled &= ~v;
    else if (off == 0x200) nvicPending |= v;
    else if (off == 0x280) nvicPending &= ~v;
    else if (off >= 0x400 && off < 0x420) {
      // Two implemented priority bits: the low six of each byte read as zero.
      for (int i = 0; i < 4; ++i) prio[off - 0x400 + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xC0u);
    } else if (off == 0xD1C) shpr2 = v & 0xC0000000u;
    else if (off == 0xD20) shpr3 = v & 0xC0C00000u;
    else ++badAccesses;
  }
};

Machine* g = nullptr;

void hookCode(uc_engine*, uint64_t addr, uint32_t, void*) { g->onCode(static_cast<uint32_t>(addr)); }
uint64_t boardRead(uc_engine*, uint64_t off, unsigned size, void*) {
  return g->boardRead(static_cast<uint32_t>(off), size);
}
void boardWrite(uc_engine*, uint64_t off, unsigned size, uint64_t v, void*) {
  g->boardWrite(static_cast<uint32_t>(off), size, static_cast<uint32_t>(v));
}
uint64_t scsRead(uc_engine*, uint64_t off, unsigned size, void*) {
  return g->scsRead(static_cast<uint32_t>(off), size);
}
void scsWrite(uc_engine*, uint64_t off, unsigned size, uint64_t v, void*) {
  g->scsWrite(static_cast<uint32_t>(off), size, static_cast<uint32_t>(v));
}
void hookBadRam(uc_engine*, uc_mem_type, uint64_t addr, int, int64_t, void*) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "access beyond the 1 KB RAM at 0x%08" PRIx64, addr);
  g->failWith(buf);
}
void hookFlashWrite(uc_engine*, uc_mem_type, uint64_t addr, int, int64_t, void*) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "write to flash at 0x%08" PRIx64, addr);
  g->failWith(buf);
}

template <typename T>
T percentile(std::vector<T> v, double q) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  Machine m;
  g = &m;
  m.opt = parse(argc, argv);
  m.pairs = m.opt.samples.empty() ? synthesize(m.opt) : readSamples(m.opt.samples);
  if (!m.opt.writeSamples.empty()) {
    std::ofstream f(m.opt.writeSamples, std::ios::binary);
    for (uint16_t v : m.pairs) {
      const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
      f.write(b, 2);
    }
    return f ? 0 : 2;
  }
  m.img = loadElf(m.opt.elf);

  // Decode table and function map of the flash.
  m.decoded.resize(kFlashSize / 2);
  m.funcOf.assign(kFlashSize / 2, -1);
  for (uint32_t a = 0; a + 2 <= kFlashSize; a += 2) {
    uint16_t h1, h2 = 0;
    std::memcpy(&h1, m.img.flash.data() + a, 2);
    if (a + 4 <= kFlashSize) std::memcpy(&h2, m.img.flash.data() + a + 2, 2);
    m.decoded[a / 2] = thumb::decode(h1, h2);
  }
  for (const auto& s : m.img.symbols)
    if (s.func && s.addr < kFlashSize) m.funcs.push_back(&s);
  std::sort(m.funcs.begin(), m.funcs.end(), [](auto* a, auto* b) { return a->addr < b->addr; });
  for (size_t i = 0; i < m.funcs.size(); ++i) {
    const uint32_t end = std::max(m.funcs[i]->addr + m.funcs[i]->size, m.funcs[i]->addr + 2);
    for (uint32_t a = m.funcs[i]->addr; a < end && a < kFlashSize; a += 2) m.funcOf[a / 2] = static_cast<int>(i);
  }
  for (auto& v : m.funcCycles) v.assign(m.funcs.size(), 0);
  for (const auto& s : m.img.symbols)
    if (s.func && s.name == "_Z28DL_UART_transmitDataBlockingP9UART_Regsh") {
      m.transmitFn = s.addr;
      m.transmitEnd = s.addr + s.size;
    }
  m.foregroundFn = m.img.need("_Z24EM_processForegroundDatah");
  m.defaultHandler = m.img.need("Default_Handler");
  const uint32_t bssEnd = m.img.need("__bss_end");
  m.staticBegin = m.img.need("__data_start");
  m.staticEnd = bssEnd;
  if (!m.opt.profileFunction.empty()) m.addrCycles.assign(kFlashSize / 2, 0);
  if (m.opt.digest) {
    auto region = [&](const char* name) -> Machine::Region {
      for (const auto& s : m.img.symbols)
        if (s.name == name && !s.func) return {s.addr, s.size};
      die("symbol %s not in the image", name);
    };
    for (const char* n : {"I_dc_estimate", "V_dc_estimate", "phAISamples", "phAVSamples",
                          "phAWriteIIdx", "phAWriteVIdx", "emPhaseBackground",
                          "emPhaseConfiguration", "emMetrologyPingArray", "emMetrologyPongArray"})
      m.isrRegions.push_back(region(n));
    m.resultRegions.push_back(region("emPhaseResult"));
    m.pingSlot = region("emMetrologyPingArray").addr;
    m.pongSlot = region("emMetrologyPongArray").addr;
  }

  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &m.uc) != UC_ERR_OK)
    die("Unicorn cannot open an M-class Thumb core");
  // The ARMv6-M core model: an instruction outside ARMv6-M faults instead of running.
  if (uc_ctl_set_cpu_model(m.uc, UC_CPU_ARM_CORTEX_M0) != UC_ERR_OK) die("no Cortex-M0 model in Unicorn");
  uc_mem_map(m.uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
  uc_mem_map(m.uc, kRamBase, kRamMapSize, UC_PROT_READ | UC_PROT_WRITE);
  uc_mmio_map(m.uc, EMU_REGION_BASE, EMU_REGION_SIZE, boardRead, nullptr, boardWrite, nullptr);
  uc_mmio_map(m.uc, kScsBase, kScsSize, scsRead, nullptr, scsWrite, nullptr);
  uc_mem_write(m.uc, kFlashBase, m.img.flash.data(), kFlashSize);
  // Paint the whole RAM; the reset handler overwrites .data and .bss, the stack the rest.
  std::vector<uint32_t> paint(kRamSize / 4, kPaint);
  uc_mem_write(m.uc, kRamBase, paint.data(), kRamSize);

  uc_hook h;
  uc_hook_add(m.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hookCode), nullptr, kFlashBase,
              0xFFFFFFFFu);
  uc_hook_add(m.uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hookBadRam),
              nullptr, kRamBase + kRamSize, kRamBase + kRamMapSize - 1);
  uc_hook_add(m.uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hookFlashWrite), nullptr,
              kFlashBase, kFlashBase + kFlashSize - 1);

  // Reset: SP and PC from the vector table.
  uint32_t sp0, pc0;
  std::memcpy(&sp0, m.img.flash.data(), 4);
  std::memcpy(&pc0, m.img.flash.data() + 4, 4);
  if (sp0 != kRamBase + kRamSize) die("initial stack pointer is not the top of the 1 KB RAM");
  if (!(pc0 & 1u)) die("reset vector without the Thumb bit");
  m.setReg(UC_ARM_REG_SP, sp0);
  uint64_t pc = pc0;
  while (!m.stopRequested) {
    const uc_err e = uc_emu_start(m.uc, pc | 1u, 0xFFFFFFFFu, 0, 0);
    if (e != UC_ERR_OK) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "emulation error '%s' at pc 0x%08x", uc_strerror(e),
                    m.reg(UC_ARM_REG_PC));
      m.failWith(buf);
      break;
    }
    if (!m.stopRequested) pc = m.reg(UC_ARM_REG_PC);
  }

  // Stack painting: lowest word above .bss that is no longer the paint value.
  std::vector<uint32_t> ram(kRamSize / 4);
  uc_mem_read(m.uc, kRamBase, ram.data(), kRamSize);
  uint32_t painted = 0;
  for (uint32_t a = (bssEnd + 3u) & ~3u; a < kRamBase + kRamSize; a += 4)
    if (ram[(a - kRamBase) / 4] != kPaint) {
      painted = kRamBase + kRamSize - a;
      break;
    }

  if (!m.opt.txOut.empty()) {
    std::ofstream f(m.opt.txOut, std::ios::binary);
    f.write(reinterpret_cast<const char*>(m.tx.data()), static_cast<std::streamsize>(m.tx.size()));
  }

  const uint64_t elapsed = m.now - m.timerStart;
  const uint64_t busy = m.busyWait;
  const uint64_t threadRun = m.ctxCycles[kThread] - m.startupCycles;
  const double load = elapsed ? 100.0 * static_cast<double>(threadRun - busy + m.ctxCycles[kUart] +
                                                            m.ctxCycles[kAdc]) /
                                    static_cast<double>(elapsed)
                              : 0.0;
  const double loadWithBusy = elapsed ? 100.0 * static_cast<double>(threadRun + m.ctxCycles[kUart] +
                                                                    m.ctxCycles[kAdc]) /
                                            static_cast<double>(elapsed)
                                      : 0.0;
  std::vector<uint64_t> noFrame, withFrame, withFrameNet;
  for (const auto& iv : m.intervals) {
    if (iv.frame) {
      withFrame.push_back(iv.cycles);
      withFrameNet.push_back(iv.cycles - iv.busy);
    } else {
      noFrame.push_back(iv.cycles);
    }
  }
  auto mm = [](const std::vector<uint64_t>& v, const char* key) {
    if (v.empty()) return std::printf("%s_min=0\n%s_median=0\n%s_max=0\n", key, key, key), void();
    std::printf("%s_min=%" PRIu64 "\n%s_median=%" PRIu64 "\n%s_max=%" PRIu64 "\n", key,
                *std::min_element(v.begin(), v.end()), key, percentile(v, 0.5), key,
                *std::max_element(v.begin(), v.end()));
  };
  std::printf("stop=%s\n", m.stopReason.c_str());
  for (const auto& [k, v] : m.setup) std::printf("setup_%s=0x%08x\n", k.c_str(), v);
  std::printf("fault=%s\n", m.fault.c_str());
  std::printf("bad_accesses=%" PRIu64 "\n", m.badAccesses);
  std::printf("simulated_seconds=%.3f\n", static_cast<double>(m.now) / kCpuHz);
  std::printf("startup_cycles=%" PRIu64 "\n", m.startupCycles);
  std::printf("sample_period_cycles=%" PRIu64 "\n", m.period);
  std::printf("uart_byte_cycles=%.2f\n", m.byteCycles);
  std::printf("pairs_converted=%zu\n", m.nextPair);
  std::printf("adc_irqs=%zu\n", m.adcIrqCycles.size());
  std::printf("adc_overruns=%" PRIu64 "\n", m.adcOverruns);
  std::vector<uint64_t> adc(m.adcIrqCycles.begin(), m.adcIrqCycles.end());
  mm(adc, "adc_irq_cycles");
  std::vector<uint64_t> uart(m.uartIrqCycles.begin(), m.uartIrqCycles.end());
  std::printf("uart_irqs=%zu\n", uart.size());
  mm(uart, "uart_irq_cycles");
  std::printf("intervals=%zu\nintervals_with_frame=%zu\n", m.intervals.size(), withFrame.size());
  mm(noFrame, "foreground_cycles_no_frame");
  mm(withFrame, "foreground_cycles_with_frame");
  mm(withFrameNet, "foreground_cycles_with_frame_excl_busywait");
  std::printf("busywait_cycles=%" PRIu64 "\n", busy);
  std::printf("cpu_load_percent=%.3f\n", load);
  std::printf("cpu_load_incl_busywait_percent=%.3f\n", loadWithBusy);
  std::printf("idle_cycles=%" PRIu64 "\n", m.idle);
  std::printf("tx_bytes=%zu\n", m.tx.size());
  std::printf("stack_depth_thread=%u\n", m.maxDepth[kThread]);
  std::printf("stack_depth_uart=%u\n", m.maxDepth[kUart]);
  std::printf("stack_depth_adc=%u\n", m.maxDepth[kAdc]);
  std::printf("stack_depth_seen=%u\n", m.maxNestedDepth);
  std::printf("stack_painted=%u\n", painted);
  std::printf("stack_nested_bound=%u\n",
              m.maxDepth[kThread] + 36 + m.maxDepth[kUart] + 36 + m.maxDepth[kAdc]);
  if (m.opt.profile) {
    const char* names[4] = {"thread", "uart", "adc", "other"};
    for (int c = 0; c < 4; ++c) {
      std::vector<std::pair<uint64_t, size_t>> rows;
      for (size_t i = 0; i < m.funcs.size(); ++i)
        if (m.funcCycles[c][i]) rows.push_back({m.funcCycles[c][i], i});
      std::sort(rows.rbegin(), rows.rend());
      // Per ADC interrupt for the ADC context, per simulated second for the others.
      const double per = c == kAdc ? static_cast<double>(std::max<size_t>(1, m.adcIrqCycles.size()))
                                   : std::max(1e-9, static_cast<double>(m.now) / kCpuHz);
      for (size_t k = 0; k < rows.size() && k < 15; ++k)
        std::printf("profile_%s %-60s %12" PRIu64 " cycles %10.1f %s\n", names[c],
                    m.funcs[rows[k].second]->name.c_str(), rows[k].first,
                    static_cast<double>(rows[k].first) / per,
                    c == kAdc ? "per interrupt (entry and return not included)" : "per second");
    }
  }
  if (m.opt.digest) {
    std::printf("isr_digest=%016" PRIx64 "\n", m.digest);
    std::printf("result_digest=%016" PRIx64 "\n", m.resultDigest);
  }
  if (!m.opt.profileFunction.empty()) {
    const uint32_t a0 = m.img.need(m.opt.profileFunction);
    uint32_t size = 0;
    for (const auto& s : m.img.symbols)
      if (s.name == m.opt.profileFunction) size = s.size;
    for (uint32_t a = a0; a < a0 + size; a += 2)
      if (m.addrCycles[a / 2]) std::printf("pc 0x%04x %10" PRIu64 "\n", a, m.addrCycles[a / 2]);
  }
  uc_close(m.uc);
  return m.fault.empty() ? 0 : 1;
}
