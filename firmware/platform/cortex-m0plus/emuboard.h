// The emulated board: the memory-mapped registers through which the Cortex-M0+ backend
// drives its peripherals when the chip maker's driver library is not linked. The emulator
// harness (bench/cortex-m0plus) implements exactly these registers, the firmware's driver
// operations (emuboard.cpp) use exactly these, and emuboard_instances.S places each
// peripheral instance symbol (ac_ADC0, ...) at its block address from here.
//
// All registers are 32 bits wide and word aligned. The blocks lie at 0x50000000 and up,
// clear of the flash (0x00000000 to 0x00003FFF), the RAM (0x20000000 to 0x200003FF), the
// chip's own peripheral space (0x40000000 to 0x4FFFFFFF) and the core's private bus
// (0xE0000000 and up). This header is included by C++ and by preprocessed assembly.
#pragma once

// ---- Block base addresses ---------------------------------------------------------------------
#define EMU_SYSCTL_BASE 0x50000000u
#define EMU_GPIOA_BASE 0x50000100u
#define EMU_IOMUX_BASE 0x50000200u
#define EMU_TIMG14_BASE 0x50000400u
#define EMU_UART0_BASE 0x50000500u
#define EMU_ADC0_BASE 0x50000600u
#define EMU_VREF_BASE 0x50000700u
#define EMU_BLOCK_SIZE 0x100u  // each block spans 256 bytes; IOMUX spans 512
#define EMU_REGION_BASE 0x50000000u
#define EMU_REGION_SIZE 0x1000u  // what the harness maps

// ---- Register offsets and fields (bytes from the block base) ----------------------------------

// Every block except IOMUX starts with the same two registers.
#define EMU_PWREN 0x00u  // write 1: powered; write 0: off (a reset also writes 0)
#define EMU_RESET 0x04u  // write 1: block back to its reset values

// SYSCTL
#define EMU_SYSCTL_BORLEVEL 0x08u   // brown-out reset threshold level, 0 to 3
#define EMU_SYSCTL_OSCFREQ 0x0Cu    // oscillator setting; 0 = 24 MHz
#define EMU_SYSCTL_MCLKDIV 0x10u    // CPU clock divider; 0 = undivided
#define EMU_SYSCTL_ADCTRIM 0x14u    // read only: factory ADC offset trim, ADC counts, low 16 bits signed

// GPIOA: one bit per pin
#define EMU_GPIO_DOUT 0x08u  // output levels
#define EMU_GPIO_DOE 0x0Cu   // output drivers on

// IOMUX: one word per pin control register index (PINCM n at n x 4)
#define EMU_IOMUX_PINCM0 0x00u
#define EMU_IOMUX_FUNC_MASK 0x3Fu          // bits 5..0: pin function (1 = plain GPIO)
#define EMU_IOMUX_INENA (1u << 8)          // input buffer on
#define EMU_IOMUX_CONNECTED (1u << 9)      // pin function routed to the pin

// TIMG14 (down-counter of the sample timer)
#define EMU_TIM_CLKSEL 0x08u    // clock source selection as passed by the driver call
#define EMU_TIM_CLKDIV 0x0Cu    // bits 7..0 divider code, bits 15..8 prescale count
#define EMU_TIM_LOAD 0x10u      // period: counts per period - 1
#define EMU_TIM_MODE 0x14u      // timer mode code as passed by the driver call
#define EMU_TIM_CTR 0x18u       // initial counter value
#define EMU_TIM_CTL 0x1Cu       // bit 0: counter runs; bit 1: counter clock on
#define EMU_TIM_CTL_EN (1u << 0)
#define EMU_TIM_CTL_CLKEN (1u << 1)
#define EMU_TIM_EVMASK 0x20u    // bit 0: zero event enabled (route 1)
#define EMU_TIM_PUBCHAN 0x24u   // event channel the zero event is published on (0 = none)

