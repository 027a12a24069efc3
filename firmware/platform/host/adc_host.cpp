// ADC0 of the simulated board: result memories, interrupt status and the offset trim.
#include <cmath>
#include <cstring>

#include "board_state.h"

using host_board::Call;
using host_board::detail::gBoard;
using host_board::detail::logCall;
using host_board::detail::updateAdcLine;

namespace host_board {

void adcLoadPair(uint16_t mem0, uint16_t mem1, uint32_t pendingIndex) {
  ac_ADC0.mem[0] = mem0;
  ac_ADC0.mem[1] = mem1;
  ac_ADC0.forcedIndex = pendingIndex;
}

void adcConvertPair(uint16_t mem0, uint16_t mem1) {
  ac_ADC0.mem[0] = mem0;
  ac_ADC0.mem[1] = mem1;
  // The pair before was not read: it is overwritten, and the ADC says so.
  if ((ac_ADC0.ris & DL_ADC12_INTERRUPT_MEM1_RESULT_LOADED) != 0) ac_ADC0.ris |= DL_ADC12_INTERRUPT_OVERFLOW;
  ac_ADC0.ris |= DL_ADC12_INTERRUPT_MEM1_RESULT_LOADED;
  updateAdcLine();
}

}  // namespace host_board

void DL_ADC12_reset(ADC12_Regs* adc) {
  logCall(Call::ADC12_reset, adc);
  *adc = ADC12_Regs{};
}

void DL_ADC12_enablePower(ADC12_Regs* adc) {
  logCall(Call::ADC12_enablePower, adc);
  adc->powered = true;
}

void DL_ADC12_setClockConfig(ADC12_Regs* adc, const DL_ADC12_ClockConfig* config) {
  logCall(Call::ADC12_setClockConfig, adc, 3, config->clockSel, config->freqRange,
          config->divideRatio);
}

void DL_ADC12_initSeqSample(ADC12_Regs* adc, DL_ADC12_REPEAT_MODE repeatMode,
                            DL_ADC12_SAMPLING_SOURCE sampleMode, DL_ADC12_TRIG_SRC trigSrc,
                            uint32_t startAdr, uint32_t endAdr, DL_ADC12_SAMP_CONV_RES resolution,
                            DL_ADC12_SAMP_CONV_DATA_FORMAT dataFormat) {
  logCall(Call::ADC12_initSeqSample, adc, 7, repeatMode, sampleMode, trigSrc, startAdr, endAdr,
          resolution, dataFormat);
  adc->trigSrc = trigSrc;
}

void DL_ADC12_configConversionMem(ADC12_Regs* adc, DL_ADC12_MEM_IDX idx,
                                  DL_ADC12_INPUT_CHAN chanSel, DL_ADC12_REFERENCE_VOLTAGE vref,
                                  DL_ADC12_SAMPLE_TIMER_SOURCE sampleTimer,
                                  DL_ADC12_AVERAGING_MODE averaging,
                                  DL_ADC12_BURN_OUT_SOURCE burnOut,
                                  DL_ADC12_TRIGGER_MODE trigMode,
                                  DL_ADC12_WINDOWS_COMP_MODE winComp) {
  logCall(Call::ADC12_configConversionMem, adc, 8, idx, chanSel, vref, sampleTimer, averaging,
          burnOut, trigMode, winComp);
}

void DL_ADC12_setPowerDownMode(ADC12_Regs* adc, DL_ADC12_POWER_DOWN_MODE mode) {
  logCall(Call::ADC12_setPowerDownMode, adc, 1, mode);
}

void DL_ADC12_setSampleTime0(ADC12_Regs* adc, uint16_t cycles) {
  logCall(Call::ADC12_setSampleTime0, adc, 1, cycles);
}

void DL_ADC12_setSampleTime1(ADC12_Regs* adc, uint16_t cycles) {
  logCall(Call::ADC12_setSampleTime1, adc, 1, cycles);
}

void DL_ADC12_setSubscriberChanID(ADC12_Regs* adc, uint8_t chanID) {
  logCall(Call::ADC12_setSubscriberChanID, adc, 1, chanID);
  adc->subscriberChan = chanID;
}

void DL_ADC12_clearInterruptStatus(ADC12_Regs* adc, uint32_t interruptMask) {
  logCall(Call::ADC12_clearInterruptStatus, adc, 1, interruptMask);
  adc->ris &= ~interruptMask;
}

void DL_ADC12_enableInterrupt(ADC12_Regs* adc, uint32_t interruptMask) {
  logCall(Call::ADC12_enableInterrupt, adc, 1, interruptMask);
  adc->imask |= interruptMask;
  if (adc == ADC0) updateAdcLine();
}

void DL_ADC12_enableConversions(ADC12_Regs* adc) {
  logCall(Call::ADC12_enableConversions, adc);
  adc->conversionsEnabled = true;
}

int16_t DL_FactoryRegion_getADCOffset(void) { return gBoard.factoryAdcOffset; }

int16_t DL_ADC12_getADCOffsetCalibration(float vref) {
  uint32_t bits = 0;
  std::memcpy(&bits, &vref, sizeof bits);
  logCall(Call::ADC12_getADCOffsetCalibration, nullptr, 1, bits);
  // The trim is given for a 3.3 V reference: scale by 3.3 / vref in double precision (for
  // vref = 3.3f this is 1.000000014449611), narrow to single precision, round half away
  // from zero, cut to an integer and keep its low 16 bits.
  const double scale = 3.3 / static_cast<double>(vref);
  const float scaled = static_cast<float>(static_cast<double>(DL_FactoryRegion_getADCOffset()) * scale);
  const auto whole = static_cast<int32_t>(std::roundf(scaled));
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(whole)));
}

DL_ADC12_IIDX DL_ADC12_getPendingInterrupt(ADC12_Regs* adc) {
  if (adc->forcedIndex != 0) {
    const auto idx = static_cast<DL_ADC12_IIDX>(adc->forcedIndex);
    adc->forcedIndex = 0;
    return idx;
  }
  const uint32_t active = adc->ris & adc->imask;
  if (active == 0) return DL_ADC12_IIDX_NO_INT;
  const uint32_t bit = static_cast<uint32_t>(__builtin_ctz(active));
  adc->ris &= ~(1u << bit);
  return static_cast<DL_ADC12_IIDX>(bit + 1);
}

uint16_t DL_ADC12_getMemResult(ADC12_Regs* adc, DL_ADC12_MEM_IDX idx) {
  return adc->mem[idx & 1u];
}
