// Static instances of the engine with their load-time values. Everything here is constant
// initialised: nothing runs before main to set it up.
#include "meter.h"
#include "user_config.h"

// ---- Configuration ------------------------------------------------------------------------

// G[i] = trunc(((sin w - 1) / cos w) x 2^30), w = 2 pi (49.00 + 0.02 i) / 4000: the
// coefficient of y[n] = G (x[n] - y[n-1]) + x[n-1] that lags 49.00 + 0.02 i Hz by 90
// degrees at 4000 samples per second.
constinit const _iq30 G_CONSTANT[EM_REACT_POW_TABLE_LENGTH] = {
    -994121794, -994090471, -994059148, -994027826, -993996506,  // 49.00 Hz
    -993965186, -993933867, -993902549, -993871231, -993839915,  // 49.10 Hz
    -993808600, -993777285, -993745972, -993714659, -993683348,  // 49.20 Hz
    -993652037, -993620727, -993589418, -993558110, -993526803,  // 49.30 Hz
    -993495496, -993464191, -993432887, -993401583, -993370281,  // 49.40 Hz
    -993338979, -993307678, -993276378, -993245079, -993213781,  // 49.50 Hz
    -993182484, -993151188, -993119892, -993088598, -993057305,  // 49.60 Hz
    -993026012, -992994720, -992963430, -992932140, -992900851,  // 49.70 Hz
    -992869563, -992838275, -992806989, -992775704, -992744420,  // 49.80 Hz
    -992713136, -992681853, -992650572, -992619291, -992588011,  // 49.90 Hz
    -992556732, -992525454, -992494177, -992462901, -992431625,  // 50.00 Hz
    -992400351, -992369077, -992337805, -992306533, -992275262,  // 50.10 Hz
    -992243992, -992212723, -992181455, -992150188, -992118922,  // 50.20 Hz
    -992087657, -992056392, -992025129, -991993866, -991962604,  // 50.30 Hz
    -991931343, -991900084, -991868825, -991837567, -991806309,  // 50.40 Hz
    -991775053, -991743798, -991712543, -991681290, -991650037,  // 50.50 Hz
    -991618785, -991587534, -991556285, -991525036, -991493787,  // 50.60 Hz
    -991462540, -991431294, -991400049, -991368804, -991337560,  // 50.70 Hz
    -991306318, -991275076, -991243835, -991212595, -991181356,  // 50.80 Hz
    -991150118, -991118881, -991087644, -991056409, -991025174,  // 50.90 Hz
    -990993941,  // 51.00 Hz
};

constinit EM_Algorithm_Configuration emAlgorithmConfig = {
    .residualPowerCutoff = EM_RESIDUAL_POWER_CUTOFF,
    .totalResidualPowerCutoff = 0,
    .mainNomFreq = EM_MAIN_NOM_FREQ,
    .sqrtTwoConst = 0,
    .energyCalcConst = 0,
    .freqSampling = EM_SAMPLING_FREQUENCY,
    .reactPowIIRMinFreq = EM_REACT_POW_IIR_MIN_FREQ,
    .reactPowIIRShift = EM_REACT_POW_IIR_SHIFT,
    .reactPowIIRLength = EM_REACT_POW_TABLE_LENGTH,
    .reactPowIIRTable = G_CONSTANT,
};

constinit EM_Phase_Calibration g_emPhaseCalibration[EM_PHASE_COUNT] = {{
    .voltageSF = EM_CAL_VOLTAGE_SF,
    .currentSF = EM_CAL_CURRENT_SF,
    .activePowerSF = EM_CAL_ACTIVE_POWER_SF,
    .reactivePowerSF = EM_CAL_REACTIVE_POWER_SF,
    .phaseCorrection = EM_CAL_PHASE_CORRECTION,
}};

constinit EM_Phase_Configuration emPhaseConfiguration[EM_PHASE_COUNT] = {{
    .currentSamplePtr = nullptr,
    .voltageSamplePtr = nullptr,
    .currentSensor = EM_Phase_Sensor_Shunt,
    .phaseResultsSupported = 0x0FFF,
    .phaseCalibPtr = &g_emPhaseCalibration[0],
}};

constinit EM_Meter_Configuration emMeterConfig = {
    .phaseConfigPtr = emPhaseConfiguration,
    .phaseLength = EM_PHASE_COUNT,
    .meterPW = nullptr,
};

constinit EM_Pulse_Settings emPulseSetting[EM_PHASE_COUNT] = {};

constinit EM_System_Configuration emSystemConfig = {
    .pulseArray = emPulseSetting,
    .indPhaseMeterConstant = EM_IND_PHASE_METER_CONSTANT,
    .indPhasePulseDuration = EM_IND_PHASE_PULSE_DURATION,
    .totalPhaseMeterConstant = EM_TOTAL_PHASE_METER_CONSTANT,
    .totalPhasePulseDuration = EM_TOTAL_PHASE_PULSE_DURATION,
    .pulseGeneration = 0,
};

constinit EM_SW_Lib_Config_Handle gEmSWConfig = {
    .systemConfig = &emSystemConfig,
    .algorithmConfig = &emAlgorithmConfig,
    .meterConfig = &emMeterConfig,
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
constinit EM_Total_Results emTotalResult = {};
constinit EM_Metrology* emMetrologyPingArray[EM_PHASE_COUNT] = {&emMetrologyPing[0]};
constinit EM_Metrology* emMetrologyPongArray[EM_PHASE_COUNT] = {&emMetrologyPong[0]};

constinit EM_SW_Lib_Result_Handle gEmSWResult = {
    .emTotalResult = &emTotalResult,
    .phaseResults = emPhaseResult,
    .phaseBGResults = emPhaseBackground,
    .phaseMetrologyPing = emMetrologyPingArray,
    .phaseMetrologyPong = emMetrologyPongArray,
    .phaseResultsSupportedLen = EM_PHASE_COUNT,
};

constinit uint16_t HAL_ADC_maxFreqCount = EM_HAL_ADC_MAX_FREQ_COUNT;
constinit uint16_t HAL_ADC_minFreqCount = EM_HAL_ADC_MIN_FREQ_COUNT;
constinit uint16_t* EMSWLIB_EM_HAL_ADC_maxFreqCount = &HAL_ADC_maxFreqCount;
constinit uint16_t* EMSWLIB_EM_HAL_ADC_minFreqCount = &HAL_ADC_minFreqCount;

// ---- Other engine state -------------------------------------------------------------------

constinit _iq23 phAVSamples[4] = {};
constinit _iq23 phAISamples[4] = {};
constinit volatile uint8_t phAWriteVIdx = 0;
constinit volatile uint8_t phAWriteIIdx = 0;
constinit int64_t V_dc_estimate = 0;
constinit int64_t I_dc_estimate = 0;
constinit volatile int16_t gADCOffset = 0;
constinit volatile uint8_t phaseDataReady = 0;
constinit uint8_t gemResultStatus = 0;
constinit volatile uint8_t datasendflag = 0;
