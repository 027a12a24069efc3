/* Memory map of acfront on the Cortex-M0+: 16 KB flash at 0x00000000, 1 KB RAM at
   0x20000000. Static data at the bottom of the RAM, the stack grows down from the top. */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 16K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 1K
}

/* Budgets, bytes. The image must fit in the first 8 KB of flash; static RAM plus the
   worst-case stack (AC_STACK_RESERVE, passed in by the image's build, which checks after the
   link that the call graph needs no more) must leave AC_RAM_MARGIN of the 1 KB unused. */
AC_FLASH_BUDGET = 8192;
AC_RAM_BUDGET = 960;
AC_RAM_MARGIN = LENGTH(RAM) - AC_RAM_BUDGET;

__stack_top = ORIGIN(RAM) + LENGTH(RAM);

/* The calibration log: the last two 1 KB sectors of the flash, outside the image (which the
   budget keeps below 8 KB); read as memory, changed only through the flash controller. */
ac_CALSECTOR = ORIGIN(FLASH) + LENGTH(FLASH) - 2K;

SECTIONS
{
  .vectors ORIGIN(FLASH) :
  {
    KEEP(*(.vectors))
  } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  /* Static constructors and destructors are not allowed in the firmware. */
  .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) } > FLASH
  .fini_array : { KEEP(*(.fini_array .fini_array.* .dtors .dtors.*)) } > FLASH
  ASSERT(SIZEOF(.init_array) == 0, "static constructors are linked (.init_array not empty)")

  /* Unwind index for the C library routines; the firmware has none of its own. */
  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  .data : ALIGN(4)
  {
    __data_start = .;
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

  __flash_used = __data_load + SIZEOF(.data) - ORIGIN(FLASH);
  __static_ram = __bss_end - ORIGIN(RAM);
  __stack_reserve = DEFINED(AC_STACK_RESERVE) ? AC_STACK_RESERVE : 0;

  ASSERT(__flash_used <= AC_FLASH_BUDGET, "flash budget (8 KB) exceeded")
  ASSERT(__static_ram + __stack_reserve <= AC_RAM_BUDGET,
         "RAM budget exceeded: static RAM + worst-case stack above 960 bytes")
  ASSERT(DEFINED(AC_STACK_RESERVE), "AC_STACK_RESERVE (worst-case stack, bytes) not given")

  /DISCARD/ : { *(.ARM.attributes.discarded) }
}
