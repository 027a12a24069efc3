// Peripheral instance symbols of the emulated board: each ac_<NAME> that the firmware passes
// to the driver operations is the address of the peripheral's register block (emuboard.h).
#include "emuboard.h"

  .macro instance name, base
  .global \name
  .set \name, \base
  .endm

  instance ac_SYSCTL, EMU_SYSCTL_BASE
  instance ac_GPIOA, EMU_GPIOA_BASE
  instance ac_IOMUX, EMU_IOMUX_BASE
  instance ac_TIMG14, EMU_TIMG14_BASE
  instance ac_UART0, EMU_UART0_BASE
  instance ac_ADC0, EMU_ADC0_BASE
  instance ac_VREF, EMU_VREF_BASE
  instance ac_FLASHCTL, EMU_FLASHCTL_BASE
  instance ac_WWDT0, EMU_WWDT0_BASE
