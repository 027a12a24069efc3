// Start-up of acfront on the Cortex-M0+: vector table, reset handler, fault handlers and the
// default handler.
//
// The table has the 16 architectural entries and 32 device interrupt lines. Interrupt 4 is
// the ADC (ADC0_IRQHandler, engine) and interrupt 15 the UART (UART0_IRQHandler, board); the
// NMI and the HardFault record the stacked registers and reset (BOARD_faultReset); every other
// entry, reserved ones included, leads to Default_Handler, which waits for the watchdog, so
// that a stray exception stops visibly rather than jumping through a null vector.
#include <cstdint>

#include "cmsis_core.h"

// Linker script symbols (acfront.ld): addresses only, no storage of their own.
extern "C" {
extern uint32_t __stack_limit[];   // the lowest word of the stack: the sentinel
extern uint32_t __stack_top[];     // one past the stack's highest word
extern uint32_t __data_load[];     // initial values of .data in flash
extern uint32_t __data_start[];    // .data in RAM, word aligned
extern uint32_t __data_end[];
extern uint32_t __bss_start[];     // .bss in RAM, word aligned
extern uint32_t __bss_end[];

int main(void);
[[noreturn]] void Reset_Handler(void);
[[noreturn]] void Default_Handler(void);
[[noreturn]] void HardFault_Handler(void);
[[noreturn]] void NMI_Handler(void);
}

namespace {

using Handler = void (*)(void);

constexpr unsigned kCoreEntries = 15;     // reset to SysTick, after the stack pointer
constexpr unsigned kDeviceEntries = 32;   // interrupt lines 0 to 31

struct VectorTable {
  void* initialStackPointer;
  Handler core[kCoreEntries];
  Handler device[kDeviceEntries];
};

constexpr VectorTable makeVectorTable() {
  VectorTable t{__stack_top, {}, {}};
  for (Handler& h : t.core) h = Default_Handler;
  for (Handler& h : t.device) h = Default_Handler;
  t.core[0] = Reset_Handler;
  t.core[1] = NMI_Handler;
  t.core[2] = HardFault_Handler;
  t.device[ADC0_INT_IRQn] = ADC0_IRQHandler;
  t.device[UART0_INT_IRQn] = UART0_IRQHandler;
  return t;
}

}  // namespace

// Placed at 0x00000000 by the linker script (section .vectors, kept).
extern "C" [[gnu::section(".vectors"), gnu::used]] constinit const VectorTable ac_vectors =
    makeVectorTable();

static_assert(sizeof(VectorTable) == 48 * 4);

extern "C" void Reset_Handler(void) {
  // From here on a hang anywhere, start-up included, ends in a reset.
  SYSCFG_DL_WWDT_init();
  // Below the stack lies the start of the RAM: an overflow faults. The sentinel is checked
  // once per interval (BOARD_afterInterval), and the worst case the call graph allows stays
  // above it.
  __stack_limit[0] = AC_STACK_SENTINEL;
  // Word copies: the linker script aligns the three boundaries to 4 bytes. The loops are
  // kept as loops (no library call) because the C library is not yet usable here.
  const uint32_t* src = __data_load;
  for (uint32_t* dst = __data_start; dst < __data_end;) *dst++ = *src++;
  for (uint32_t* dst = __bss_start; dst < __bss_end;) *dst++ = 0u;
  main();
  // Left to the watchdog: only the foreground's intervals feed it.
  for (;;) {
    __WFE();
  }
}

// The core stacked r0-r3, r12, lr, pc and xPSR on the main stack (the only one the firmware
// uses) on entry; the board records them and resets. No frame of their own: the exception
// frame is all these handlers put on the stack before the call.
extern "C" [[gnu::naked]] void HardFault_Handler(void) {
  __asm__ volatile(
      "mrs r0, msp\n"
      "movs r1, #1\n"
      "bl BOARD_faultReset\n");
}

extern "C" [[gnu::naked]] void NMI_Handler(void) {
  __asm__ volatile(
      "mrs r0, msp\n"
      "movs r1, #2\n"
      "bl BOARD_faultReset\n");
}

extern "C" void Default_Handler(void) {
  // Left to the watchdog.
  for (;;) {
    __WFE();
  }
}
