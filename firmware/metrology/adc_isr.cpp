// The ADC interrupt: one current/voltage pair per call, 4000 per second on the board.
#include "driverlib.h"
#include "em_sample.h"
#include "metrology.h"

extern "C" void ADC0_IRQHandler(void) {
  // Reading the index is the acknowledgement; anything but "memory 1 loaded" is ignored.
  if ((DL_ADC12_getPendingInterrupt(ADC0) & 0xFFu) != DL_ADC12_IIDX_MEM1_RESULT_LOADED) return;

  const int16_t offset = gADCOffset;
  const uint8_t iIdx = phAWriteIIdx;
  const uint8_t vIdx = phAWriteVIdx;
  _iq23* const iEntry = &phAISamples[iIdx];
  _iq23* const vEntry = &phAVSamples[vIdx];

  *iEntry = EM_convertAdcResult(DL_ADC12_getMemResult(ADC0, DL_ADC12_MEM_IDX_0), offset);
  *vEntry = EM_convertAdcResult(DL_ADC12_getMemResult(ADC0, DL_ADC12_MEM_IDX_1), offset);

  // Current first, then voltage; the DC-free values replace the raw ones in the rings.
  *iEntry = metrology_dcFilter(&I_dc_estimate, *iEntry);
  *vEntry = metrology_dcFilter(&V_dc_estimate, *vEntry);

  EM_Phase_Configuration* const phase = gEmSWConfig.meterConfig->phaseConfigPtr;
  phase->voltageSamplePtr = vEntry;
  phase->currentSamplePtr = iEntry;

  phAWriteIIdx = static_cast<uint8_t>((iIdx + 1u) & 3u);
  phAWriteVIdx = static_cast<uint8_t>((vIdx + 1u) & 3u);

  EM_Metrology* const metro = gEmSWResult.phaseMetrologyPing[0];
  EM_perSampleProc(metro, phase, gEmSWResult.phaseBGResults);

  // The interval ends at the mainNomFreq-th accepted cycle or after 4097 pairs.
  if (metro->cycleCount == gEmSWConfig.algorithmConfig->mainNomFreq ||
      metro->sampleCount > EM_MAX_INTERVAL_SAMPLES) {
    phaseDataReady = static_cast<uint8_t>(phaseDataReady | 1u);
    EM_perDataChunk(&gEmSWConfig, &gEmSWResult, 0);
  }
}
