// The result frame of each interval and its blocking transmission on UART0.
#include "board.h"
#include "calibration.h"
#include "driverlib.h"
#include "result_frame.h"
#include "telemetry.h"

void EM_sendResultFrame(const EM_Phase_Results* result) {
  if (CAL_holdFrame()) return;
  uint8_t UART_TX_buffer[result_frame::kSize];
  result_frame::encode(*result, UART_TX_buffer);
  UART_writeBuffer(UART_TX_buffer, result_frame::kSize);
}

void UART_writeBuffer(uint8_t* pData, uint8_t ui8Cnt) {
  for (uint8_t i = 0; i < ui8Cnt; ++i) {
    DL_UART_transmitDataBlocking(UART0, pData[i]);
  }
}
