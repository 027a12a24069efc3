#include "engine_state.h"

#include "meter.h"

namespace {

struct Snapshot {
  EM_Algorithm_Configuration algorithmConfig;
  EM_Phase_Calibration calibration[EM_PHASE_COUNT];
  EM_Phase_Configuration phaseConfiguration[EM_PHASE_COUNT];
  EM_Meter_Configuration meterConfig;
  EM_Pulse_Settings pulseSetting[EM_PHASE_COUNT];
  EM_System_Configuration systemConfig;
  EM_SW_Lib_Config_Handle configHandle;
  EM_Phase_Results phaseResult[EM_PHASE_COUNT];
  EM_Phase_BG_Results background[EM_PHASE_COUNT];
  EM_Metrology ping[EM_PHASE_COUNT];
  EM_Metrology pong[EM_PHASE_COUNT];
  EM_Total_Results totalResult;
  EM_Metrology* pingArray[EM_PHASE_COUNT];
  EM_Metrology* pongArray[EM_PHASE_COUNT];
  EM_SW_Lib_Result_Handle resultHandle;
  uint16_t maxFreqCount;
  uint16_t minFreqCount;
  uint16_t* maxFreqCountPtr;
  uint16_t* minFreqCountPtr;
  _iq23 vSamples[4];
  _iq23 iSamples[4];
  uint8_t writeVIdx;
  uint8_t writeIIdx;
  int64_t vDc;
  int64_t iDc;
  int16_t adcOffset;
  uint8_t dataReady;
  uint8_t resultStatus;
  uint8_t sendFlag;
};

template <typename T, int N>
void copyArray(T (&to)[N], const T (&from)[N]) {
  for (int k = 0; k < N; ++k) to[k] = from[k];
}

Snapshot capture() {
  Snapshot s{};
  s.algorithmConfig = emAlgorithmConfig;
  copyArray(s.calibration, g_emPhaseCalibration);
  copyArray(s.phaseConfiguration, emPhaseConfiguration);
  s.meterConfig = emMeterConfig;
  copyArray(s.pulseSetting, emPulseSetting);
  s.systemConfig = emSystemConfig;
  s.configHandle = gEmSWConfig;
  copyArray(s.phaseResult, emPhaseResult);
  copyArray(s.background, emPhaseBackground);
  copyArray(s.ping, emMetrologyPing);
  copyArray(s.pong, emMetrologyPong);
  s.totalResult = emTotalResult;
  copyArray(s.pingArray, emMetrologyPingArray);
  copyArray(s.pongArray, emMetrologyPongArray);
  s.resultHandle = gEmSWResult;
  s.maxFreqCount = HAL_ADC_maxFreqCount;
  s.minFreqCount = HAL_ADC_minFreqCount;
  s.maxFreqCountPtr = EMSWLIB_EM_HAL_ADC_maxFreqCount;
  s.minFreqCountPtr = EMSWLIB_EM_HAL_ADC_minFreqCount;
  copyArray(s.vSamples, phAVSamples);
  copyArray(s.iSamples, phAISamples);
  s.writeVIdx = phAWriteVIdx;
  s.writeIIdx = phAWriteIIdx;
  s.vDc = V_dc_estimate;
  s.iDc = I_dc_estimate;
  s.adcOffset = gADCOffset;
  s.dataReady = phaseDataReady;
  s.resultStatus = gemResultStatus;
  s.sendFlag = datasendflag;
  return s;
}

// Taken during static initialisation of the test program: the engine's instances are all
// constant-initialised, so they hold their load-time values before any code has run.
const Snapshot initial = capture();

}  // namespace

namespace engine_state {

void restore() {
  const Snapshot& s = initial;
  emAlgorithmConfig = s.algorithmConfig;
  copyArray(g_emPhaseCalibration, s.calibration);
  copyArray(emPhaseConfiguration, s.phaseConfiguration);
  emMeterConfig = s.meterConfig;
  copyArray(emPulseSetting, s.pulseSetting);
  emSystemConfig = s.systemConfig;
  gEmSWConfig = s.configHandle;
  copyArray(emPhaseResult, s.phaseResult);
  copyArray(emPhaseBackground, s.background);
  copyArray(emMetrologyPing, s.ping);
  copyArray(emMetrologyPong, s.pong);
  emTotalResult = s.totalResult;
  copyArray(emMetrologyPingArray, s.pingArray);
  copyArray(emMetrologyPongArray, s.pongArray);
  gEmSWResult = s.resultHandle;
  HAL_ADC_maxFreqCount = s.maxFreqCount;
  HAL_ADC_minFreqCount = s.minFreqCount;
  EMSWLIB_EM_HAL_ADC_maxFreqCount = s.maxFreqCountPtr;
  EMSWLIB_EM_HAL_ADC_minFreqCount = s.minFreqCountPtr;
  copyArray(phAVSamples, s.vSamples);
  copyArray(phAISamples, s.iSamples);
  phAWriteVIdx = s.writeVIdx;
  phAWriteIIdx = s.writeIIdx;
  V_dc_estimate = s.vDc;
  I_dc_estimate = s.iDc;
  gADCOffset = s.adcOffset;
  phaseDataReady = s.dataReady;
  gemResultStatus = s.resultStatus;
  datasendflag = s.sendFlag;
}

}  // namespace engine_state
