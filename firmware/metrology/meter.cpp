// Static instances of the engine with their load-time values. Everything here is constant
// initialised: nothing runs before main to set it up.
#include "meter.h"
#include "em_losses.h"
#include "user_config.h"

// ---- Configuration ------------------------------------------------------------------------

constinit EM_CONFIG_CONST EM_Algorithm_Configuration emAlgorithmConfig = {
    .residualPowerCutoff = EM_RESIDUAL_POWER_CUTOFF,
    .totalResidualPowerCutoff = 0,
    .mainNomFreq = EM_MAIN_NOM_FREQ,
    .freqSampling = EM_SAMPLING_FREQUENCY,
    .reactPowIIRMinFreq = EM_REACT_POW_IIR_MIN_FREQ,
    .reactPowIIRShift = EM_REACT_POW_IIR_SHIFT,
    .reactPowIIRLength = EM_REACT_POW_IIR_LENGTH,
    .reactPowIIRTable = &G_CONSTANT,
};

constinit EM_Phase_Calibration g_emPhaseCalibration[EM_PHASE_COUNT] = {{
    .voltageSF = EM_CAL_VOLTAGE_SF,
    .currentSF = EM_CAL_CURRENT_SF,
    .activePowerSF = EM_CAL_ACTIVE_POWER_SF,
    .reactivePowerSF = EM_CAL_REACTIVE_POWER_SF,
    .phaseCorrection = EM_CAL_PHASE_CORRECTION,
}};

constinit const EM_Phase_Configuration emPhaseConfiguration[EM_PHASE_COUNT] = {{
    .currentSamplePtr = &phAISamples[0],
    .voltageSamplePtr = &phAVSamples[0],
    .currentSensor = EM_Phase_Sensor_Shunt,
    .phaseResultsSupported = 0x0FFF,
    .phaseCalibPtr = &g_emPhaseCalibration[0],
}};

constinit EM_CONFIG_CONST EM_Meter_Configuration emMeterConfig = {
    .phaseConfigPtr = emPhaseConfiguration,
    .phaseLength = EM_PHASE_COUNT,
    .meterPW = nullptr,
};

// ---- Results ------------------------------------------------------------------------------

namespace {
constexpr EM_Phase_Results initialPhaseResult(EM_Phase id) {
  EM_Phase_Results r{};
  r.phaseID = id;
  return r;
}
}  // namespace

constinit EM_Phase_Results emPhaseResult[EM_PHASE_COUNT] = {initialPhaseResult(EM_Phase_A)};
constinit EM_Phase_BG_Results emPhaseBackground[EM_PHASE_COUNT] = {};
constinit EM_Metrology emMetrologyPing[EM_PHASE_COUNT] = {};
constinit EM_Metrology emMetrologyPong[EM_PHASE_COUNT] = {};
constinit EM_Metrology* emMetrologyPingArray[EM_PHASE_COUNT] = {&emMetrologyPing[0]};
constinit EM_Metrology* emMetrologyPongArray[EM_PHASE_COUNT] = {&emMetrologyPong[0]};

constinit EM_CONFIG_CONST uint16_t HAL_ADC_maxFreqCount = EM_HAL_ADC_MAX_FREQ_COUNT;
constinit EM_CONFIG_CONST uint16_t HAL_ADC_minFreqCount = EM_HAL_ADC_MIN_FREQ_COUNT;

// ---- Other engine state -------------------------------------------------------------------

constinit _iq23 phAVSamples[1] = {};
constinit _iq23 phAISamples[1] = {};
constinit int64_t V_dc_estimate = 0;
constinit int64_t I_dc_estimate = 0;
constinit volatile int16_t gADCOffset = 0;
constinit volatile uint8_t phaseDataReady = 0;
constinit uint8_t gemResultStatus = 0;
constinit volatile uint8_t datasendflag = 0;
constinit volatile EM_Loss_Counts emLossCounts = {};
