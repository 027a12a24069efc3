// The interval computation, run by the foreground once per handed-over record.
#include <atomic>

#include "em_interval.h"
#include "em_losses.h"
#include "metrology.h"
#include "telemetry.h"

void EM_processForegroundData(uint8_t phaseIdx) {
  // The caller has just seen bit 0 of phaseDataReady (volatile); keep the compiler from
  // moving reads of the handed-over record before that.
  std::atomic_signal_fence(std::memory_order_seq_cst);

  EM_Metrology* const metro = gEmSWResult.phaseMetrologyPong[phaseIdx];
  EM_Phase_Results* const result = &gEmSWResult.phaseResults[phaseIdx];
  const EM_Phase_Configuration* const phase = &gEmSWConfig.meterConfig->phaseConfigPtr[phaseIdx];
  const EM_Algorithm_Configuration* const algo = gEmSWConfig.algorithmConfig;

  EM_updateOneDivSC(metro);
  EM_calcFreq(metro, result, algo);
  EM_updateReactPowConst(metro, result, algo);
  EM_calcVRMSDivSqrt(metro, phase, result);
  EM_calcIRMSDivSqrt(metro, phase, result);
  const int16_t phaseCorrection = phase->phaseCalibPtr->phaseCorrection;
  if (phaseCorrection == 0) {
    EM_calcActivePowerDiv(metro, phase, result, algo);
  } else {
    result->activePower =
        EM_scaledPower(metro->actPowDotProd, metro->oneDivSC, phase->phaseCalibPtr->activePowerSF);
  }
  EM_calcReactivePowerDiv(metro, phase, result, algo);
  if (phaseCorrection != 0) EM_correctPhase(result, phaseCorrection, algo);
  EM_calcApparentPower(result);
  EM_calcPowerFactor(result);
  const bool lostPairs = metro->lostPairs != 0;
  EM_clearMetrology(metro);

  // An interval that lost pairs is no true reading: counted, not sent.
  if (lostPairs) {
    emCountLoss(emLossCounts.shortIntervals);
  } else if (datasendflag == 1) {
    EM_sendResultFrame(result);
  }

  // The record is cleared before the caller releases it by clearing bit 0.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
