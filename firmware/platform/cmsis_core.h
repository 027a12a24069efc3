// Core operations of the Cortex-M0+ the firmware calls: interrupt controller (NVIC),
// interrupt masking and the wait-for-event instruction, and the interrupt numbers of the
// chip. Defined by the backend: platform/host (simulated board) or platform/cortex-m0plus.
#pragma once

#include <cstdint>

// Exception numbers relative to the first device interrupt: negative for the core's
// exceptions, 0 to 31 for the device interrupt lines.
enum IRQn_Type : int32_t {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  SVCall_IRQn = -5,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  // Line 0 is shared by the group-0 sources.
  SYSCTL_INT_IRQn = 0,
  FLASHCTL_INT_IRQn = 0,
  DEBUGSS_INT_IRQn = 0,
  WWDT0_INT_IRQn = 0,
  GPIOA_INT_IRQn = 1,
  TIMG8_INT_IRQn = 2,
  ADC0_INT_IRQn = 4,
  SPI0_INT_IRQn = 9,
  UART0_INT_IRQn = 15,
  TIMG14_INT_IRQn = 16,
  TIMA0_INT_IRQn = 18,
  I2C0_INT_IRQn = 24,
  DMA_INT_IRQn = 31,
};

// Priority bits implemented by this core: priority p (0 most urgent, 3 least) is held in
// the top two bits of the priority byte, p x 64.
inline constexpr uint32_t AC_NVIC_PRIO_BITS = 2;

extern "C" {

// Priority of a device interrupt line, 0 to 3.
void __NVIC_SetPriority(IRQn_Type irq, uint32_t priority);
// Discards a pending request of the line.
void __NVIC_ClearPendingIRQ(IRQn_Type irq);
// From now on the handler runs whenever the line is pending and its priority allows.
void __NVIC_EnableIRQ(IRQn_Type irq);

#if defined(__arm__) && defined(__ARM_ARCH_6M__)
// On the Cortex-M0+ each of these is its one instruction, inline: the foreground loop runs
// them twice per sample pair. The memory clobber keeps accesses on their side.
inline void __disable_irq(void) { __asm__ volatile("cpsid i" ::: "memory"); }
inline void __enable_irq(void) { __asm__ volatile("cpsie i" ::: "memory"); }
inline void __WFE(void) { __asm__ volatile("wfe" ::: "memory"); }
#else
// Masks every configurable interrupt (PRIMASK = 1).
void __disable_irq(void);
// Unmasks them again (PRIMASK = 0); a pending interrupt is taken at once.
void __enable_irq(void);

// Wait for event: sleeps until an interrupt has been taken (its handler has run); returns at
// once when an event is already latched, such as an interrupt taken since the last call.
void __WFE(void);
#endif

// The lowest word of the stack holds this from reset on (the reset handler writes it); any
// other value there means the stack has overflowed.
inline constexpr uint32_t AC_STACK_SENTINEL = 0xACDC57A5u;
// True while that word still holds AC_STACK_SENTINEL.
bool __stack_intact(void);

// Requests a system reset (SCB AIRCR SYSRESETREQ); the reset cause reads "software".
[[noreturn]] void __NVIC_SystemReset(void);

// Interrupt handlers of the firmware (vector entries ADC0_INT_IRQn and UART0_INT_IRQn).
void ADC0_IRQHandler(void);
void UART0_IRQHandler(void);

// The first thing after a reset, before .data and .bss are set up (so it may use neither):
// starts the watchdog. Defined by the board; called by the reset handler (or the host board's
// run).
void SYSCFG_DL_WWDT_init(void);

// A HardFault or NMI: `frame` is the exception frame the core stacked (r0, r1, r2, r3, r12, lr,
// pc, xPSR), `kind` 1 for a HardFault, 2 for an NMI. Records them and resets. Defined by the
// board; entered from the handlers of the start-up code.
[[noreturn]] void BOARD_faultReset(const uint32_t* frame, uint32_t kind);
}
