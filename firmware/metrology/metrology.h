// Operations of the metrology engine that the rest of the firmware calls.
#pragma once

#include <cstdint>

#include "meter.h"

// ---- Configuration (once, before any interrupt is enabled) --------------------------------

// Nominal frequency and all-pass coefficients of every phase, reciprocal of the nominal
// sample count, then the checks of the meter configuration. The first
// failing step's code is returned; what earlier steps wrote stays written. Any code other
// than EM_message_code_no_error means the engine must not be started.
EM_message_code EM_configureEnergyMeasurement(const EM_SW_Lib_Config_Handle* config,
                                              const EM_SW_Lib_Result_Handle* result);

// Per phase: frequency = mainNomFreq x 100 and the coefficient for it in both records.
// Nothing is done for an empty table; a table length without a table gives 22.
EM_message_code EM_initReactPowGConstant(const EM_SW_Lib_Config_Handle* config,
                                         const EM_SW_Lib_Result_Handle* result);

// Per phase, in the ping record: oneDivSC = 1 / freqSampling (Q30), prevSampleCount =
// freqSampling. A sampling rate of 0 gives 21.
EM_message_code EM_initOneDivSC(const EM_SW_Lib_Config_Handle* config, const EM_SW_Lib_Result_Handle* result);

// Entry `index` of a compact coefficient table (index below the table's length): the
// anchor at or below it, advanced step by step. At most 2^anchorShift - 1 steps.
_iq30 EM_reactPowTableEntry(const EM_ReactPow_Table* table, uint16_t index);

// Chooses reactPowGConst of metro from the coefficient table by result->frequency, unless
// the mains period has not moved (non-zero and equal to prevMainPeriod). Used by the
// configuration and once per interval on the pong record.
inline void EM_updateReactPowConst(EM_Metrology* metro, EM_Phase_Results* result,
                                   const EM_Algorithm_Configuration* algo) {
  if (metro->mainPeriod != 0 && metro->mainPeriod == metro->prevMainPeriod) return;
  metro->prevMainPeriod = metro->mainPeriod;
  // An empty or missing table leaves the coefficient as it is rather than reading outside it.
  if (algo->reactPowIIRLength == 0 || algo->reactPowIIRTable == nullptr) return;
  const uint16_t f = result->frequency;  // 0.01 Hz
  uint16_t index = 0;
  if (f >= algo->reactPowIIRMinFreq) {
    // A difference of 32768 or more turns negative here and ends as a large index, which
    // is clamped like any other index beyond the table.
    const int16_t d = static_cast<int16_t>(f - algo->reactPowIIRMinFreq);
    index = static_cast<uint16_t>(d >> algo->reactPowIIRShift);
    if (index >= algo->reactPowIIRLength) index = static_cast<uint16_t>(algo->reactPowIIRLength - 1u);
  }
  metro->reactPowGConst = EM_reactPowTableEntry(algo->reactPowIIRTable, index);
}

// ---- Running ------------------------------------------------------------------------------

// The ADC interrupt: one sample pair (memory 0 current, memory 1 voltage) per call.
// C linkage so that the vector table and a simulated board find it by name.
extern "C" void ADC0_IRQHandler(void);

// Interval results of phase phaseIdx from its pong record into its EM_Phase_Results, the
// record cleared for its next use, and the result frame sent when datasendflag is 1 (an
// interval that lost pairs is counted in emLossCounts.shortIntervals instead). Called
// by the foreground once bit 0 of phaseDataReady is set; the caller clears that bit.
// C linkage, like the handler: the emulator harness measures it by name.
extern "C" void EM_processForegroundData(uint8_t phaseIdx);
