// The calibration dialog's checks (plain C++, no Qt): the reference fields read as decimal
// numbers within the meter's full scale, the reference against what the meter reads, the
// errors a record would leave, and the average of a steady load.
#pragma once

#include <optional>
#include <string>

#include "calibrationPlan.h"

namespace calibrate_checks {

// ---- The reference fields -----------------------------------------------------------------

// A plain decimal number ("230", "-4.5", ".5", "5."): digits, at most one point, an optional
// sign, spaces around it. Exponents, hexadecimal, commas, "inf" and "nan" are not numbers here.
std::optional<double> parseDecimal(const std::string& text);

// The RMS full scale of the meter with the constants `c` (V, A): the sine whose peak reaches
// the converter's last code.
struct FullScale {
  double volts = 0, amps = 0;
};
FullScale fullScale(const calibration::Constants& c);

// What is wrong with a field's text; empty when it holds a value the dialog takes.
std::string voltsProblem(const std::string& text, const FullScale& fs);
std::string ampsProblem(const std::string& text, const FullScale& fs);
std::string degreesProblem(const std::string& text);
// The intervals to average: a whole number from 1 to kMaxIntervals (digits only).
inline constexpr int kMaxIntervals = 600;
std::optional<int> parseIntervals(const std::string& text);
std::string intervalsProblem(const std::string& text);

// ---- The reference against the meter -----------------------------------------------------

// A reference that a lab would not take without a second look: a voltage or current more than
// 10 % from what the meter reads, or an angle more than 5 degrees from the one it sees. The
// text says what differs; empty when nothing does. (accal's --allow-large-correction is the
// same question on its command line.)
inline constexpr double kLargeCorrectionPct = 10.0;
inline constexpr double kLargeAngleDegrees = 5.0;
std::string largeCorrection(const calibration::Reference& ref, const calibration::Averages& measured);

// ---- The record's effect -----------------------------------------------------------------

// What the meter would read with `next` where it read `measured` with `inUse`: the RMS values
// scale with their factors; the powers are turned back by the correction in use, scaled, and
// turned by the new one (as the engine does it), S their magnitude.
calibration::Averages predicted(const calibration::Averages& measured, const calibration::Constants& inUse,
                                const calibration::Constants& next);

// The first quantity ("V", "I", "P", "Q", "S") whose error at `ref` would be larger with
// `after` than with `before` (by more than 0.001 percentage points), with both errors; empty
// when none. Q counts only where the reference has a reactive power of 10 % of S or more.
std::string worseAfter(const calibration::Reference& ref, const calibration::Averages& before,
                       const calibration::Averages& after);

// ---- A steady load -----------------------------------------------------------------------

// The mean of the frames of one load. A frame further from the mean of those before than the
// load's own noise (6 standard deviations of the frames so far, from the third on; 0.5 % before
// that; at least 0.02 % and two counts of the field) is a load that changed: the average starts
// again from the next frame.
class SteadyAverage {
 public:
  enum class Took { Taken, Restarted };
  void clear() { *this = SteadyAverage{}; }
  Took add(const calibration::Averages& frame);
  int count() const { return n_; }
  calibration::Averages mean() const;
  // The quantity whose change restarted the average last ("V", "I", "P"), and by how much (%).
  const std::string& changed() const { return changed_; }
  double changedPct() const { return changedPct_; }

 private:
  int n_ = 0;
  double mean_[5] = {};
  double m2_[5] = {};  // sums of squared deviations (Welford)
  std::string changed_;
  double changedPct_ = 0;
};

}  // namespace calibrate_checks
