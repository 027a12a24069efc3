// The meter firmware's foreground and serial link, as the rest of the firmware and the
// host programs see them.
#pragma once

#include <cstdint>

#include "cmsis_core.h"

// One pass of the foreground after a wake-up: *resultStatus = 0, then every interval that
// the ADC interrupt has handed over (bit 0 of phaseDataReady) is computed, and sent when the
// PC has asked for data; bit 0 of *resultStatus is set for each.
void EM_foregroundProc(uint8_t* resultStatus);

// Sends pData[0] to pData[ui8Cnt - 1] on UART0 with the blocking transmit, in order.
void UART_writeBuffer(uint8_t* pData, uint8_t ui8Cnt);

#if defined(AC_HOST_BOARD)
// The firmware's main. The host build compiles it under this name, so that a host program
// can run it on the simulated board (host_board::run).
extern "C" int acfront_main(void);
#endif
