// The arithmetic of a calibration (plain C++): what a meter reading a reference load exactly
// would send, the errors of what it read, and the new constants from the reference and what
// it read. Used by accal and by acdesk's calibration dialog; the line's side is
// calibrationSession.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calibration_line.h"

namespace calibration {

using calibration_line::Constants;
using calibration_line::Reply;

// ---- What was read ------------------------------------------------------------------------

// Mean values of a run of result frames, in V, A, W, var, VA (signs as the meter sends them:
// a load that draws power reads negative P).
struct Averages {
  double v = 0, i = 0, p = 0, q = 0, s = 0;
  int intervals = 0;
};

// The true load: RMS volts and amperes, and the angle by which the current lags (degrees).
struct Reference {
  double volts = 0, amps = 0, degrees = 0;
};

// What a meter reading the reference exactly would send.
Averages expected(const Reference& ref);

// Relative error of `measured` against `exact`, per cent, of the magnitude (a negative power
// that reads too small in magnitude reads low); NaN when exact is 0.
double errorPct(double measured, double exact);

// ---- The arithmetic ----------------------------------------------------------------------

enum class Step {
  Gains,  // power factor near 1 (|angle| <= 10 degrees): voltage, current and active-power gains
  Phase,  // |angle| >= 30 degrees: phase correction and reactive gain
};

// The step a reference angle calls for; nullopt (with the reason) between the two.
std::optional<Step> stepFor(const Reference& ref, std::string& why);

// New constants from `inUse`, the reference and what the meter read with `inUse`. nullopt,
// with the reason, when the result is not sane: a reading too far from the reference (more
// than 20 % in a quantity the step sets), too little current or voltage to go by, a load
// whose angle is more than 10 degrees from the reference's, a phase correction beyond what
// the meter takes, or for the phase step V or I more than 0.1 % off (the gains are set first).
std::optional<Constants> plan(const Reference& ref, const Averages& measured, const Constants& inUse,
                              std::string& why);

// The phase correction of the constants in degrees, and back (rounded to the nearest unit).
double phaseDegrees(int16_t phaseCorrection);
int16_t phaseUnits(double degrees);

}  // namespace calibration
