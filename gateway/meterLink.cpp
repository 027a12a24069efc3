#include "meterLink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "clocks.h"
#include "sim_ports.h"

MeterLink::MeterLink(MeterEntry entry, Callbacks callbacks) : entry_(std::move(entry)), cb_(std::move(callbacks)) {
  reader_.followReplies();
}

MeterLink::~MeterLink() { stop(); }

std::string MeterLink::devicePath() const {
  if (!entry_.simulated()) return entry_.device;
  return sim_ports::linkPath(sim_ports::directory(), entry_.simName);
}

void MeterLink::start(int64_t nowMs) {
  stopped_ = false;
  tryOpen(nowMs);
}

void MeterLink::stop() {
  stopped_ = true;
  line_.close();
  open_ = false;
  online_ = false;
}

int MeterLink::fd() const { return open_ ? line_.fd() : -1; }

void MeterLink::problem(const std::string& text) {
  if (text == lastProblem_) return;
  lastProblem_ = text;
  cb_.log("meter " + entry_.id + ": " + text);
}

void MeterLink::setOnline(bool online) {
  if (online == online_) return;
  online_ = online;
  if (cb_.availability) cb_.availability(online);
}

bool MeterLink::sendStartByte(int64_t nowMs, std::string& why) {
  lastStartByteMs_ = nowMs;
  return line_.sendStartByte(why);
}

void MeterLink::askStatus(int64_t nowMs) {
  if (!lineFree(nowMs)) return;  // asked at a later frame
  statusAskedMs_ = nowMs;
  commandOutMs_ = nowMs;
  uint8_t command[calibration_line::kMaxCommandSize];
  const uint8_t size = calibration_line::encodeCommand(calibration_line::kStatus, nullptr, command);
  std::string why;
  line_.send(command, size, 0, why);  // a line that cannot take it now is asked again later
}

void MeterLink::askRegisters(int64_t nowMs) {
  if (!lineFree(nowMs)) return;  // asked at a later frame
  registersAskedMs_ = nowMs;
  commandOutMs_ = nowMs;
  const std::vector<uint8_t> command = readRegistersCommand();
  std::string why;
  line_.send(command.data(), command.size(), 0, why);  // a line that cannot take it now is asked again later
}

void MeterLink::deliver() {
  // A register reply goes out after its interval's frame: the readings before it are in it.
  std::stable_sort(cut_.begin(), cut_.end(), [](const Received& a, const Received& b) { return a.at < b.at; });
  const int64_t wall = wallClockMs();
  for (const Received& r : cut_) {
    if (r.kind == Received::Kind::frame) {
      meterData d;
      decodeFields(r.bytes, d);
      cb_.reading(d, wall);
    } else if (const std::optional<MeterRegisters> m = registersOf(r); m && cb_.registers) {
      cb_.registers(*m);
    }
  }
  cut_.clear();
}

void MeterLink::tryOpen(int64_t nowMs) {
  if (stopped_ || open_) return;
  nextOpenMs_ = nowMs + reopenMs;
  const std::string device = devicePath();
  if (entry_.simulated()) {
    const sim_ports::Lookup found = sim_ports::resolve(entry_.simName);
    if (found.state != sim_ports::State::Live) {
      problem(found.reason + "; trying again every second");
      return;
    }
  }
  std::string why;
  if (!line_.openDevice(device, why, LineClaim::exclusive)) {
    if (entry_.simulated()) {
      problem("the simulated meter \"" + entry_.simName + "\" cannot be opened (" + why + "); trying again every second");
    } else {
      problem("cannot open " + device + ": " + why + "; trying again every second");
    }
    return;
  }
  if (!sendStartByte(nowMs, why)) {
    line_.close();
    problem("cannot send the start byte to " + device + ": " + why + "; trying again every second");
    return;
  }
  open_ = true;
  reader_.reset();
  reader_.forgetCalibration();  // the line may lead to another meter now
  constantsDueMs_ = INT64_MIN;
  commandOutMs_ = INT64_MIN;
  skippedAtOpen_ = reader_.counts().skippedBytes;
  replyBytesAtOpen_ = replyBytes_;
  noiseSaid_ = 0;
  lastFrameMs_ = nowMs;
  lastProblem_.clear();
  statusAskedMs_ = INT64_MIN;  // asked once the first frame shows a meter on the line
  registersAskedMs_ = INT64_MIN;
  cb_.log("meter " + entry_.id + ": " + device + " open, start byte sent");
}

void MeterLink::fail(const std::string& why) {
  if (!open_ || stopped_) return;
  line_.close();
  open_ = false;
  reader_.reset();
  setOnline(false);
  problem("line lost (" + why + "); trying again every second");
}

std::size_t MeterLink::readable(int64_t nowMs, bool hungUp) {
  if (!open_) return 0;
  // One system call per read; the lines are read by one thread only.
  static uint8_t buffer[16384];
  const ssize_t n = line_.readNow(buffer, sizeof buffer);
  // A raw line without bytes reads as 0 (no minimum count is set); so does one that hung up.
  if (n <= 0) {
    if ((n == 0 && !hungUp) || (n < 0 && (errno == EAGAIN || errno == EINTR))) return 0;
    fail(n == 0 ? std::string("the line hung up") : std::string(std::strerror(errno)));
    nextOpenMs_ = nowMs + reopenMs;
    return 0;
  }
  const std::span<const uint8_t> bytes(buffer, static_cast<std::size_t>(n));
  reader_.feed(bytes, cut_);
  bool frames = false;
  for (const Received& r : cut_) {
    if (r.kind == Received::Kind::frame) {
      frames = true;
      continue;
    }
    replyBytes_ += frameSize;
    commandOutMs_ = INT64_MIN;  // answered: the meter takes the next command
    if (r.reply.opcode == calibration_line::kStatus) {
      status_ = r.status;
      hasStatus_ = true;
    } else if (energy_line::isRegisterOpcode(r.reply.opcode)) {
      // Delivered in stream order below.
    } else {
      tookConstants();
    }
  }
  reportRejected(nowMs);
  reportNoise(nowMs);
  if (!frames) {
    deliver();
    return bytes.size();
  }
  lastFrameMs_ = nowMs;
  lastProblem_.clear();
  if (!online_) constantsDueMs_ = INT64_MIN;  // after a silence the meter may have restarted
  setOnline(true);
  deliver();
  if (!askConstants(nowMs)) nextOpenMs_ = nowMs + reopenMs;
  if (statusAskedMs_ == INT64_MIN) askStatus(nowMs);
  // At a frame, after the constants and the status: every registersEveryMs (never from a tick,
  // where a silent meter's next frame would find the line taken).
  if (registersAskedMs_ == INT64_MIN || nowMs - registersAskedMs_ >= registersEveryMs) askRegisters(nowMs);
  return bytes.size();
}

