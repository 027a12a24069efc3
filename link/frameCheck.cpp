#include "frameCheck.h"

#include "em_interval.h"
#include "result_frame.h"
#include "user_config.h"

namespace {

// The largest magnitude of a DC-free sample (_iq23 units): the converter's whole span of
// 4096 counts of 4096 units each, which a sample minus a DC estimate taken from earlier
// samples cannot exceed.
constexpr uint64_t kLargestSample = uint64_t{4096} * 4096u;

// The RMS value the engine reports when every sample of an interval has the largest
// magnitude: one sample whose square is the whole sum, a reciprocal of 1.0 (Q30).
uint32_t largestRms(uint32_t scaleFactor, bool voltage) {
  EM_Metrology metro{};
  metro.oneDivSC = _iq30{1} << 30;
  EM_Phase_Calibration calibration{};
  calibration.voltageSF = scaleFactor;
  calibration.currentSF = scaleFactor;
  EM_Phase_Configuration phase{};
  phase.phaseCalibPtr = &calibration;
  EM_Phase_Results result{};
  if (voltage) {
    metro.vDotProd = static_cast<int64_t>(kLargestSample * kLargestSample);
    EM_calcVRMSDivSqrt(&metro, &phase, &result);
    return result.VRMS;
  }
  metro.iDotProd = static_cast<int64_t>(kLargestSample * kLargestSample);
  EM_calcIRMSDivSqrt(&metro, &phase, &result);
  return result.IRMS;
}

}  // namespace

FrameCalibration FrameCalibration::builtIn() { return {EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF}; }

const char* faultName(FrameFault fault) {
  switch (fault) {
    case FrameFault::none: return "a frame";
    case FrameFault::header: return "no header";
    case FrameFault::voltage: return "a voltage beyond the converter's full scale";
    case FrameFault::current: return "a current beyond the converter's full scale";
    case FrameFault::frequency: return "a frequency outside the mains-cycle window";
    case FrameFault::apparentPower: return "an apparent power that does not follow from P and Q";
    case FrameFault::powerFactor: return "a power factor that does not follow from P and S";
  }
  return "?";
}

uint16_t FrameCheck::frequencyOfPeriod(uint32_t mainPeriod) {
  EM_Metrology metro{};
  metro.cycleCount = EM_MIN_CYCLES_FOR_FREQUENCY;
  metro.mainPeriod = mainPeriod;
  metro.prevMainPeriod = mainPeriod + 1u;  // the period moved: the frequency is worked out
  EM_Algorithm_Configuration algo{};
  algo.freqSampling = EM_SAMPLING_FREQUENCY;
  EM_Phase_Results result{};
  EM_calcFreq(&metro, &result, &algo);
  return result.frequency;
}

// The smoothed period is the average, truncated, of the last one and a new cycle. A cycle
// counts only when its length up to the sample before the crossing lies strictly inside the
// window; the crossing's place adds up to one sample (256). From a start at 0 the truncation
// leaves the average one below the shortest cycle at most.
uint32_t FrameCheck::shortestPeriod() { return EM_HAL_ADC_MIN_FREQ_COUNT; }
uint32_t FrameCheck::longestPeriod() { return uint32_t{EM_HAL_ADC_MAX_FREQ_COUNT} - 1u + 256u; }

FrameCheck::FrameCheck(FrameCalibration calibration)
    : maxVrms_(largestRms(calibration.voltageSF, true)),
      maxIrms_(largestRms(calibration.currentSF, false)),
      minFrequency_(frequencyOfPeriod(longestPeriod())),
      maxFrequency_(frequencyOfPeriod(shortestPeriod())) {}

FrameFault FrameCheck::check(const uint8_t* frame) const {
  if (frame[0] != result_frame::kHeader) return FrameFault::header;
  const result_frame::Values v = result_frame::decode(frame);
  if (v.VRMS > maxVrms_) return FrameFault::voltage;
  if (v.IRMS > maxIrms_) return FrameFault::current;
  if (v.frequency != 0 && (v.frequency < minFrequency_ || v.frequency > maxFrequency_)) return FrameFault::frequency;
  // The engine's powers stay far below 2^62 in magnitude; its apparent-power step is only
  // defined below that (its normalising shift would go negative), so larger ones are refused
  // before it runs.
  constexpr uint64_t kPowerLimit = uint64_t{1} << 62;
  if (EM_magnitude(v.activePower) >= kPowerLimit || EM_magnitude(v.reactivePower) >= kPowerLimit)
    return FrameFault::apparentPower;
  EM_Phase_Results r{};
  r.activePower = v.activePower;
  r.reactivePower = v.reactivePower;
  EM_calcApparentPower(&r);
  if (r.apparentPower != v.apparentPower) return FrameFault::apparentPower;
  EM_calcPowerFactor(&r);
  if (r.powerFactor != v.powerFactor) return FrameFault::powerFactor;
  return FrameFault::none;
}
