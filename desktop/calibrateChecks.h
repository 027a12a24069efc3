// The calibration dialog's checks (plain C++, no Qt): the reference fields read as decimal
// numbers within the meter's full scale, the errors a record left in the dialog's words, and
// the average of a steady load. The arithmetic it shares with accal is link's
// (calibrationPlan.h).
#pragma once

#include <optional>
#include <string>

#include "calibrationPlan.h"

namespace calibrate_checks {

// ---- The reference fields -----------------------------------------------------------------

// A plain decimal number ("230", "-4.5", ".5", "5."), as calibration::parseDecimal reads it
// (accal's), and what a field also holds as typed: spaces around it, a leading '+'.
// Exponents, hexadecimal, commas, "inf" and "nan" are not numbers here.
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

// ---- The record's effect -----------------------------------------------------------------

// The reference against the meter, what a record would read and whether it verifies are
// calibration::largeCorrection, predicted, unverified and worsened (link/calibrationPlan.h).

// The first quantity ("V", "I", "P", "Q", "S") whose error at `ref` is larger with `after` than
// with `before`, and more than calibration::kVerifiedWithinPct off (calibration::worsened),
// with both errors in the dialog's words ("I +0.000 % before, +1.000 % after"); empty when
// none. Q counts only where the reference has a reactive power of 10 % of S or more.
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
