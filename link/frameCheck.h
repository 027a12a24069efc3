// Whether 39 bytes are a frame the meter could have sent. The frame has no checksum, but its
// fields are not independent: the meter works out the apparent power from the active and
// reactive power it sends, and the power factor from the active and apparent power, so those
// must come out the same, to the last bit, when worked out again here with the engine's own
// integer functions. The frequency and the two RMS values must lie where the engine's
// arithmetic can put them. Plain C++, no Qt.
#pragma once

#include <cstdint>

// The calibration whose results the frames carry (Q24 scale factors of the RMS values).
struct FrameCalibration {
  uint32_t voltageSF;
  uint32_t currentSF;
  // The factors the meter is built with.
  static FrameCalibration builtIn();
};

enum class FrameFault : uint8_t {
  none,
  header,         // byte 0 is not the header
  voltage,        // VRMS above what the converter's full scale gives
  current,        // IRMS likewise
  frequency,      // neither 0 nor a frequency the mains-cycle window lets through
  apparentPower,  // not the root the meter takes of P^2 + Q^2
  powerFactor,    // not the ratio the meter takes of |P| and S
};

// What a fault means, for messages ("an apparent power that does not follow from P and Q").
const char* faultName(FrameFault fault);

class FrameCheck {
 public:
  explicit FrameCheck(FrameCalibration calibration = FrameCalibration::builtIn());

  // The first rule the 39 bytes at `frame` break, or none.
  FrameFault check(const uint8_t* frame) const;

  // What the engine can produce: RMS values (1/16384 V, A) up to these, frequencies
  // (0.01 Hz) from minFrequency to maxFrequency, or 0.
  uint32_t maxVrms() const { return maxVrms_; }
  uint32_t maxIrms() const { return maxIrms_; }
  uint16_t minFrequency() const { return minFrequency_; }
  uint16_t maxFrequency() const { return maxFrequency_; }

  // The frequency the engine reports for a smoothed mains period (1/256 sample) after
  // enough cycles, and the range of smoothed periods it can reach.
  static uint16_t frequencyOfPeriod(uint32_t mainPeriod);
  static uint32_t shortestPeriod();
  static uint32_t longestPeriod();

 private:
  uint32_t maxVrms_;
  uint32_t maxIrms_;
  uint16_t minFrequency_;
  uint16_t maxFrequency_;
};
