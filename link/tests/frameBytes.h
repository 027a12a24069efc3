// Result frames as the meter lays them out, for acdesk's tests and benchmarks.
#pragma once

#include <array>
#include <cstdint>

#include "em_interval.h"
#include "frame.h"
#include "result_frame.h"

// The fields in the meter's units; the header may be set to a wrong one.
struct RawFrame : result_frame::Values {
  uint8_t header = result_frame::kHeader;

  std::array<uint8_t, frameSize> bytes() const {
    static_assert(frameSize == result_frame::kSize);
    std::array<uint8_t, frameSize> f{};
    result_frame::encode(*this, f.data());
    f[0] = header;
    return f;
  }
};

// The meter's reading of 230 V, 5 A, 50 Hz, -1150 W, -200 var, 1167.26 VA, 0.9852.
inline RawFrame exampleFrame() {
  RawFrame f;
  f.VRMS = 3768320;
  f.IRMS = 81920;
  f.frequency = 5000;
  f.activePower = -588800;
  f.reactivePower = -102400;
  f.apparentPower = 597638;
  f.powerFactor = 9852;
  return f;
}

// A frame as the meter makes it from these results: S and PF worked out by the engine.
inline RawFrame meterFrame(uint32_t vrms, uint32_t irms, uint16_t frequency, int64_t activePower, int64_t reactivePower) {
  EM_Phase_Results r{};
  r.activePower = activePower;
  r.reactivePower = reactivePower;
  EM_calcApparentPower(&r);
  EM_calcPowerFactor(&r);
  RawFrame f;
  f.VRMS = vrms;
  f.IRMS = irms;
  f.frequency = frequency;
  f.activePower = activePower;
  f.reactivePower = reactivePower;
  f.apparentPower = r.apparentPower;
  f.powerFactor = r.powerFactor;
  return f;
}
