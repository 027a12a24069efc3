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

// Unsigned constants in C++; plain numbers for the assembler.
#ifdef __ASSEMBLER__
#define EMU_U(x) x
#else
#define EMU_U(x) x##u
#endif

// ---- Block base addresses ---------------------------------------------------------------------
#define EMU_SYSCTL_BASE EMU_U(0x50000000)
#define EMU_GPIOA_BASE EMU_U(0x50000100)
#define EMU_IOMUX_BASE EMU_U(0x50000200)
#define EMU_TIMG14_BASE EMU_U(0x50000400)
#define EMU_UART0_BASE EMU_U(0x50000500)
#define EMU_ADC0_BASE EMU_U(0x50000600)
#define EMU_VREF_BASE EMU_U(0x50000700)
#define EMU_FLASHCTL_BASE EMU_U(0x50000800)
#define EMU_WWDT0_BASE EMU_U(0x50000900)
#define EMU_BLOCK_SIZE EMU_U(0x100)  // each block spans 256 bytes; IOMUX spans 512
#define EMU_REGION_BASE EMU_U(0x50000000)
#define EMU_REGION_SIZE EMU_U(0x1000)  // what the harness maps

// ---- Register offsets and fields (bytes from the block base) ----------------------------------

// Every block except IOMUX starts with the same two registers.
#define EMU_PWREN EMU_U(0x00)  // write 1: powered; write 0: off (a reset also writes 0)
#define EMU_RESET EMU_U(0x04)  // write 1: block back to its reset values

// SYSCTL
#define EMU_SYSCTL_BORLEVEL EMU_U(0x08)   // brown-out reset threshold level, 0 to 3
#define EMU_SYSCTL_OSCFREQ EMU_U(0x0C)    // oscillator setting; 0 = 24 MHz
#define EMU_SYSCTL_MCLKDIV EMU_U(0x10)    // CPU clock divider; 0 = undivided
#define EMU_SYSCTL_ADCTRIM EMU_U(0x14)    // read only: factory ADC offset trim, ADC counts, low 16 bits signed
#define EMU_SYSCTL_RSTCAUSE EMU_U(0x18)   // read: cause of the last reset (1 power-on, 2 brown-out, 3 watchdog,
                                          //   4 software, 5 lockup); the read leaves 0
#define EMU_SYSCTL_SUPPLY EMU_U(0x1C)     // read only: bit 0, the supply is below its warning level
#define EMU_SYSCTL_SUPPLY_LOW EMU_U(1)

// GPIOA: one bit per pin
#define EMU_GPIO_DOUT EMU_U(0x08)  // output levels
#define EMU_GPIO_DOE EMU_U(0x0C)   // output drivers on
#define EMU_GPIO_DIN EMU_U(0x10)   // read only: input levels

// IOMUX: one word per pin control register index (PINCM n at n x 4)
#define EMU_IOMUX_PINCM0 EMU_U(0x00)
#define EMU_IOMUX_FUNC_MASK EMU_U(0x3F)          // bits 5..0: pin function (1 = plain GPIO)
#define EMU_IOMUX_INENA (EMU_U(1) << 8)          // input buffer on
#define EMU_IOMUX_CONNECTED (EMU_U(1) << 9)      // pin function routed to the pin
#define EMU_IOMUX_PULLUP (EMU_U(1) << 17)        // pull-up resistor on

// TIMG14 (down-counter of the sample timer)
#define EMU_TIM_CLKSEL EMU_U(0x08)    // clock source selection as passed by the driver call
#define EMU_TIM_CLKDIV EMU_U(0x0C)    // bits 7..0 divider code, bits 15..8 prescale count
#define EMU_TIM_LOAD EMU_U(0x10)      // period: counts per period - 1
#define EMU_TIM_MODE EMU_U(0x14)      // timer mode code as passed by the driver call
#define EMU_TIM_CTR EMU_U(0x18)       // initial counter value
#define EMU_TIM_CTL EMU_U(0x1C)       // bit 0: counter runs; bit 1: counter clock on
#define EMU_TIM_CTL_EN (EMU_U(1) << 0)
#define EMU_TIM_CTL_CLKEN (EMU_U(1) << 1)
#define EMU_TIM_EVMASK EMU_U(0x20)    // bit 0: zero event enabled (route 1)
#define EMU_TIM_PUBCHAN EMU_U(0x24)   // event channel the zero event is published on (0 = none)

