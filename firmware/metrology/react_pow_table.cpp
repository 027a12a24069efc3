// Reading an entry of the compact all-pass coefficient table (layout: EM_ReactPow_Table).
#include "metrology.h"

_iq30 EM_reactPowTableEntry(const EM_ReactPow_Table* table, uint16_t index) {
  const uint16_t anchor = static_cast<uint16_t>(index >> table->anchorShift);
  int32_t entry = table->anchorEntry[anchor];
  int32_t step = table->anchorStep[anchor];
  const int32_t bias = table->secondStepBias;
  // Anchors lie on byte boundaries of the codes (anchorShift is at least 2): one byte read
  // per four steps. The entries lie between -2^30 and 0, so no sum can overflow.
  const uint8_t* codes = table->secondStep + ((unsigned{anchor} << table->anchorShift) >> 2);
  unsigned left = index - (unsigned{anchor} << table->anchorShift);
  while (left != 0) {
    uint32_t four = *codes++;
    for (unsigned k = 0; k < 4 && left != 0; ++k, --left) {
      entry += step;  // entry n + 1
      step += static_cast<int32_t>(four & 3u) + bias;  // step n + 1
      four >>= 2;
    }
  }
  return entry;
}
