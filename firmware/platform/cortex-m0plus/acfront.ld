/* Memory map of acfront on the Cortex-M0+: 16 KB flash at 0x00000000, 1 KB RAM at
   0x20000000. The stack at the bottom of the RAM, growing down towards its start (an overflow
   runs off the RAM and faults instead of overwriting static data), static data above it, then
   the record that survives a reset (.noinit). */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 16K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 1K
}

/* Budgets, bytes. The image must fit in the first 10 KB of flash; static RAM plus the
   worst-case stack (AC_STACK_RESERVE, passed in by the image's build, which checks after the
   link that the call graph needs no more) must leave AC_RAM_MARGIN of the 1 KB unused. */
AC_FLASH_BUDGET = 10240;
AC_RAM_BUDGET = 960;
AC_RAM_MARGIN = LENGTH(RAM) - AC_RAM_BUDGET;

/* The calibration log: the last two 1 KB sectors of the flash; below it the energy register
   log, four sectors from 10 KB on. Both outside the image (which the budget keeps below
   10 KB); read as memory, changed only through the flash controller. */
ac_CALSECTOR = ORIGIN(FLASH) + LENGTH(FLASH) - 2K;
ac_ENERGYLOG = ORIGIN(FLASH) + LENGTH(FLASH) - 6K;
ASSERT(ac_ENERGYLOG == ORIGIN(FLASH) + AC_FLASH_BUDGET, "the energy log begins where the image's budget ends")

SECTIONS
{
  .vectors ORIGIN(FLASH) :
  {
    KEEP(*(.vectors))
  } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx) *(.iplt)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Static constructors and destructors are not allowed in the firmware. */
  .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) } > FLASH
  .fini_array : { KEEP(*(.fini_array .fini_array.* .dtors .dtors.*)) } > FLASH
  ASSERT(SIZEOF(.init_array) == 0, "static constructors are linked (.init_array not empty)")

  /* Linker-made tables of indirect functions, which the firmware has none of. */
  .rel.dyn : { *(.rel.iplt) } > FLASH
  .igot.plt : { *(.igot.plt) } > FLASH
  ASSERT(SIZEOF(.rel.dyn) == 0 && SIZEOF(.igot.plt) == 0, "indirect functions linked")

  /* Unwind index for the C library routines; the firmware has none of its own. */
  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  /* The stack: AC_STACK_RESERVE bytes from the start of the RAM; its lowest word is the
     sentinel the reset handler writes. */
  .stack (NOLOAD) : ALIGN(8)
  {
    __stack_limit = .;
    . += DEFINED(AC_STACK_RESERVE) ? AC_STACK_RESERVE : 0;
    . = ALIGN(8);
    __stack_top = .;
  } > RAM

  .data : ALIGN(4)
  {
    __data_start = .;
    /* Code that must run from RAM (section .ramfunc), copied with the data at start-up. */
    *(.ramfunc .ramfunc.*)
    . = ALIGN(4);
    /* Largest alignment first: no padding between objects of different alignment. */
    *(SORT_BY_ALIGNMENT(.data) SORT_BY_ALIGNMENT(.data.*))
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(SORT_BY_ALIGNMENT(.bss) SORT_BY_ALIGNMENT(.bss.*) COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  /* Kept through every reset but a power-on or brown-out one (the board sets it up then). */
  .noinit (NOLOAD) : ALIGN(4)
  {
    *(.noinit .noinit.*)
    . = ALIGN(4);
    __noinit_end = .;
  } > RAM

  __flash_used = __data_load + SIZEOF(.data) - ORIGIN(FLASH);
  __static_ram = __noinit_end - __stack_top;
  __stack_reserve = __stack_top - __stack_limit;

  ASSERT(__flash_used <= AC_FLASH_BUDGET, "flash budget (10 KB) exceeded")
  ASSERT(__static_ram + __stack_reserve <= AC_RAM_BUDGET,
         "RAM budget exceeded: static RAM + worst-case stack above 960 bytes")
  ASSERT(DEFINED(AC_STACK_RESERVE), "AC_STACK_RESERVE (worst-case stack, bytes) not given")

  /* Sections that take no memory of the target. */
  .comment 0 : { *(.comment) }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }

  /DISCARD/ : { *(.ARM.attributes.discarded) *(.note.GNU-stack) *(.gnu.lto_*) }
}
