#include "driverlib.h"
#include "host_board.h"

struct ADC12_Regs {
  uint16_t mem[2];
  uint32_t pending;
};

extern "C" {
ADC12_Regs ac_ADC0 = {{0, 0}, DL_ADC12_IIDX_NO_INT};
}

DL_ADC12_IIDX DL_ADC12_getPendingInterrupt(ADC12_Regs* adc) {
  const auto idx = static_cast<DL_ADC12_IIDX>(adc->pending);
  adc->pending = DL_ADC12_IIDX_NO_INT;
  return idx;
}

uint16_t DL_ADC12_getMemResult(ADC12_Regs* adc, DL_ADC12_MEM_IDX idx) {
  return adc->mem[idx & 1u];
}

namespace host_board {

void adcLoadPair(uint16_t mem0, uint16_t mem1, uint32_t pendingIndex) {
  ac_ADC0.mem[0] = mem0;
  ac_ADC0.mem[1] = mem1;
  ac_ADC0.pending = pendingIndex;
}

}  // namespace host_board
