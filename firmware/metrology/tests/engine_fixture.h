// Shared set-up of the engine tests: a clean engine per case, a recording result-frame
// hook, and the means to drive the ADC interrupt with raw pairs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine_state.h"
#include "host_board.h"
#include "metrology.h"

// What the recording EM_sendResultFrame of the test program saw.
struct SentFrames {
  std::vector<EM_Phase_Results> results;
  void clear() { results.clear(); }
};
SentFrames& sentFrames();

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_state::restore();
    sentFrames().clear();
  }
  void TearDown() override { engine_state::restore(); }

  // The sampling rate of 4096 pairs per second and the window derived from it
  // (14979 .. 26214), for values worked out at that rate.
  static void useRate4096() {
    emAlgorithmConfig.freqSampling = 4096;
    HAL_ADC_minFreqCount = 14979;
    HAL_ADC_maxFreqCount = 26214;
  }

  // One pair through the interrupt handler: raw current (memory 0) and voltage (memory 1).
  static void feedPair(uint16_t currentRaw, uint16_t voltageRaw) {
    host_board::adcLoadPair(currentRaw, voltageRaw, 10);
    ADC0_IRQHandler();
  }

  static EM_Metrology* ping() { return gEmSWResult.phaseMetrologyPing[0]; }
  static EM_Metrology* pong() { return gEmSWResult.phaseMetrologyPong[0]; }
};
