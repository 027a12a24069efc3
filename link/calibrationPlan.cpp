#include "calibrationPlan.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

namespace calibration {

namespace cl = calibration_line;

namespace {

constexpr double kPi = 3.14159265358979323846;
// How close V and I must read to the reference before the phase step (0.1 %).
constexpr double kGainsSetWithin = 0.001;

double radians(double degrees) { return degrees * kPi / 180.0; }

// A figure for a message, with the digits that mean something: readings to 5 significant
// digits, angles to 0.01 degree, errors to 0.001 %.
std::string reading(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.5g", v);
  return b;
}
std::string angle(double degrees) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", degrees);
  return b;
}
std::string percent(double pct) {
  char b[32];
  std::snprintf(b, sizeof b, "%+.3f", pct);
  return b;
}

}  // namespace

// ---- What was read ------------------------------------------------------------------------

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

// ---- The arithmetic ----------------------------------------------------------------------

std::optional<Step> stepFor(const Reference& ref, std::string& why) {
  const double a = std::fabs(ref.degrees);
  if (a <= 10.0) return Step::Gains;
  if (a >= 30.0 && a <= 80.0) return Step::Phase;
  why = "a reference angle of " + reading(ref.degrees) +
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
    why = std::string(what) + " reads " + reading(got) + " where the reference gives " + reading(wanted) +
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
  // 10 degrees, and the rounding of the arithmetic that finds a board's 10 degrees.
  if (std::fabs(seen - radians(ref.degrees)) <= radians(10.0) + 1e-9) return true;
  why = "the meter sees the current " + angle(seen * 180.0 / kPi) + " degrees behind the voltage where the reference says " +
        reading(ref.degrees) + ": more than 10 degrees off, not a calibration";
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
        why = std::string("the ") + name + " reads " + percent(errorPct(got, want)) +
              " % off: set the gains at power factor 1 first";
        return std::nullopt;
      }
    }
    // Gain and phase together, from the active power alone. The step at power factor 1 set
    // the active gain G so that G cos(e) = cos(c) (the channel's error e, which it could not
    // tell from a gain; c the correction in use, taken for -e). Here, at angle t, the meter
    // reads R = -p0 / va = G cos(t + e) = cos(c) (cos t - sin t tan e), exactly, so
    //   tan e = (cos t - R / cos c) / sin t,
    // and the active gain loses the cos(e) / cos(c) the first step folded in. The sign of the
    // angle seen comes out of the reactive power.
    const double t = radians(ref.degrees);
    const double r = -p0 / va;
    const double e = std::atan((std::cos(t) - r / std::cos(c)) / std::sin(t));
    const double seen = t + e;
    if (!phaseWithinReach(seen, ref, why)) return std::nullopt;
    if ((seen > 0) != (-q0 > 0)) {
      why = "the reactive power has the sign of the other direction: the load is not at " + angle(ref.degrees) +
            " degrees";
      return std::nullopt;
    }
    const auto q = rescaled(inUse.reactivePowerSF, va * std::fabs(std::sin(seen)), std::fabs(q0), "the reactive power", why);
    const auto p = q ? rescaled(inUse.activePowerSF, std::cos(e), std::cos(c), "the active power", why) : std::nullopt;
    if (!p) return std::nullopt;
    out.reactivePowerSF = *q;
    out.activePowerSF = *p;
    out.phaseCorrection = phaseUnits(-e * 180.0 / kPi);
  }
  if (!cl::acceptable(out)) {
    why = "the new constants are outside what the meter takes";
    return std::nullopt;
  }
  return out;
}

}  // namespace calibration
