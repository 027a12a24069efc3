// What a test or the simulation does to the simulated board.
#pragma once

#include <cstdint>

namespace host_board {

// Loads one conversion pair (raw 12-bit codes; memory 0 = current, memory 1 = voltage)
// and marks the ADC interrupt with the given pending index (10: memory 1 loaded).
void adcLoadPair(uint16_t mem0, uint16_t mem1, uint32_t pendingIndex = 10);

}  // namespace host_board