// UART0 (no FIFO: one transmit and one receive holding register)
#define EMU_UART_CLKSEL EMU_U(0x08)   // clock source, bits 7..0; divider code, bits 15..8
#define EMU_UART_CTL EMU_U(0x0C)      // bit 0: enabled; bit 3: receiver on; bit 4: transmitter on
#define EMU_UART_CTL_EN (EMU_U(1) << 0)
#define EMU_UART_CTL_RXE (EMU_U(1) << 3)
#define EMU_UART_CTL_TXE (EMU_U(1) << 4)
#define EMU_UART_LCR EMU_U(0x10)      // word length code | parity code | stop bits code as passed
#define EMU_UART_OVS EMU_U(0x14)      // oversampling code; 0 = 16 samples per bit
#define EMU_UART_IBRD EMU_U(0x18)     // integer bit-rate divisor
#define EMU_UART_FBRD EMU_U(0x1C)     // fractional bit-rate divisor, 64ths
#define EMU_UART_IMASK EMU_U(0x20)    // interrupt mask, bit 10: byte received
#define EMU_UART_IMASK_RX (EMU_U(1) << 10)
#define EMU_UART_IMASK_FE (EMU_U(1) << 1)   // bit 1: framing error
#define EMU_UART_IMASK_OE (EMU_U(1) << 4)   // bit 4: overrun error
#define EMU_UART_IIDX EMU_U(0x24)     // read: pending interrupt index, acknowledges it: 2 framing error,
                                      //   5 overrun, 11 byte received (in this order of precedence)
#define EMU_UART_IIDX_FE EMU_U(2)
#define EMU_UART_IIDX_OE EMU_U(5)
#define EMU_UART_IIDX_RX EMU_U(11)
#define EMU_UART_RXDATA EMU_U(0x28)   // read: the received byte
#define EMU_UART_TXDATA EMU_U(0x2C)   // write: the byte to send
#define EMU_UART_STAT EMU_U(0x30)     // bit 0: transmit holding register occupied
#define EMU_UART_STAT_TXBUSY (EMU_U(1) << 0)

// ADC0 (two result memories, converted as one sequence per trigger)
#define EMU_ADC_CLKCFG EMU_U(0x08)    // clock source, bits 7..0; frequency range, bits 15..8; divider code, bit 24
#define EMU_ADC_SEQ EMU_U(0x0C)       // bit 0 repeat, bit 1 manual sampling, bit 2 event trigger,
                                //   bits 11..8 first memory, bits 15..12 last memory,
                                //   bits 17..16 resolution code, bit 18 data format code
#define EMU_ADC_SEQ_REPEAT (EMU_U(1) << 0)
#define EMU_ADC_SEQ_EVENT (EMU_U(1) << 2)
#define EMU_ADC_MEMCTL0 EMU_U(0x10)   // per memory (at 0x10 + 4 x index): channel bits 4..0, trigger mode bit 24,
                                //   sample-time source bit 12, other selections as passed
