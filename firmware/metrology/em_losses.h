// What the meter has lost since it started, counted where it happens (the engine, the ADC
// interrupt, the serial interrupt) and read over the line with the meter's fault record.
// Each count stops at 0xFFFF rather than wrap.
#pragma once

#include <cstdint>

struct EM_Loss_Counts {
  uint16_t handOffSkipped;     // intervals dropped: the foreground still held the previous record
  uint16_t shortIntervals;     // intervals not sent because sample pairs were lost
  uint16_t adcOverruns;        // ADC results overwritten before the interrupt read them
  uint16_t uartOverruns;       // received bytes lost to a full receiver
  uint16_t uartFramingErrors;  // received bytes with a bad stop bit
};

extern volatile EM_Loss_Counts emLossCounts;

inline void emCountLoss(volatile uint16_t& count) {
  if (count != 0xFFFFu) count = static_cast<uint16_t>(count + 1u);
}
