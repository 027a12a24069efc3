// Builds result frames as the meter lays them out, for tests and benchmarks.
#pragma once

#include <array>
#include <cstdint>

#include "frame.h"

struct RawFrame {
  uint8_t header = 128;
  uint32_t vrms = 0;
  uint32_t irms = 0;
  uint16_t frequency = 0;
  int64_t activePower = 0;
  int64_t reactivePower = 0;
  int64_t apparentPower = 0;
  int32_t powerFactor = 0;

  std::array<uint8_t, frameSize> bytes() const {
    std::array<uint8_t, frameSize> f{};
    std::size_t at = 0;
    auto put = [&](uint64_t v, int width) {
      for (int k = 0; k < width; ++k) f[at++] = static_cast<uint8_t>(v >> (8 * k));
    };
    put(header, 1);
    put(vrms, 4);
    put(irms, 4);
    put(frequency, 2);
    put(static_cast<uint64_t>(activePower), 8);
    put(static_cast<uint64_t>(reactivePower), 8);
    put(static_cast<uint64_t>(apparentPower), 8);
    put(static_cast<uint32_t>(powerFactor), 4);
    return f;
  }
};

// The meter's reading of 230 V, 5 A, 50 Hz, -1150 W, -200 var, 1167.26 VA, 0.9852.
inline RawFrame exampleFrame() { return {128, 3768320, 81920, 5000, -588800, -102400, 597638, 9852}; }
