// Cycle cost of ARMv6-M Thumb instructions on a Cortex-M0+ with zero-wait-state memory.
//
// Documented timings: 1 cycle for data processing (the multiplier is the single-cycle one),
// 2 for loads and stores, 1 + N for LDM/STM/PUSH/POP of N registers, 3 + N for a POP that
// loads the PC, 2 for B, BX, BLX and writes of the PC by ADD/MOV, 1 for a conditional
// branch not taken and 2 taken, 3 for BL, 3 for MSR, MRS, DMB, DSB, ISB, 2 for WFE/WFI.
#pragma once

#include <cstdint>

namespace thumb {

enum class Kind : uint8_t {
  Plain,        // fixed cost, falls through
  CondBranch,   // B<cond>: +1 when taken
  Branch,       // always changes the PC (B, BL, BX, BLX, POP {pc}, ADD/MOV pc)
  Bx,           // BX / BLX Rm: target in a register
  PopPc,        // POP {..., pc}
  MovPc,        // MOV pc, Rm
  Wfe,          // wait for event
  Wfi,
  Cps,          // CPSID / CPSIE
  Msr,          // MSR (may write PRIMASK)
  Svc,          // SVC, BKPT, UDF: not used by the firmware
};

struct Decoded {
  uint8_t cost = 1;     // cycles, not-taken cost for conditional branches
  uint8_t size = 2;     // bytes
  Kind kind = Kind::Plain;
  uint8_t reg = 0;      // Rm of BX/BLX/MOV pc; register mask low byte of POP
  bool writesSp = false;
};

inline int popcount8(uint32_t v) {
  int n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

// `hw1` is the first halfword, `hw2` the next one (used for 32-bit encodings).
inline Decoded decode(uint16_t hw1, uint16_t hw2) {
  Decoded d;
  const uint32_t top5 = hw1 >> 11;
  if (top5 == 0x1D || top5 == 0x1E || top5 == 0x1F) {
    d.size = 4;
    // 32-bit: BL (11110 ... 11x1), MSR/MRS, barriers.
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) {
      d.cost = 3;
      d.kind = Kind::Branch;
    } else if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xD000) == 0x8000) {
      d.cost = 3;
      d.kind = Kind::Msr;
      d.writesSp = true;  // MSR MSP/PSP possible
    } else {
      d.cost = 3;  // MRS, DMB, DSB, ISB
    }
    return d;
  }
  if (hw1 < 0x4000) return d;  // shifts, add/sub, mov/cmp/add/sub immediate
  if ((hw1 & 0xFC00) == 0x4000) return d;  // data processing incl. MULS
  if ((hw1 & 0xFC00) == 0x4400) {
    const uint32_t op = (hw1 >> 8) & 3;
    const uint32_t rd = ((hw1 >> 4) & 8) | (hw1 & 7);
    const uint32_t rm = (hw1 >> 3) & 15;
    if (op == 3) {  // BX / BLX
      d.cost = 2;
      d.kind = Kind::Bx;
      d.reg = static_cast<uint8_t>(rm);
    } else if (op == 2 && rd == 15) {  // MOV pc, Rm
      d.cost = 2;
      d.kind = Kind::MovPc;
      d.reg = static_cast<uint8_t>(rm);
    } else if (op == 0 && rd == 15) {  // ADD pc, Rm
      d.cost = 2;
      d.kind = Kind::Branch;
    } else if (rd == 13 && op != 1) {
      d.writesSp = true;
    }
    return d;
  }
  if ((hw1 & 0xF800) == 0x4800) {  // LDR literal
    d.cost = 2;
    return d;
  }
  if (hw1 >= 0x5000 && hw1 < 0xA000) {  // loads and stores, register/immediate/SP-relative
    d.cost = 2;
    return d;
  }
  if (hw1 < 0xB000) return d;  // ADR, ADD Rd, SP, #imm
  if (hw1 < 0xC000) {          // miscellaneous
    if ((hw1 & 0xFF00) == 0xB000) {  // ADD/SUB SP, #imm
      d.writesSp = true;
      return d;
    }
    if ((hw1 & 0xFE00) == 0xB400) {  // PUSH
      d.cost = static_cast<uint8_t>(1 + popcount8(hw1 & 0xFF) + ((hw1 >> 8) & 1));
      d.writesSp = true;
      return d;
    }
    if ((hw1 & 0xFE00) == 0xBC00) {  // POP
      const int n = popcount8(hw1 & 0xFF);
      d.writesSp = true;
      d.reg = static_cast<uint8_t>(hw1 & 0xFF);
      if (hw1 & 0x100) {
        d.cost = static_cast<uint8_t>(3 + n + 1);
        d.kind = Kind::PopPc;
      } else {
        d.cost = static_cast<uint8_t>(1 + n);
      }
      return d;
    }
    if ((hw1 & 0xFFEF) == 0xB662) {  // CPSIE i / CPSID i
      d.kind = Kind::Cps;
      return d;
    }
    if (hw1 == 0xBF20) {
      d.cost = 2;
      d.kind = Kind::Wfe;
      return d;
    }
    if (hw1 == 0xBF30) {
      d.cost = 2;
      d.kind = Kind::Wfi;
      return d;
    }
    if ((hw1 & 0xFF00) == 0xBE00) {
      d.kind = Kind::Svc;  // BKPT
      return d;
    }
    return d;  // SXT/UXT, REV, NOP and other hints
  }
  if (hw1 < 0xD000) {  // LDM / STM
    d.cost = static_cast<uint8_t>(1 + popcount8(hw1 & 0xFF));
    return d;
  }
  if (hw1 < 0xE000) {
    const uint32_t cond = (hw1 >> 8) & 15;
    if (cond == 15 || cond == 14) {
      d.kind = Kind::Svc;  // SVC, UDF
      return d;
    }
    d.kind = Kind::CondBranch;
    return d;
  }
  // B (unconditional)
  d.cost = 2;
  d.kind = Kind::Branch;
  return d;
}

}  // namespace thumb
