// The arithmetic of a calibration (plain C++): what a meter reading a reference load exactly
// would send, the errors of what it read, and the new constants from the reference and what
// it read. Used by accal and by acdesk's calibration dialog; the line's side is
// calibrationSession.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// ---- A reference as it is typed ------------------------------------------------------------

// A decimal number as a person writes it: an optional '-', digits with at most one '.',
// nothing else (no exponent, no hexadecimal, no spaces, no decimal comma). False otherwise.
bool parseDecimal(std::string_view text, double& out);

// "VOLTS,AMPS,DEGREES", each a decimal number. False, with the reason naming the field
// ("DEGREES \"0x10\" is not a decimal number"), otherwise. Ranges are the caller's.
bool parseReference(std::string_view text, Reference& ref, std::string& why);

// ---- A reference checked against the reading, as a lab checks it ---------------------------

// How far a reference may be from what the meter reads before it is taken for a mistake (a
// typo, the wrong load applied) unless the user says the correction is meant: volts and
// amperes 10 % (of the reference), the angle between current and voltage 5 degrees. Each
// with the reading's resolution beyond it (0.05 %, 0.05 degree), so that a board whose gain
// is exactly 10 % off is not refused or taken by the noise of its last digit.
inline constexpr double kLargeCorrectionPct = 10.0;
inline constexpr double kLargeCorrectionDegrees = 5.0;

// The angle by which the current lags the voltage as the meter sends it (its phase
// correction in use applied), degrees; from P and Q.
double angleSeen(const Averages& measured);

// Empty when `ref` is within the limits above of `measured`; otherwise the sentence that
// says what is off and by how much ("the meter reads 4.85 A where the reference says 5.75 A
// (-15.65 %): more than 10 % ..."). accal refuses such a reference unless
// --allow-large-correction is given; the dialog asks.
std::string largeCorrection(const Reference& ref, const Averages& measured);

// Whether a reading is of the reference's load: within the limits above, or with
// `allowLarge` within what a calibration takes at all (20 %, 10 degrees).
bool loadSeen(const Reference& ref, const Averages& measured, bool allowLarge);

// ---- Both references -----------------------------------------------------------------------

// What was read at a reference load, and the constants it was read with.
struct Measurement {
  Reference ref;
  Averages read;
  Constants with;
};

// What the meter would read at the load of `m` with constants `c` instead: each scale factor
// enters its quantity linearly, the phase correction turns (P, Q) as the meter's series
// (cos 1 - t^2/2, sin t - t^3/6) does, and S is the length of (P, Q).
Averages predicted(const Measurement& m, const Constants& c);

// How close every quantity must read to a reference for a calibration to count as verified,
// per cent: V, I, P, S, and Q where it is at least a tenth of S.
inline constexpr double kVerifiedWithinPct = 0.05;

// The first quantity of `after` more than kVerifiedWithinPct from `ref`, as a sentence ("P
// reads +0.112 % off at 230 V, 5 A, 60 degrees (more than 0.05 %)"); empty when all hold.
std::string unverified(const Reference& ref, const Averages& after);

// The first quantity that `after` leaves further from `ref` than `before` had it, and more
// than kVerifiedWithinPct off: its name ("V", "I", "P", "Q", "S") and both errors (per cent).
struct Worsened {
  std::string name;
  double beforePct = 0, afterPct = 0;
};
std::optional<Worsened> worsened(const Reference& ref, const Averages& before, const Averages& after);

// The same as a sentence ("P at 230 V, 5 A, 0 degrees would read ..."); empty when none.
std::string madeWorse(const Reference& ref, const Averages& before, const Averages& after);

// "230 V, 5 A, 60 degrees".
std::string referenceText(const Reference& ref);

// Empty when a reading can be one of a calibration at its reference: V and I within 20 %, near
// power factor 1 P within 20 % of V x I x cos, the current within 10 degrees of the angle
// (and half a degree for the reactive gain not yet set); else why not.
std::string notACalibration(const Measurement& m);

// The whole calibration at once from a measurement at power factor 1 (the first step's
// reference, within 10 degrees) and one at 30 to 80 degrees either way (the second's), both
// read with the same constants: the voltage and current gains from the first; the phase error
// e of the current channel from the active power at both, which alone is exact for any e
// (P2 / P1 = cos(t2 + e) / cos(t1 + e) with the gains the same at both); the active gain from
// the first, the reactive gain from the second, with the correction's rotation as the meter
// computes it. nullopt, with the reason, for what is no calibration (plan's checks for each
// reading), for constants outside the meter's windows around `builtIn`, and when what they
// are predicted to read at either reference is not within kVerifiedWithinPct of it.
std::optional<Constants> planBoth(const Measurement& unity, const Measurement& angled, const Constants& builtIn,
                                  std::string& why);

}  // namespace calibration
