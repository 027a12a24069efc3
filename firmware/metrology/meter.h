// The metrology engine's types, result codes, records and static instances.
//
// All state is static with load-time initial values and is reached through the two handles
// gEmSWConfig and gEmSWResult. Per-phase arrays have one element (phase index 0).
#pragma once

#include <cstdint>

#include "iqmath.h"

// The configuration lives in read-only memory on the meter. The host build's tests vary it
// (another sampling rate, a cut-off, a configuration that fails), so there it is writable.
#if defined(AC_ENGINE_TUNABLE)
#define EM_CONFIG_CONST
#else
#define EM_CONFIG_CONST const
#endif

// ---- Scalar types -------------------------------------------------------------------------

using EM_Power_t = int64_t;    // power; with the built-in calibration 1/512 W, var or VA
using EM_Energy_t = uint64_t;  // energy (this meter accumulates none)

// ---- Enumerations (one byte each) ---------------------------------------------------------

enum EM_message_code : uint8_t {
  EM_message_code_no_error = 0,
  EM_message_code_pulseArray_error = 1,
  EM_message_code_indPhaseMeter_error = 2,
  EM_message_code_indPhasePulseDuration_error = 3,
  EM_message_code_totalPhaseMeter_error = 4,
  EM_message_code_totalPhasePulseDuration_error = 5,
  EM_message_code_samplingFrequency_error = 21,
  EM_message_code_reactPowLength_error = 22,
  EM_message_code_reactPowIIRTable_error = 23,
  EM_message_code_phaseLength_error = 41,
  EM_message_code_phaseConfig_error = 41,
  EM_message_code_calibrate_invalidPhase_error = 81,
  EM_message_code_error_occurred = 255,
};

enum EM_Phase : uint8_t {
  EM_Phase_A = 1,
  EM_Phase_B = 2,
  EM_Phase_C = 4,
  EM_Phase_D = 8,
  EM_Phase_E = 16,
  EM_Phase_F = 32,
  EM_Phase_Neutral = 64,
};

enum EM_Current_Sensor : uint8_t {
  EM_Phase_Sensor_CT = 0,
  EM_Phase_Sensor_Shunt = 1,
  EM_Phase_Sensor_RC = 2,
};

// ---- Records ------------------------------------------------------------------------------

// Accumulators of one interval and the mains-period tracking of one phase. Times are in
// 1/256 of a sample interval; dot products are sums of products of two _iq23 samples
// (46 fraction bits).
struct EM_Metrology {
  int16_t sampleCount;        // pairs accumulated in this interval
  int64_t actPowDotProd;      // sum of v x i
  int64_t reactPowDotProd;    // sum of (v shifted by 90 degrees) x i
  int64_t vDotProd;           // sum of v x v
  int64_t iDotProd;           // sum of i x i
  uint16_t cycleSampleCount;  // time since the last rising zero crossing, 1/256 sample; stops at 0xFFFF
  _iq30 reactPowGConst;       // all-pass coefficient G, Q30, between -1 and 0
  uint32_t mainPeriod;        // smoothed mains period, 1/256 sample; 0 until the first cycle
  uint32_t prevMainPeriod;    // mainPeriod for which frequency and G were last worked out
  _iq30 oneDivSC;             // 1 / sampleCount, Q30
  uint16_t prevSampleCount;   // sampleCount for which oneDivSC was last worked out
  uint8_t cycleCount;         // mains cycles completed in this interval
  uint8_t lostPairs;          // 1: the ADC overran in this interval, pairs of it are missing
};

// Results of the last interval of one phase; units with the built-in calibration.
struct EM_Phase_Results {
  uint32_t VRMS;                // 1/16384 V
  uint32_t IRMS;                // 1/16384 A
  uint32_t vPeak;               // not used
  uint32_t iPeak;               // not used
  int32_t powerFactor;          // 1/10000, 0 to 10000, from magnitudes
  uint16_t frequency;           // 0.01 Hz
  EM_Power_t activePower;       // 1/512 W, sign opposite to the accumulated v x i
  EM_Power_t reactivePower;     // 1/512 var, likewise
  EM_Power_t apparentPower;     // 1/512 VA, never negative
  EM_Energy_t activeEnergy;     // not used
  EM_Energy_t reactiveEnergy;   // not used
  EM_Energy_t apparentEnergy;   // not used
  EM_Phase phaseID;
};

// What one phase carries from one sample pair to the next.
struct EM_Phase_BG_Results {
  int32_t vDCEstimate;      // not used: the DC filter states are V_dc_estimate, I_dc_estimate
  int64_t iDCEstimate;      // not used
  int16_t reactPowPrevV90;  // previous all-pass output, sample / 4096 (+-1.0 = +-2048)
  _iq23 vPrevSample;        // previous DC-free voltage sample
  int32_t rogowskiPrevI90;  // not used
  int32_t iPrevSample;      // not used
};

// Scale factors of one phase.
struct EM_Phase_Calibration {
  uint32_t voltageSF;        // Q24 multiplier of the integer RMS voltage
  uint32_t currentSF;        // Q24 multiplier of the integer RMS current
  uint32_t activePowerSF;    // Q30 multiplier of the mean v x i (after the shift by 23)
  uint32_t reactivePowerSF;  // Q30 multiplier of the mean shifted-v x i
  int16_t phaseCorrection;   // 2^-16 rad: (P, Q) turned back by it after each interval; 0: skipped
};

// Wiring of one phase.
struct EM_Phase_Configuration {
  const _iq23* currentSamplePtr;  // DC-free current sample of the pair being processed
  const _iq23* voltageSamplePtr;  // DC-free voltage sample of the pair being processed
  EM_Current_Sensor currentSensor;  // not read
  uint16_t phaseResultsSupported;   // not read
  EM_Phase_Calibration* phaseCalibPtr;
};

