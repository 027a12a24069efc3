// One meter on one serial line: open, start byte, frames, reopen once a second after a
// failure. Driven by its owner's event loop: the owner watches fd() and calls readable() when
// it has bytes, and tick() by nextTickMs(). MeterLine opens and sets up the line and writes
// the start byte; FrameReader cuts what it reads, and checks each frame against the constants
// the meter last said it uses: they are asked for at the first frame after an open or a
// silence, and hourly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame.h"
#include "meterRegisters.h"
#include "meterLine.h"
#include "gateway/options.h"

class MeterLink {
 public:
  struct Callbacks {
    // Each decoded reading, with the wall-clock time (ms since the epoch, UTC) of its read.
    std::function<void(const meterData&, int64_t wallMs)> reading;
    // Online from the first frame after an open; offline after a failure or a silence.
    std::function<void(bool online)> availability;
    std::function<void(const std::string&)> log;
    // Frames refused since the last call (said at most once a minute).
    std::function<void(uint64_t count)> rejected;
    std::function<void(uint64_t bytes)> noise;  // bytes of no frame, as said
    // A reply of the meter told the constants in use (also when they did not change).
    std::function<void(const FrameReader::ConstantsInUse&)> constants;
    // Each reply of the meter's energy registers, in stream order among the readings (a meter
    // with registers answers the read at the first frame after an open, then every
    // registersEveryMs; an older one never does).
    std::function<void(const MeterRegisters&)> registers;
  };

  MeterLink(MeterEntry entry, Callbacks callbacks);
  ~MeterLink();
  MeterLink(const MeterLink&) = delete;
  MeterLink& operator=(const MeterLink&) = delete;

  // Tries to open the line now, then keeps trying once a second. Times are ms of a
  // monotonic clock.
  void start(int64_t nowMs);
  // Closes the line; nothing more is reported.
  void stop();
  // The descriptor to watch for reading, -1 while the line is closed.
  int fd() const;
  // The line has bytes, or has hung up (the poller says so). Returns how many were read.
  std::size_t readable(int64_t nowMs, bool hungUp);
  // Reopens, notices a silent meter.
  void tick(int64_t nowMs);
  int64_t nextTickMs() const;
  // Says the frames refused and not yet said, now (before a stop).
  void sayRejected(int64_t nowMs);

  const MeterEntry& entry() const { return entry_; }
  const Callbacks& callbacks() const { return cb_; }
  // Frames refused since the start.
  uint64_t rejectedFrames() const { return reader_.counts().rejected; }
  // Of no accepted frame (nor status reply), since the start.
  uint64_t noiseBytes() const { return reader_.counts().skippedBytes - replyBytes_; }
  // The meter's own status (reset cause, resets since power-on, last fault), as its last
  // status reply said; asked for when the first frame after an open has come, then every
  // statusEveryMs while online. False before the first reply.
  bool hasMeterStatus() const { return hasStatus_; }
  const meter_status::Status& meterStatus() const { return status_; }
  bool online() const { return online_; }
  // The constants the meter last said it uses; not told since the line opened: told false.
  const FrameReader::ConstantsInUse& constantsInUse() const { return reader_.constantsInUse(); }
  // Where the line is: the device, or where the simulated meter is published.
  std::string devicePath() const;

  static constexpr int64_t reopenMs = 1000;
  // No frame for this long: offline, and the start byte goes out again (a meter that was
  // reset waits for it).
  static constexpr int64_t silenceMs = 5000;
  // Refused frames are said at most this often, while they go on.
  static constexpr int64_t rejectLogMs = 60000;
  // The meter's constants are asked for again this often while frames come.
  static constexpr int64_t constantsReadMs = 3600000;
  // The meter's status command goes out this often while the meter is online.
  static constexpr int64_t statusEveryMs = 600000;
  // The meter's energy registers are read this often while the meter is online.
  static constexpr int64_t registersEveryMs = 60000;
  // The meter takes one command at a time (a second one before its reply is lost): the next
  // waits for the reply, or this long when none came.
  static constexpr int64_t commandWaitMs = 3000;

 private:
  void tryOpen(int64_t nowMs);
  bool lineFree(int64_t nowMs) const { return commandOutMs_ == INT64_MIN || nowMs - commandOutMs_ >= commandWaitMs; }
  void fail(const std::string& why);
  void setOnline(bool online);
  void problem(const std::string& text);
  bool sendStartByte(int64_t nowMs, std::string& why);
  // Sends the status command; a line that does not take it now is asked at the next time.
  void askStatus(int64_t nowMs);
  // Sends the read of the energy registers, likewise.
  void askRegisters(int64_t nowMs);
  // The readings and register replies of cut_, in stream order.
  void deliver();
  // Says the frames refused since it last did, at most once a minute.
  void reportRejected(int64_t nowMs);
  // Says the bytes that are no frames since it last did, at most once a minute.
  void reportNoise(int64_t nowMs);
  // Asks for the constants when it is time (a frame has just come); false when the line failed.
  bool askConstants(int64_t nowMs);
  // A reply told the constants in use.
  void tookConstants();

  MeterEntry entry_;
  Callbacks cb_;
  MeterLine line_;
  FrameReader reader_;
  std::vector<Received> cut_;
  int64_t constantsDueMs_ = INT64_MIN;  // the next read of the constants; INT64_MIN: at the next frame
  uint32_t recordSeen_ = 0;  // the counter of the record last told of; 0: none, or said since
  meter_status::Status status_;
  bool hasStatus_ = false;
  uint64_t replyBytes_ = 0;        // bytes of the replies read (the reader counts them as no frame)
  uint64_t replyBytesAtOpen_ = 0;
  int64_t statusAskedMs_ = INT64_MIN;  // INT64_MIN: not yet since the line opened
  int64_t registersAskedMs_ = INT64_MIN;  // INT64_MIN: not yet since the line opened
  int64_t commandOutMs_ = INT64_MIN;  // when the command awaiting its reply went out; INT64_MIN: none
  bool open_ = false;
  bool online_ = false;
  bool stopped_ = true;
  int64_t nextOpenMs_ = 0;
  int64_t lastFrameMs_ = 0;
  int64_t lastStartByteMs_ = 0;
  uint64_t skippedAtOpen_ = 0;  // the reader's bytes passed over when the line opened
  uint64_t rejectedSaid_ = 0;  // refused frames said so far
  int64_t rejectedSaidMs_ = 0;  // when last said
  uint64_t noiseSaid_ = 0;      // bytes of no frame said since the line opened
  int64_t noiseSaidMs_ = INT64_MIN;  // when last said; INT64_MIN: never
  std::string lastProblem_;
};
