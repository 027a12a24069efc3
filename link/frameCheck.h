// Whether 39 bytes are a frame the meter could have sent. The frame has no checksum, but its
// fields are not independent: the meter works out the apparent power from the active and
// reactive power it sends, and the power factor from the active and apparent power, so those
// must come out the same, to the last bit, when worked out again here with the engine's own
// integer functions. The frequency and the two RMS values must lie where the engine's
// arithmetic can put them, and the three powers no further from zero than the RMS values of
// the same samples, times the calibration's factors, allow. Plain C++, no Qt.
#pragma once

#include <cstdint>

#include "calibration_line.h"
#include "user_config.h"

// The calibration whose results the frames carry: the meter's constants (Q24 RMS factors, Q30
// power factors, phase correction in 2^-16 rad), or, while the meter has not said which it
// uses (`told` false), any a write can leave within the meter's windows around the built-in
// constants.
struct FrameCalibration {
  uint32_t voltageSF;
  uint32_t currentSF;
  uint32_t activePowerSF = EM_CAL_ACTIVE_POWER_SF;
  uint32_t reactivePowerSF = EM_CAL_REACTIVE_POWER_SF;
  int16_t phaseCorrection = EM_CAL_PHASE_CORRECTION;
  bool told = true;

  // The constants the meter is built with.
  static FrameCalibration builtIn();
  // The constants a reply of the meter says are in use.
  static FrameCalibration of(const calibration_line::Constants& constants);
  // Not yet told: every calibration calibration_line::windowCheck lets a write leave.
  static FrameCalibration untold();
};

enum class FrameFault : uint8_t {
  none,
  header,         // byte 0 is not the header
  voltage,        // VRMS above what the converter's full scale gives
  current,        // IRMS likewise
  frequency,      // neither 0 nor a frequency the mains-cycle window lets through
  apparentPower,  // not the root the meter takes of P^2 + Q^2
  powerFactor,    // not the ratio the meter takes of |P| and S
  activeBeyondVI,    // |P| more than VRMS x IRMS and the calibration allow
  reactiveBeyondVI,  // |Q| likewise (the 90-degree voltage's own bound)
  apparentBeyondVI,  // S likewise
};

// What a fault means, for messages ("an apparent power that does not follow from P and Q").
const char* faultName(FrameFault fault);

class FrameCheck {
 public:
  explicit FrameCheck(FrameCalibration calibration = FrameCalibration::untold());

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

  // The largest |P|, |Q| and S (1/512 W, var, VA) the engine can report with these RMS
  // values (1/16384 V, A) under this calibration (frameCheck.cpp derives them).
  struct PowerBounds {
    long double active, reactive, apparent;
  };
  PowerBounds powerBounds(uint32_t vrms, uint32_t irms) const;

 private:
  uint32_t maxVrms_;
  uint32_t maxIrms_;
  uint16_t minFrequency_;
  uint16_t maxFrequency_;
  // See powerBounds.
  long double activeRatio_, reactiveRatio_;  // frame units of P (Q) per frame unit of V x I
  long double voltageStep_, currentStep_;    // one sample unit of the RMS roots, frame units
  long double activeStep_, reactiveStep_;    // what the power's truncations add, 1/512 W
  long double quadratureMargin_;              // the 90-degree voltage above VRMS, 1/16384 V
  long double rotCos_, rotSin_;               // the phase rotation's largest |cos| and |sin|
  bool rotates_;
};
