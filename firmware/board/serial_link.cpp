// The result frame of each interval and its blocking transmission on UART0.
#include "board.h"
#include "driverlib.h"
#include "telemetry.h"

namespace {

// The low `width` bytes of `value` (1 to 4), least significant first, at frame[offset].
void put32(uint8_t* frame, uint8_t offset, uint32_t value, uint8_t width) {
  for (uint8_t k = 0; k < width; ++k) {
    frame[offset + k] = static_cast<uint8_t>(value >> (8u * k));
  }
}

// A 64-bit field as its low word, then its high word (32-bit shifts only on the target).
void put64(uint8_t* frame, uint8_t offset, uint64_t value) {
  put32(frame, offset, static_cast<uint32_t>(value), 4);
  put32(frame, static_cast<uint8_t>(offset + 4), static_cast<uint32_t>(value >> 32), 4);
}

}  // namespace

void EM_sendResultFrame(const EM_Phase_Results* result) {
  uint8_t UART_TX_buffer[50] = {};
  UART_TX_buffer[0] = BOARD_FRAME_HEADER;
  put32(UART_TX_buffer, 1, result->VRMS, 4);
  put32(UART_TX_buffer, 5, result->IRMS, 4);
  put32(UART_TX_buffer, 9, result->frequency, 2);
  // Signed fields travel as their two's-complement bit patterns.
  put64(UART_TX_buffer, 11, static_cast<uint64_t>(result->activePower));
  put64(UART_TX_buffer, 19, static_cast<uint64_t>(result->reactivePower));
  put64(UART_TX_buffer, 27, static_cast<uint64_t>(result->apparentPower));
  put32(UART_TX_buffer, 35, static_cast<uint32_t>(result->powerFactor), 4);
  UART_writeBuffer(UART_TX_buffer, BOARD_FRAME_SIZE);
}

void UART_writeBuffer(uint8_t* pData, uint8_t ui8Cnt) {
  for (uint8_t i = 0; i < ui8Cnt; ++i) {
    DL_UART_transmitDataBlocking(UART0, pData[i]);
  }
}
