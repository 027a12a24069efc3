// Compile-time check of adc_isr_layout.h against the engine's records and constants.
#include <cstddef>

#include "adc_isr_layout.h"
#include "em_sample.h"
#include "meter.h"

static_assert(offsetof(EM_Metrology, sampleCount) == EMO_SAMPLE_COUNT);
static_assert(offsetof(EM_Metrology, actPowDotProd) == EMO_ACT_POW_DOT);
static_assert(offsetof(EM_Metrology, reactPowDotProd) == EMO_REACT_POW_DOT);
static_assert(offsetof(EM_Metrology, vDotProd) == EMO_V_DOT);
static_assert(offsetof(EM_Metrology, iDotProd) == EMO_I_DOT);
static_assert(offsetof(EM_Metrology, cycleSampleCount) == EMO_CYCLE_SAMPLE_COUNT);
static_assert(offsetof(EM_Metrology, reactPowGConst) == EMO_REACT_POW_G);
static_assert(offsetof(EM_Metrology, mainPeriod) == EMO_MAIN_PERIOD);
static_assert(offsetof(EM_Metrology, prevMainPeriod) == EMO_PREV_MAIN_PERIOD);
static_assert(offsetof(EM_Metrology, oneDivSC) == EMO_ONE_DIV_SC);
static_assert(offsetof(EM_Metrology, prevSampleCount) == EMO_PREV_SAMPLE_COUNT);
static_assert(offsetof(EM_Metrology, cycleCount) == EMO_CYCLE_COUNT);
static_assert(offsetof(EM_Phase_BG_Results, reactPowPrevV90) == EMO_BG_PREV_V90);
static_assert(offsetof(EM_Phase_BG_Results, vPrevSample) == EMO_BG_PREV_V);
static_assert(offsetof(EM_Phase_Configuration, currentSamplePtr) == EMO_PH_CURRENT_PTR);
static_assert(offsetof(EM_Phase_Configuration, voltageSamplePtr) == EMO_PH_VOLTAGE_PTR);
static_assert(offsetof(EM_SW_Lib_Config_Handle, algorithmConfig) == EMO_CFG_ALGORITHM);
static_assert(offsetof(EM_SW_Lib_Config_Handle, meterConfig) == EMO_CFG_METER);
static_assert(offsetof(EM_Meter_Configuration, phaseConfigPtr) == EMO_METER_PHASE_CONFIG);
static_assert(offsetof(EM_Algorithm_Configuration, mainNomFreq) == EMO_ALGO_MAIN_NOM_FREQ);
static_assert(offsetof(EM_SW_Lib_Result_Handle, phaseBGResults) == EMO_RES_BG);
static_assert(offsetof(EM_SW_Lib_Result_Handle, phaseMetrologyPing) == EMO_RES_PING);
static_assert(offsetof(EM_SW_Lib_Result_Handle, phaseMetrologyPong) == EMO_RES_PONG);
// adc_isr.S stores the two sample pointers with one STM and walks the four sums in turn.
static_assert(EMO_PH_VOLTAGE_PTR == EMO_PH_CURRENT_PTR + 4);
static_assert(EMO_REACT_POW_DOT == EMO_ACT_POW_DOT + 8 && EMO_V_DOT == EMO_REACT_POW_DOT + 8 &&
              EMO_I_DOT == EMO_V_DOT + 8);
static_assert(EM_GLITCH_LIMIT == (1u << EMO_GLITCH_LIMIT_LOG2));
static_assert(EM_MAX_INTERVAL_SAMPLES == EMO_MAX_INTERVAL_SAMPLES);
static_assert(sizeof(gADCOffset) == 2 && sizeof(phAWriteIIdx) == 1 && sizeof(phaseDataReady) == 1);
static_assert(sizeof(EMSWLIB_EM_HAL_ADC_minFreqCount) == 4 && sizeof(*EMSWLIB_EM_HAL_ADC_minFreqCount) == 2);
