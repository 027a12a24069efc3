// Interrupt controller operations of the ARMv6-M architecture (Cortex-M0+).
//
// System control space registers used (all word access; ARMv6-M has no byte access to the
// priority registers):
//   0xE000E100 ISER  write 1: enable line n (bit n)
//   0xE000E180 ICER  write 1: disable line n
//   0xE000E200 ISPR  write 1: set line n pending
//   0xE000E280 ICPR  write 1: clear the pending state of line n
//   0xE000E400 IPR0..IPR7  priority byte of line n at byte n of the block
//   0xE000ED0C AIRCR write 0x05FA0004: system reset request
//   0xE000ED1C SHPR2 priority of SVCall in bits 31..24
//   0xE000ED20 SHPR3 priority of PendSV in bits 23..16, SysTick in bits 31..24
// Only the top AC_NVIC_PRIO_BITS of each priority byte are implemented.
#include "cmsis_core.h"

namespace {

constexpr uintptr_t kNvicIser = 0xE000E100u;
constexpr uintptr_t kNvicIcpr = 0xE000E280u;
constexpr uintptr_t kNvicIpr = 0xE000E400u;
constexpr uintptr_t kScbShpr1 = 0xE000ED18u;  // not implemented by ARMv6-M; base of the numbering
constexpr uintptr_t kScbAircr = 0xE000ED0Cu;
constexpr uint32_t kAircrSysResetReq = 0x05FA0004u;  // write key 0x05FA, SYSRESETREQ

inline volatile uint32_t& word(uintptr_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}

inline uint32_t lineBit(IRQn_Type irq) { return 1u << (static_cast<uint32_t>(irq) & 31u); }

}  // namespace

extern "C" {

void __NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  // Priority p sits in the implemented top bits of its byte: p x 64 for two bits.
  const uint32_t value = (priority << (8u - AC_NVIC_PRIO_BITS)) & 0xFFu;
  uintptr_t address;
  uint32_t shift;
  if (irq >= 0) {
    address = kNvicIpr + 4u * (static_cast<uint32_t>(irq) >> 2);
    shift = 8u * (static_cast<uint32_t>(irq) & 3u);
  } else {
    // System handlers: exception number e = irq + 16 has byte e mod 4 of the word at
    // 0xE000ED18 + 4 x ((e - 4) / 4): SVCall (11) in SHPR2, PendSV (14), SysTick (15) in SHPR3.
    const uint32_t exception = static_cast<uint32_t>(irq + 16);
    address = kScbShpr1 + 4u * ((exception - 4u) >> 2);
    shift = 8u * (exception & 3u);
  }
  word(address) = (word(address) & ~(0xFFu << shift)) | (value << shift);
}

void __NVIC_ClearPendingIRQ(IRQn_Type irq) {
  if (irq >= 0) word(kNvicIcpr) = lineBit(irq);
}

void __NVIC_EnableIRQ(IRQn_Type irq) {
  if (irq >= 0) word(kNvicIser) = lineBit(irq);
}

extern uint32_t __stack_limit[];  // acfront.ld

bool __stack_intact(void) { return *static_cast<volatile uint32_t*>(__stack_limit) == AC_STACK_SENTINEL; }

void __NVIC_SystemReset(void) {
  __asm__ volatile("dsb" ::: "memory");
  word(kScbAircr) = kAircrSysResetReq;
  __asm__ volatile("dsb" ::: "memory");
  // The reset takes a few cycles to come.
  for (;;) {
    __asm__ volatile("nop");
  }
}

// __disable_irq, __enable_irq and __WFE are inline instructions (cmsis_core.h).

}  // extern "C"
