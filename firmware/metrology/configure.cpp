// Configuration of the engine, run once by main before any interrupt is enabled.
#include "metrology.h"

EM_message_code EM_initReactPowGConstant(const EM_SW_Lib_Config_Handle* config, const EM_SW_Lib_Result_Handle* result) {
  const EM_Algorithm_Configuration* const algo = config->algorithmConfig;
  if (algo->reactPowIIRLength == 0) return EM_message_code_no_error;
  if (algo->reactPowIIRTable == nullptr) return EM_message_code_reactPowLength_error;
  const uint8_t phases = config->meterConfig->phaseLength;
  for (uint8_t i = 0; i < phases; ++i) {
    EM_Phase_Results* const phaseResult = &result->phaseResults[i];
    phaseResult->frequency = static_cast<uint16_t>(algo->mainNomFreq * 100u);  // 0.01 Hz
    EM_updateReactPowConst(result->phaseMetrologyPing[i], phaseResult, algo);
    EM_updateReactPowConst(result->phaseMetrologyPong[i], phaseResult, algo);
  }
  return EM_message_code_no_error;
}

EM_message_code EM_initOneDivSC(const EM_SW_Lib_Config_Handle* config, const EM_SW_Lib_Result_Handle* result) {
  const uint16_t rate = config->algorithmConfig->freqSampling;
  if (rate == 0) return EM_message_code_samplingFrequency_error;
  const uint8_t phases = config->meterConfig->phaseLength;
  for (uint8_t i = 0; i < phases; ++i) {
    EM_Metrology* const ping = result->phaseMetrologyPing[i];
    ping->oneDivSC = _IQ30div(1, rate);
    ping->prevSampleCount = rate;
  }
  return EM_message_code_no_error;
}

EM_message_code EM_configureEnergyMeasurement(const EM_SW_Lib_Config_Handle* config, const EM_SW_Lib_Result_Handle* result) {
  EM_message_code code = EM_initReactPowGConstant(config, result);
  if (code != EM_message_code_no_error) return code;
  code = EM_initOneDivSC(config, result);
  if (code != EM_message_code_no_error) return code;

  const EM_Meter_Configuration* const meter = config->meterConfig;
  if (meter->phaseLength == 0) return EM_message_code_phaseLength_error;
  if (meter->phaseConfigPtr == nullptr) return EM_message_code_phaseConfig_error;
  return EM_message_code_no_error;
}
