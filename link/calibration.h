// Calibration of a meter over its serial line (plain C++, POSIX): the line itself, the
// commands and their replies, the averaging of result frames at a reference load, and the
// arithmetic that turns a reference and what the meter read into new constants. Used by
// accal and by acdesk's calibration dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "calibration_line.h"
#include "frameCheck.h"
#include "result_frame.h"

namespace calibration {

using calibration_line::Constants;
using calibration_line::Reply;

// ---- The line ---------------------------------------------------------------------------

// One meter's serial port, raw at 115200 baud 8N1, read in chunks of one frame (result frames
// and replies are both one frame long): a chunk is a reply when its CRC holds and a frame
// when the frame check finds it one the meter could have sent; anything else moves the chunk
// on by a byte, and a partial chunk followed by more than kIdleGapMs of silence is dropped
// (a reader that joined in the middle of a frame).
class MeterLine {
 public:
  static constexpr int kIdleGapMs = 50;

  MeterLine() = default;
  ~MeterLine();
  MeterLine(const MeterLine&) = delete;
  MeterLine& operator=(const MeterLine&) = delete;

  // `meter`: a device path, or sim:NAME for a simulated meter published under NAME.
  bool open(const std::string& meter, std::string& error);
  void close();
  bool isOpen() const { return fd_ >= 0; }

  bool send(const uint8_t* data, std::size_t size, std::string& error);

  enum class Got { Frame, Reply, Timeout, Failed };
  // The next result frame or reply that arrives within timeoutMs; chunks that are neither
  // (a wrong header, a reply whose CRC fails) are skipped. Failed: `error` says why.
  Got next(int timeoutMs, result_frame::Values& frame, Reply& reply, std::string& error);

 private:
  int fd_ = -1;
  FrameCheck check_;
  uint8_t chunk_[result_frame::kSize] = {};
  std::size_t fill_ = 0;
  int64_t lastByteMs_ = 0;
};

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

 private:
  MeterLine& line_;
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
