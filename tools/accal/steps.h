// accal's procedures on an open session: the constants shown, the reset, one step of the
// calibration at the load applied, and both steps in one run with the loads applied in turn.
#pragma once

#include <string>
#include <vector>

#include "calibrationSession.h"

namespace accal {

// Exit statuses (listed by --help).
inline constexpr int kVerified = 0;        // written (or reset) and verified, or the constants shown
inline constexpr int kNothingWritten = 1;  // refused or failed before anything was written
inline constexpr int kBadCommandLine = 2;
inline constexpr int kNotVerified = 3;     // written (or reset), or possibly written, but not verified

struct Run {
  std::string meter;                             // as given: reopened when the line closes during a wait
  std::vector<calibration::Reference> references;  // one, or the power-factor-1 one and the angled one
  int intervals = 10;
  bool allowLargeCorrection = false;
  int waitSeconds = 300;  // for each load that is to be applied
};

int show(calibration::Session& session);
int reset(calibration::Session& session);
int oneStep(calibration::Session& session, const Run& run);
int bothSteps(calibration::Session& session, const Run& run);

}  // namespace accal