// UART0 (no FIFO: one transmit and one receive holding register)
#define EMU_UART_CLKSEL 0x08u   // clock source, bits 7..0; divider code, bits 15..8
#define EMU_UART_CTL 0x0Cu      // bit 0: enabled; bit 3: receiver on; bit 4: transmitter on
#define EMU_UART_CTL_EN (1u << 0)
#define EMU_UART_CTL_RXE (1u << 3)
#define EMU_UART_CTL_TXE (1u << 4)
#define EMU_UART_LCR 0x10u      // word length code | parity code | stop bits code as passed
#define EMU_UART_OVS 0x14u      // oversampling code; 0 = 16 samples per bit
#define EMU_UART_IBRD 0x18u     // integer bit-rate divisor
#define EMU_UART_FBRD 0x1Cu     // fractional bit-rate divisor, 64ths
#define EMU_UART_IMASK 0x20u    // interrupt mask, bit 10: byte received
#define EMU_UART_IMASK_RX (1u << 10)
#define EMU_UART_IIDX 0x24u     // read: pending interrupt index (11 = byte received), acknowledges it
#define EMU_UART_IIDX_RX 11u
#define EMU_UART_RXDATA 0x28u   // read: the received byte
#define EMU_UART_TXDATA 0x2Cu   // write: the byte to send
#define EMU_UART_STAT 0x30u     // bit 0: transmit holding register occupied
#define EMU_UART_STAT_TXBUSY (1u << 0)

// ADC0 (two result memories, converted as one sequence per trigger)
#define EMU_ADC_CLKCFG 0x08u    // clock source, bits 7..0; frequency range, bits 15..8; divider code, bit 24
#define EMU_ADC_SEQ 0x0Cu       // bit 0 repeat, bit 1 manual sampling, bit 2 event trigger,
                                //   bits 11..8 first memory, bits 15..12 last memory,
                                //   bits 17..16 resolution code, bit 18 data format code
#define EMU_ADC_SEQ_REPEAT (1u << 0)
#define EMU_ADC_SEQ_EVENT (1u << 2)
#define EMU_ADC_MEMCTL0 0x10u   // per memory (at 0x10 + 4 x index): channel bits 4..0, trigger mode bit 24,
                                //   sample-time source bit 12, other selections as passed
#define EMU_ADC_MEMCTL_CHAN_MASK 0x1Fu
#define EMU_ADC_PWRDN 0x18u     // power-down mode code as passed
#define EMU_ADC_SCOMP0 0x1Cu    // sample time 0, conversion-clock cycles
#define EMU_ADC_SCOMP1 0x20u    // sample time 1
#define EMU_ADC_SUBCHAN 0x24u   // event channel that triggers a sequence (0 = none)
#define EMU_ADC_IMASK 0x28u     // interrupt mask, bit 9: result memory 1 loaded
#define EMU_ADC_IMASK_MEM1 (1u << 9)
#define EMU_ADC_ICLR 0x2Cu      // write: clears the raw interrupt flags of the bits set
#define EMU_ADC_ENC 0x30u       // bit 0: sequence armed
#define EMU_ADC_IIDX 0x34u      // read: pending interrupt index (10 = memory 1 loaded), acknowledges it
#define EMU_ADC_IIDX_MEM1 10u
#define EMU_ADC_MEMRES0 0x38u   // read: result memory 0 (at 0x38 + 4 x index), 12-bit right-aligned
#define EMU_ADC_MEMRES1 0x3Cu

// VREF
#define EMU_VREF_CTL 0x08u      // bit 0 enabled, bits 15..8 buffer code, bits 31..16 sample-and-hold code
#define EMU_VREF_SHCYCLES 0x0Cu
#define EMU_VREF_HOLDCYCLES 0x10u

#ifndef __ASSEMBLER__
#include <cstdint>

namespace emuboard {

// Address of register `offset` of the block at `base`.
inline volatile uint32_t& reg(const void* base, uint32_t offset) {
  return *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(base) + offset);
}

}  // namespace emuboard
#endif
