// Start-up of acfront on the Cortex-M0+: vector table, reset handler and default handler.
//
// The table has the 16 architectural entries and 32 device interrupt lines. Interrupt 4 is
// the ADC (ADC0_IRQHandler, engine) and interrupt 15 the UART (UART0_IRQHandler, board);
// every other entry, reserved ones included, leads to Default_Handler, so that a stray
// exception stops visibly rather than jumping through a null vector.
#include <cstdint>

#include "cmsis_core.h"

// Linker script symbols (acfront.ld): addresses only, no storage of their own.
extern "C" {
extern uint32_t __stack_top[];     // one past the last RAM word (0x20000400)
extern uint32_t __data_load[];     // initial values of .data in flash
extern uint32_t __data_start[];    // .data in RAM, word aligned
extern uint32_t __data_end[];
extern uint32_t __bss_start[];     // .bss in RAM, word aligned
extern uint32_t __bss_end[];

int main(void);
[[noreturn]] void Reset_Handler(void);
[[noreturn]] void Default_Handler(void);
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
  // Word copies: the linker script aligns the three boundaries to 4 bytes. The loops are
  // kept as loops (no library call) because the C library is not yet usable here.
  const uint32_t* src = __data_load;
  for (uint32_t* dst = __data_start; dst < __data_end;) *dst++ = *src++;
  for (uint32_t* dst = __bss_start; dst < __bss_end;) *dst++ = 0u;
  main();
  for (;;) {
  }
}

extern "C" void Default_Handler(void) {
  for (;;) {
  }
}
