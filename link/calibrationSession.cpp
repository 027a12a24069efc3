#include "calibrationSession.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "clocks.h"

namespace calibration {

namespace cl = calibration_line;

namespace {

constexpr int kReplyWaitMs = 3000;
constexpr int kTries = 3;
// A frame arrives about once a second; more than this without one is a meter that is silent.
constexpr int kFrameWaitMs = 5000;

}  // namespace

bool Session::send(const uint8_t* data, std::size_t size, std::string& error) {
  std::string why;
  if (line_.send(data, size, kReplyWaitMs, why)) return true;
  error = "writing to the meter: " + why;
  return false;
}

bool Session::start(std::string& error) {
  const uint8_t startByte = result_frame::kStartByte;
  return send(&startByte, 1, error);
}

bool Session::reopen(const std::string& port, std::string& error) {
  line_.close();
  reader_.reset();
  ready_.clear();
  cut_.clear();
  lastByteMs_ = 0;
  if (!line_.open(port, error)) return false;
  line_.dropInput();
  return start(error);
}

Session::Got Session::next(int timeoutMs, result_frame::Values& frame, Reply& reply, std::string& error) {
  const int64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    if (!ready_.empty()) {
      const Received r = ready_.front();
      ready_.pop_front();
      if (r.kind == Received::Kind::reply) {
        // Every reply carries the constants in use: the reader (followReplies) checks the
        // frames after it against them, not against the windows' widest.
        reply = r.reply;
        return Got::Reply;
      }
      frame = result_frame::decode(r.bytes.data());
      return Got::Frame;
    }
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) return Got::Timeout;
    pollfd p{line_.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = std::string("waiting for the meter: ") + std::strerror(errno);
      return Got::Failed;
    }
    if (ready == 0) return Got::Timeout;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0 || ((p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0)) {
      error = "the meter's line has closed";
      return Got::Failed;
    }
    uint8_t bytes[256];
    const ssize_t n = line_.readNow(bytes, sizeof bytes);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      error = std::string("reading from the meter: ") + (n < 0 ? std::strerror(errno) : "the line has closed");
      return Got::Failed;
    }
    const int64_t at = monotonicMs();
    if (at - lastByteMs_ > kIdleGapMs) reader_.reset();
    lastByteMs_ = at;
    reader_.feed({bytes, static_cast<std::size_t>(n)}, cut_);
    ready_.insert(ready_.end(), cut_.begin(), cut_.end());
    cut_.clear();
  }
}

std::optional<Reply> Session::command(cl::Opcode op, const Constants* constants, std::string& error) {
  uint8_t bytes[cl::kMaxCommandSize];
  const uint8_t size = cl::encodeCommand(op, constants, bytes);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (!send(bytes, size, error)) return std::nullopt;
    const int64_t deadline = monotonicMs() + kReplyWaitMs;
    for (;;) {
      const int64_t left = deadline - monotonicMs();
      if (left <= 0) break;
      result_frame::Values frame;
      Reply reply;
      const Got got = next(static_cast<int>(left), frame, reply, error);
      if (got == Got::Failed) return std::nullopt;
      if (got == Got::Timeout) break;
      if (got == Got::Reply && reply.opcode == op) return reply;
    }
  }
  error = "the meter did not answer the command (" + std::to_string(kTries) + " tries)";
  return std::nullopt;
}

bool Session::average(int intervals, Averages& out, std::string& error,
                      const std::function<void(int, int)>& progress) {
  out = Averages{};
  int taken = -1;  // the first frame may hold an interval from before the load was set
  while (taken < intervals) {
    result_frame::Values f;
    Reply reply;
    const Got got = next(kFrameWaitMs, f, reply, error);
    if (got == Got::Failed) return false;
    if (got == Got::Timeout) {
      error = "no result frame from the meter for " + std::to_string(kFrameWaitMs / 1000) + " s";
      return false;
    }
    if (got != Got::Frame) continue;
    if (++taken == 0) continue;
    out.v += static_cast<double>(f.VRMS) / result_frame::kVrms.perUnit;
    out.i += static_cast<double>(f.IRMS) / result_frame::kIrms.perUnit;
    out.p += static_cast<double>(f.activePower) / result_frame::kActivePower.perUnit;
    out.q += static_cast<double>(f.reactivePower) / result_frame::kReactivePower.perUnit;
    out.s += static_cast<double>(f.apparentPower) / result_frame::kApparentPower.perUnit;
    if (progress) progress(taken, intervals);
  }
  out.v /= intervals;
  out.i /= intervals;
  out.p /= intervals;
  out.q /= intervals;
  out.s /= intervals;
  out.intervals = intervals;
  return true;
}

}  // namespace calibration
