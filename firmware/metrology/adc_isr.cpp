// The ADC interrupt: one current/voltage pair per call, 4000 per second on the board.
#include "driverlib.h"
#include "em_losses.h"
#include "em_sample.h"
#include "metrology.h"

extern "C" void ADC0_IRQHandler(void) {
  // Reading the index is the acknowledgement. An overflow comes before the pair that
  // overwrote the unread one (its index is lower), which raises the interrupt again; any
  // other index is ignored.
  const uint32_t index = DL_ADC12_getPendingInterrupt(ADC0) & 0xFFu;
  if (index != DL_ADC12_IIDX_MEM1_RESULT_LOADED) [[unlikely]] {
    if (index == DL_ADC12_IIDX_OVERFLOW) EM_noteAdcOverrun(gEmSWResult.phaseMetrologyPing[0]);
    return;
  }

  const int16_t offset = gADCOffset;
  const _iq23 iRaw = EM_convertAdcResult(DL_ADC12_getMemResult(ADC0, DL_ADC12_MEM_IDX_0), offset);
  const _iq23 vRaw = EM_convertAdcResult(DL_ADC12_getMemResult(ADC0, DL_ADC12_MEM_IDX_1), offset);

  // Current first, then voltage.
  const _iq23 i = metrology_dcFilter(&I_dc_estimate, iRaw);
  const _iq23 v = metrology_dcFilter(&V_dc_estimate, vRaw);
  EM_storeSamples(i, v);

  EM_Metrology* const metro = gEmSWResult.phaseMetrologyPing[0];
  EM_perSampleProc(metro, gEmSWConfig.meterConfig->phaseConfigPtr, gEmSWResult.phaseBGResults);
  if (EM_intervalComplete(metro, gEmSWConfig.algorithmConfig->mainNomFreq)) [[unlikely]] {
    const uint8_t ready = phaseDataReady;
    if ((ready & 1u) != 0) {
      EM_skipHandOff(metro);
    } else {
      phaseDataReady = static_cast<uint8_t>(ready | 1u);
      EM_perDataChunk(&gEmSWConfig, &gEmSWResult, 0);
    }
  }
}

void EM_noteAdcOverrun(EM_Metrology* metro) {
  emCountLoss(emLossCounts.adcOverruns);
  metro->lostPairs = 1;
  metro->cycleSampleCount = EM_CYCLE_TIMER_STOPPED;
}

void EM_skipHandOff(EM_Metrology* metro) {
  emCountLoss(emLossCounts.handOffSkipped);
  metro->sampleCount = 0;
  metro->actPowDotProd = 0;
  metro->reactPowDotProd = 0;
  metro->vDotProd = 0;
  metro->iDotProd = 0;
  metro->cycleCount = 0;
  metro->lostPairs = 0;
}

void EM_countCrossing(EM_Metrology* metro, uint16_t c, _iq23 v, _iq23 vPrevious) {
  // Too short: a crossing within a cycle (noise, a spike); timing starts again at this pair.
  if (c <= *EMSWLIB_EM_HAL_ADC_minFreqCount) {
    metro->cycleSampleCount = 0;
    return;
  }

  // Time from the previous pair to the crossing, 0 to 256: 256 x vPrevious / (vPrevious - v)
  // from below, by eight halvings of the step instead of a division.
  uint32_t samples = 256;
  if (v != 0) {
    const int32_t diffVoltage = vPrevious - v;  // negative
    int32_t approxVoltage = 0;
    samples = 0;
#pragma GCC unroll 8
    for (int k = 1; k <= 8; ++k) {
      samples <<= 1;
      const int32_t t = approxVoltage + (diffVoltage >> k);
      if (t >= vPrevious) {
        approxVoltage = t;
        samples += 1;
      }
    }
  }

  metro->cycleSampleCount = static_cast<uint16_t>(256u - samples);
  // Too long: the voltage was away (or pairs were lost); no cycle, but this crossing is a
  // true one, so the next cycle is timed from it.
  if (c >= *EMSWLIB_EM_HAL_ADC_maxFreqCount) return;
  metro->mainPeriod = (c + samples + metro->mainPeriod) >> 1;
  metro->cycleCount = static_cast<uint8_t>(metro->cycleCount + 1u);
}

void EM_perDataChunk(const EM_SW_Lib_Config_Handle* config, const EM_SW_Lib_Result_Handle* result, uint16_t phaseIdx) {
  (void)config;
  EM_Metrology** ping = &result->phaseMetrologyPing[phaseIdx];
  EM_Metrology** pong = &result->phaseMetrologyPong[phaseIdx];
  EM_Metrology* const done = *ping;
  EM_Metrology* const next = *pong;
  *ping = next;
  *pong = done;

  const uint32_t mainPeriod = done->mainPeriod;
  const uint16_t cycleSampleCount = done->cycleSampleCount;
  const uint32_t prevMainPeriod = next->prevMainPeriod;
  const uint16_t prevSampleCount = next->prevSampleCount;
  const _iq30 oneDivSC = next->oneDivSC;
  // The coefficient goes with prevMainPeriod, the period it was chosen for: the foreground
  // skips the selection while the period stands still, and without the carry the record it
  // skips would keep the coefficient of an older period for as long as the period holds.
  const _iq30 reactPowGConst = next->reactPowGConst;

  next->mainPeriod = mainPeriod;
  next->cycleSampleCount = cycleSampleCount;
  done->prevMainPeriod = prevMainPeriod;
  done->prevSampleCount = prevSampleCount;
  done->oneDivSC = oneDivSC;
  done->reactPowGConst = reactPowGConst;
}
