// A calibration over the meter's serial line (plain C++, POSIX): the start byte, commands
// with their replies, and the averaging of result frames at a reference load, on a MeterLine
// read through FrameReader. Used by accal.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calibrationPlan.h"
#include "calibration_line.h"
#include "frame.h"
#include "meterLine.h"
#include "result_frame.h"

namespace calibration {

class Session {
 public:
  // A partial frame or reply followed by more than this silence is dropped (a reader that
  // joined in the middle of one).
  static constexpr int kIdleGapMs = 50;

  // `line` open, or opened before the first call.
  explicit Session(MeterLine& line) : line_(line) { reader_.followReplies(); }

  // Switches the frames on (the start byte).
  bool start(std::string& error);
  // The line closed again and opened anew on `port` (a meter that was restarted, or a
  // simulated one started again under its name): what was cut or half cut from the old line
  // is dropped, and the frames are switched on. False, with the reason, when it cannot open.
  bool reopen(const std::string& port, std::string& error);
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

}  // namespace calibration
