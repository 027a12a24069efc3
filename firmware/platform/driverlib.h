// Declarations of the peripheral driver operations the firmware calls, with the
// argument and result meanings it relies on. The backend is chosen at link time:
// platform/host (simulated board), platform/cortex-m0plus (emulated board), or the
// chip maker's own driver library in their place.
#pragma once

#include <cstdint>

// ---- ADC12 ------------------------------------------------------------------------

// Layout known only to the backend; the firmware passes the instance through.
struct ADC12_Regs;
extern "C" ADC12_Regs ac_ADC0;
#define ADC0 (&ac_ADC0)

enum DL_ADC12_IIDX : uint32_t {
  DL_ADC12_IIDX_NO_INT = 0,
  DL_ADC12_IIDX_MEM1_RESULT_LOADED = 10,  // result memory 1 loaded: the pair is complete
};

enum DL_ADC12_MEM_IDX : uint32_t {
  DL_ADC12_MEM_IDX_0 = 0,  // current channel
  DL_ADC12_MEM_IDX_1 = 1,  // voltage channel
};

// Index of the highest-priority pending ADC interrupt; reading it acknowledges it.
DL_ADC12_IIDX DL_ADC12_getPendingInterrupt(ADC12_Regs* adc);

// 16-bit contents of a result memory; a 12-bit result lies in 0 to 4095.
uint16_t DL_ADC12_getMemResult(ADC12_Regs* adc, DL_ADC12_MEM_IDX idx);