// The all-pass coefficients (_iq30, one per entry of the grid in user_config.h) in a compact
// form that gives every entry exactly. With step n = entry n+1 - entry n: every
// 2^anchorShift-th entry is held in full with the step that follows it, and code n of
// secondStep is step n+1 - step n - secondStepBias, 2 bits, four codes to a byte, lowest bits
// first. On the grid of 0.02 Hz steps the curve's own second difference is -0.87 to -0.92 of
// a unit and the truncation of the entries moves it by less than 2 either way, so the codes
// hold -2 to +1 (the generator checks that they fit).
struct EM_ReactPow_Table {
  const _iq30* anchorEntry;    // entry k x 2^anchorShift
  const uint16_t* anchorStep;  // step k x 2^anchorShift
  const uint8_t* secondStep;   // codes 0 .. length - 2 (code length - 2 is never read)
  uint8_t anchorShift;         // at least 2: each anchor starts a byte of codes
  int8_t secondStepBias;
};

struct EM_Algorithm_Configuration {
  EM_Power_t residualPowerCutoff;       // |active power| up to this reads 0; 0 = off
  EM_Power_t totalResidualPowerCutoff;  // not used
  uint8_t mainNomFreq;                  // Hz; also the mains cycles per interval
  uint16_t freqSampling;                // sample pairs per second
  uint16_t reactPowIIRMinFreq;          // frequency of table entry 0, 0.01 Hz
  uint8_t reactPowIIRShift;             // (frequency - min) >> shift is the table index
  uint16_t reactPowIIRLength;           // table entries
  const EM_ReactPow_Table* reactPowIIRTable;
};

struct EM_Meter_Configuration {
  const EM_Phase_Configuration* phaseConfigPtr;  // array of phaseLength
  uint8_t phaseLength;
  uint8_t* meterPW;  // not used
};

struct EM_SW_Lib_Config_Handle {
  EM_CONFIG_CONST EM_Algorithm_Configuration* algorithmConfig;
  EM_CONFIG_CONST EM_Meter_Configuration* meterConfig;
};

struct EM_SW_Lib_Result_Handle {
  EM_Phase_Results* phaseResults;         // array, one per phase
  EM_Phase_BG_Results* phaseBGResults;    // array, one per phase
  EM_Metrology** phaseMetrologyPing;      // per phase: the record the interrupt fills
  EM_Metrology** phaseMetrologyPong;      // per phase: the record the foreground computes from
};

// ---- Static instances ---------------------------------------------------------------------

inline constexpr uint8_t EM_PHASE_COUNT = 1;

extern EM_CONFIG_CONST EM_Algorithm_Configuration emAlgorithmConfig;
extern EM_Phase_Calibration g_emPhaseCalibration[EM_PHASE_COUNT];
extern const EM_Phase_Configuration emPhaseConfiguration[EM_PHASE_COUNT];
extern EM_CONFIG_CONST EM_Meter_Configuration emMeterConfig;

extern EM_Phase_Results emPhaseResult[EM_PHASE_COUNT];
extern EM_Phase_BG_Results emPhaseBackground[EM_PHASE_COUNT];
extern EM_Metrology emMetrologyPing[EM_PHASE_COUNT];
extern EM_Metrology emMetrologyPong[EM_PHASE_COUNT];
extern EM_Metrology* emMetrologyPingArray[EM_PHASE_COUNT];
extern EM_Metrology* emMetrologyPongArray[EM_PHASE_COUNT];

// The two handles: their pointers never change (the hand-off exchanges the elements of the
// slot arrays, not the arrays), so they are constants that the compiler sees through.
inline constexpr EM_SW_Lib_Config_Handle gEmSWConfig = {
    .algorithmConfig = &emAlgorithmConfig,
    .meterConfig = &emMeterConfig,
};
inline constexpr EM_SW_Lib_Result_Handle gEmSWResult = {
    .phaseResults = emPhaseResult,
    .phaseBGResults = emPhaseBackground,
    .phaseMetrologyPing = emMetrologyPingArray,
    .phaseMetrologyPong = emMetrologyPongArray,
};

// Window of accepted mains-cycle lengths, 1/256 sample, both bounds exclusive.
extern EM_CONFIG_CONST uint16_t HAL_ADC_maxFreqCount;
extern EM_CONFIG_CONST uint16_t HAL_ADC_minFreqCount;
inline constexpr EM_CONFIG_CONST uint16_t* EMSWLIB_EM_HAL_ADC_maxFreqCount = &HAL_ADC_maxFreqCount;
inline constexpr EM_CONFIG_CONST uint16_t* EMSWLIB_EM_HAL_ADC_minFreqCount = &HAL_ADC_minFreqCount;

// All-pass coefficients, Q30: entry i lags a sine of 45.00 + 0.02 x i Hz by exactly 90
// degrees at 4000 samples per second (read-only memory; read with EM_reactPowTableEntry).
extern const EM_ReactPow_Table G_CONSTANT;

// ---- Other engine state -------------------------------------------------------------------

// The DC-free samples of the pair being processed (the sample pointers of the phase
// configuration designate them); nothing reads an older pair's samples.
extern _iq23 phAVSamples[1];
extern _iq23 phAISamples[1];
// DC filter states: the DC estimate in _iq23 units x 65536.
extern int64_t V_dc_estimate;
extern int64_t I_dc_estimate;
extern volatile int16_t gADCOffset;      // ADC counts added to every raw result
extern volatile uint8_t phaseDataReady;  // bit 0: a finished record waits in the pong slot (none is handed over meanwhile)
extern uint8_t gemResultStatus;
extern volatile uint8_t datasendflag;    // 1: send a result frame after each interval
