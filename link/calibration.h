// Calibration of a meter over its serial line (plain C++, POSIX): the commands and their
// replies, the averaging of result frames at a reference load, and the arithmetic that turns
// a reference and what the meter read into new constants. Used by accal and by acdesk's
// calibration dialog.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calibration_line.h"
#include "frame.h"
#include "meterLine.h"
#include "result_frame.h"

namespace calibration {

using calibration_line::Constants;
using calibration_line::Reply;

// ---- The workflow -------------------------------------------------------------------------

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

class Session {
 public:
  // A partial frame or reply followed by more than this silence is dropped (a reader that
  // joined in the middle of one).
  static constexpr int kIdleGapMs = 50;

  // `line` open, or opened before the first call.
  explicit Session(MeterLine& line) : line_(line) {}

  // Switches the frames on (the start byte).
  bool start(std::string& error);
  // Sends a command and waits for its reply (three tries, three seconds each); frames that
  // arrive meanwhile are passed over.
  std::optional<Reply> command(calibration_line::Opcode op, const Constants* constants, std::string& error);
  // The mean of the next `intervals` result frames, after the one in progress is passed
  // over. `progress` (may be empty) is told of each frame taken.
  bool average(int intervals, Averages& out, std::string& error,
               const std::function<void(int taken, int wanted)>& progress = {});

  enum class Got { Frame, Reply, Timeout, Failed };
  // The next result frame or reply that arrives within timeoutMs, as FrameReader cuts them
  // from the line; anything else is passed over. Failed: `error` says why.
  Got next(int timeoutMs, result_frame::Values& frame, Reply& reply, std::string& error);

 private:
  bool send(const uint8_t* data, std::size_t size, std::string& error);

  MeterLine& line_;
  FrameReader reader_;
  std::vector<Received> cut_;   // what the last read completed
  std::deque<Received> ready_;  // cut and not yet handed out
  int64_t lastByteMs_ = 0;
};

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