bool MeterLink::askConstants(int64_t nowMs) {
  if (!open_ || (constantsDueMs_ != INT64_MIN && nowMs < constantsDueMs_) || !lineFree(nowMs)) return true;
  constantsDueMs_ = nowMs + constantsReadMs;
  commandOutMs_ = nowMs;
  uint8_t command[calibration_line::kMaxCommandSize];
  const uint8_t size = calibration_line::encodeCommand(calibration_line::kRead, nullptr, command);
  std::string why;
  if (line_.send(command, size, 1000, why)) return true;
  fail("cannot ask for the meter's constants: " + why);
  return false;
}

void MeterLink::tookConstants() {
  const FrameReader::ConstantsInUse& c = reader_.constantsInUse();
  if (c.source == calibration_line::kRecord) {
    recordSeen_ = c.counter;
  } else if (recordSeen_ != 0) {
    // Said once: the meter lost its calibration (or it was reset), so its readings changed.
    cb_.log("meter " + entry_.id + ": runs on its built-in constants now; it had calibration record " +
            std::to_string(recordSeen_) + " before");
    recordSeen_ = 0;
  }
  if (cb_.constants) cb_.constants(c);
}

void MeterLink::reportNoise(int64_t nowMs) {
  // A wrong rate or another device gives bytes without end, a noisy line a few between frames:
  // said when more than two frames' worth came, then at most once a minute while they go on,
  // in bytes (noise makes no frames to count).
  const uint64_t skipped = reader_.counts().skippedBytes - skippedAtOpen_ - (replyBytes_ - replyBytesAtOpen_);
  if (skipped <= noiseSaid_ + 2 * frameSize) return;
  if (noiseSaidMs_ != INT64_MIN && nowMs - noiseSaidMs_ < rejectLogMs) return;
  const uint64_t fresh = skipped - noiseSaid_;
  cb_.log("meter " + entry_.id + ": bytes arrive that are no frames; is this a meter? (" + std::to_string(fresh) +
          " bytes, " + std::to_string(skipped) + " since the line opened)");
  if (cb_.noise) cb_.noise(fresh);
  noiseSaid_ = skipped;
  noiseSaidMs_ = nowMs;
}

void MeterLink::reportRejected(int64_t nowMs) {
  // The first refusal at once, then what came in each minute while refusals go on.
  if (rejectedSaid_ > 0 && nowMs - rejectedSaidMs_ < rejectLogMs) return;
  sayRejected(nowMs);
}

void MeterLink::sayRejected(int64_t nowMs) {
  const uint64_t rejected = reader_.counts().rejected;
  if (rejected == rejectedSaid_) return;
  const uint64_t fresh = rejected - rejectedSaid_;
  if (cb_.rejected) cb_.rejected(fresh);
  cb_.log("meter " + entry_.id + ": " + std::to_string(fresh) + (fresh == 1 ? " frame" : " frames") +
          " rejected (the last: " + faultName(reader_.lastFault()) + "); " + std::to_string(rejected) +
          " since the start");
  rejectedSaid_ = rejected;
  rejectedSaidMs_ = nowMs;
}

int64_t MeterLink::nextTickMs() const {
  if (stopped_) return INT64_MAX;
  if (!open_) return nextOpenMs_;
  // Online: the moment it would fall silent; silent: the next start byte.
  int64_t next = (online_ ? lastFrameMs_ : std::max(lastFrameMs_, lastStartByteMs_)) + silenceMs;
  if (reader_.counts().rejected != rejectedSaid_) next = std::min(next, rejectedSaidMs_ + rejectLogMs);
  if (online_ && statusAskedMs_ != INT64_MIN) next = std::min(next, statusAskedMs_ + statusEveryMs);
  return next;
}

void MeterLink::tick(int64_t nowMs) {
  if (stopped_) return;
  if (!open_) {
    if (nowMs >= nextOpenMs_) tryOpen(nowMs);
    return;
  }
  reportRejected(nowMs);
  if (nowMs - lastFrameMs_ < silenceMs) {
    if (online_ && statusAskedMs_ != INT64_MIN && nowMs - statusAskedMs_ >= statusEveryMs) askStatus(nowMs);
    return;
  }
  setOnline(false);
  commandOutMs_ = INT64_MIN;  // a silent meter may have restarted and lost the command it held
  if (nowMs - lastStartByteMs_ >= silenceMs) {
    std::string why;
    if (!sendStartByte(nowMs, why)) {
      fail(why);
      nextOpenMs_ = nowMs + reopenMs;
      return;
    }
    problem("no frame for more than " + std::to_string(silenceMs / 1000) + " s; sending the start byte again every " +
            std::to_string(silenceMs / 1000) + " s");
  }
}