#define EMU_ADC_MEMCTL_CHAN_MASK EMU_U(0x1F)
#define EMU_ADC_PWRDN EMU_U(0x18)     // power-down mode code as passed
#define EMU_ADC_SCOMP0 EMU_U(0x1C)    // sample time 0, conversion-clock cycles
#define EMU_ADC_SCOMP1 EMU_U(0x20)    // sample time 1
#define EMU_ADC_SUBCHAN EMU_U(0x24)   // event channel that triggers a sequence (0 = none)
#define EMU_ADC_IMASK EMU_U(0x28)     // interrupt mask, bit 9: result memory 1 loaded, bit 0: overflow
#define EMU_ADC_IMASK_MEM1 (EMU_U(1) << 9)
#define EMU_ADC_IMASK_OVF (EMU_U(1) << 0)
#define EMU_ADC_ICLR EMU_U(0x2C)      // write: clears the raw interrupt flags of the bits set
#define EMU_ADC_ENC EMU_U(0x30)       // bit 0: sequence armed
#define EMU_ADC_IIDX EMU_U(0x34)      // read: pending interrupt index, the lowest first, acknowledges it
#define EMU_ADC_IIDX_OVF EMU_U(1)     // a result overwritten before it was read
#define EMU_ADC_IIDX_MEM1 EMU_U(10)   // memory 1 loaded
#define EMU_ADC_MEMRES0 EMU_U(0x38)   // read: result memory 0 (at 0x38 + 4 x index), 12-bit right-aligned
#define EMU_ADC_MEMRES1 EMU_U(0x3C)

// VREF
#define EMU_VREF_CTL EMU_U(0x08)      // bit 0 enabled, bits 15..8 buffer code, bits 31..16 sample-and-hold code
#define EMU_VREF_SHCYCLES EMU_U(0x0C)
#define EMU_VREF_HOLDCYCLES EMU_U(0x10)

// FLASHCTL (one command at a time on the main flash; 1 KB sectors). The command runs when
// CMDEXEC is written; the flash cannot be read meanwhile, so the CPU stalls until it has ended.
#define EMU_FLASH_CMDTYPE EMU_U(0x08)   // 1: program the word at CMDADDR with CMDDATA; 2: erase the sector of CMDADDR
#define EMU_FLASH_CMDTYPE_PROGRAM EMU_U(1)
#define EMU_FLASH_CMDTYPE_ERASE EMU_U(2)
#define EMU_FLASH_CMDADDR EMU_U(0x0C)   // flash address of the command
#define EMU_FLASH_CMDDATA EMU_U(0x10)   // the word to program
#define EMU_FLASH_UNPROTECT EMU_U(0x14) // write: a flash address; its sector may change in the next command only
#define EMU_FLASH_CMDEXEC EMU_U(0x18)   // write 1: run the command
#define EMU_FLASH_STATCMD EMU_U(0x1C)   // bit 0: the command has ended; bit 1: it passed
#define EMU_FLASH_STATCMD_DONE (EMU_U(1) << 0)
#define EMU_FLASH_STATCMD_PASSED (EMU_U(1) << 1)
#define EMU_FLASH_CLRSTAT EMU_U(0x20)   // write 1: STATCMD cleared
#define EMU_FLASH_SECTOR_SIZE EMU_U(0x400)
// WWDT0 (watchdog mode only)
#define EMU_WWDT_CTL EMU_U(0x08)      // bit 0 running (set by the first write, never cleared but by a reset);
                                      //   bits 6..4 clock divider - 1; bits 10..8 period code
                                      //   (3: 2^12, 4: 2^15, 5: 2^18 counts of 32,768 Hz)
#define EMU_WWDT_CTL_RUN EMU_U(1)
#define EMU_WWDT_RESTART EMU_U(0x0C)  // write 0xA7: the count starts again
#define EMU_WWDT_RESTART_KEY EMU_U(0xA7)
#define EMU_WWDT_CLOCK_HZ EMU_U(32768)

// How long the CPU stalls: a sector erase 4 ms, a word program 50 us (CPU cycles at 24 MHz).
#define EMU_FLASH_ERASE_CYCLES EMU_U(96000)
#define EMU_FLASH_PROGRAM_CYCLES EMU_U(1200)

#ifndef __ASSEMBLER__
#include <cstdint>

namespace emuboard {

// Address of register `offset` of the block at `base`.
inline volatile uint32_t& reg(const void* base, uint32_t offset) {
  return *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(base) + offset);
}

}  // namespace emuboard
#endif
