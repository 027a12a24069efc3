#include "calibration.h"

#include <poll.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "clocks.h"

namespace calibration {

namespace cl = calibration_line;

namespace {

constexpr double kPi = 3.14159265358979323846;
// How close V and I must read to the reference before the phase step (0.1 %).
constexpr double kGainsSetWithin = 0.001;
constexpr int kReplyWaitMs = 3000;
constexpr int kTries = 3;
// A frame arrives about once a second; more than this without one is a meter that is silent.
constexpr int kFrameWaitMs = 5000;

double radians(double degrees) { return degrees * kPi / 180.0; }

}  // namespace

// ---- The workflow -------------------------------------------------------------------------

Averages expected(const Reference& ref) {
  Averages a;
  const double s = ref.volts * ref.amps;
  a.v = ref.volts;
  a.i = ref.amps;
  // The meter's sign: a load that draws power reads negative.
  a.p = -s * std::cos(radians(ref.degrees));
  a.q = -s * std::sin(radians(ref.degrees));
  a.s = s;
  return a;
}

double errorPct(double measured, double exact) {
  if (exact == 0.0) return std::numeric_limits<double>::quiet_NaN();
  return (measured - exact) / exact * 100.0;
}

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

Session::Got Session::next(int timeoutMs, result_frame::Values& frame, Reply& reply, std::string& error) {
  const int64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    if (!ready_.empty()) {
      const Received r = ready_.front();
      ready_.pop_front();
      if (r.kind == Received::Kind::reply) {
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

// ---- The arithmetic ----------------------------------------------------------------------

std::optional<Step> stepFor(const Reference& ref, std::string& why) {
  const double a = std::fabs(ref.degrees);
  if (a <= 10.0) return Step::Gains;
  if (a >= 30.0 && a <= 80.0) return Step::Phase;
  why = "a reference angle of " + std::to_string(ref.degrees) +
        " degrees calls for no step: within 10 degrees the gains are set, from 30 to 80 degrees the phase";
  return std::nullopt;
}

double phaseDegrees(int16_t phaseCorrection) { return phaseCorrection / 65536.0 * 180.0 / kPi; }

int16_t phaseUnits(double degrees) {
  const double units = std::round(radians(degrees) * 65536.0);
  return static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, units)));
}

namespace {

// factor x wanted / got, rounded; nullopt when that moves the factor by more than 20 %.
std::optional<uint32_t> rescaled(uint32_t factor, double wanted, double got, const char* what, std::string& why) {
  const double ratio = wanted / got;
  if (!(got > 0.0) || !(ratio >= 1.0 / 1.2 && ratio <= 1.2)) {
    why = std::string(what) + " reads " + std::to_string(got) + " where the reference gives " + std::to_string(wanted) +
          ": more than 20 % off, not a calibration";
    return std::nullopt;
  }
  const double v = std::round(factor * ratio);
  if (v < 1.0 || v > 4294967295.0) {
    why = std::string(what) + ": the new factor does not fit";
    return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

namespace {

// False, with the reason, when the current the meter sees (`seen` rad behind the voltage,
// before its phase correction) is further from the reference angle than a channel's phase
// error can be.
bool phaseWithinReach(double seen, const Reference& ref, std::string& why) {
  if (std::fabs(seen - radians(ref.degrees)) <= radians(10.0)) return true;
  why = "the meter sees the current " + std::to_string(seen * 180.0 / kPi) + " degrees behind the voltage where the reference says " +
        std::to_string(ref.degrees) + ": more than 10 degrees off, not a calibration";
  return false;
}

}  // namespace

std::optional<Constants> plan(const Reference& ref, const Averages& m, const Constants& inUse, std::string& why) {
  const std::optional<Step> step = stepFor(ref, why);
  if (!step) return std::nullopt;
  if (!(ref.volts > 0.0) || !(ref.amps > 0.0)) {
    why = "the reference needs volts and amperes above 0";
    return std::nullopt;
  }
  // What the meter had before its phase correction turned it: the correction turned the vector
  // (P, Q) by +c, so -c undoes it.
  const double c = inUse.phaseCorrection / 65536.0;
  const double p0 = m.p * std::cos(c) + m.q * std::sin(c);
  const double q0 = m.q * std::cos(c) - m.p * std::sin(c);
  const double va = ref.volts * ref.amps;
  Constants out = inUse;
  if (*step == Step::Gains) {
    // A load far from the reference angle (the reference entered wrongly, or another load
    // applied) would put the whole cosine into the active-power gain.
    if (!phaseWithinReach(std::atan2(-q0, -p0), ref, why)) return std::nullopt;
    const auto v = rescaled(inUse.voltageSF, ref.volts, m.v, "the voltage", why);
    const auto i = v ? rescaled(inUse.currentSF, ref.amps, m.i, "the current", why) : std::nullopt;
    // Before the correction the current lags by the reference angle plus the channel's
    // error, which the correction in use puts at -c.
    const auto p = i ? rescaled(inUse.activePowerSF, va * std::cos(radians(ref.degrees) - c), -p0, "the active power", why)
                     : std::nullopt;
    if (!p) return std::nullopt;
    out.voltageSF = *v;
    out.currentSF = *i;
    out.activePowerSF = *p;
  } else {
    // The angle comes from P against V x I, so V and I must already read true: a gain error
    // left in them would be taken for a phase error.
    for (const auto& [name, got, want] : {std::tuple{"voltage", m.v, ref.volts}, std::tuple{"current", m.i, ref.amps}}) {
      if (std::fabs(got / want - 1.0) > kGainsSetWithin) {
        why = std::string("the ") + name + " reads " + std::to_string(errorPct(got, want)) +
              " % off: set the gains at power factor 1 first";
        return std::nullopt;
      }
    }
    // The angle the meter sees, from the active power alone (its gain is the one set at power
    // factor 1); its sign from the reactive power.
    const double cosine = std::fmax(-1.0, std::fmin(1.0, -p0 / va));
    const double seen = std::copysign(std::acos(cosine), -q0);
    const double channelError = seen - radians(ref.degrees);
    if (!phaseWithinReach(seen, ref, why)) return std::nullopt;
    const auto q = rescaled(inUse.reactivePowerSF, va * std::fabs(std::sin(seen)), std::fabs(q0), "the reactive power", why);
    if (!q) return std::nullopt;
    out.reactivePowerSF = *q;
    out.phaseCorrection = phaseUnits(-channelError * 180.0 / kPi);
  }
  if (!cl::acceptable(out)) {
    why = "the new constants are outside what the meter takes";
    return std::nullopt;
  }
  return out;
}

}  // namespace calibration
