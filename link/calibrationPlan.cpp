#include "calibrationPlan.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>
#include <utility>

namespace calibration {

namespace cl = calibration_line;

namespace {

constexpr double kPi = 3.14159265358979323846;
// How close V and I must read to the reference before the phase step (0.1 %).
constexpr double kGainsSetWithin = 0.001;

double radians(double degrees) { return degrees * kPi / 180.0; }
// The angle from P against Q is off by up to this while the reactive gain is not set (a
// reactive factor 1 % from the active one moves 10 degrees by 0.1 degree): 0.5 degree.
constexpr double kGainsUnsetSlack = 0.5 * kPi / 180.0;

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

// False, with the reason, when `got` is more than 20 % from `wanted` (or not above 0).
bool within20Pct(double wanted, double got, const char* what, std::string& why) {
  const double ratio = wanted / got;
  if (got > 0.0 && ratio >= 1.0 / 1.2 && ratio <= 1.2) return true;
  why = std::string(what) + " reads " + reading(got) + " where the reference gives " + reading(wanted) +
        ": more than 20 % off, not a calibration";
  return false;
}

// factor x wanted / got, rounded; nullopt when that moves the factor by more than 20 %.
std::optional<uint32_t> rescaled(uint32_t factor, double wanted, double got, const char* what, std::string& why) {
  if (!within20Pct(wanted, got, what, why)) return std::nullopt;
  const double ratio = wanted / got;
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
// error can be. `slack` (rad) beyond the 10 degrees where the angle comes from P against Q,
// whose gains may not agree yet.
bool phaseWithinReach(double seen, const Reference& ref, std::string& why, double slack = 0.0) {
  // 10 degrees, and the rounding of the arithmetic that finds a board's 10 degrees.
  if (std::fabs(seen - radians(ref.degrees)) <= radians(10.0) + slack + 1e-9) return true;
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
    if (!phaseWithinReach(std::atan2(-q0, -p0), ref, why, kGainsUnsetSlack)) return std::nullopt;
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

namespace calibration {

namespace {

// Cosine and sine of a phase correction as the meter computes them (its series to the second
// and third power), and the length of that vector.
struct Turn {
  double cosine, sine;
  double length() const { return std::hypot(cosine, sine); }
};

Turn meterTurn(int16_t phaseCorrection) {
  const double t = phaseCorrection / 65536.0;
  return {1.0 - t * t / 2.0, t - t * t * t / 6.0};
}

// (P, Q) of a reading before the correction it was read with turned it.
std::pair<double, double> unturned(const Averages& a, int16_t phaseCorrection) {
  const Turn r = meterTurn(phaseCorrection);
  const double n = r.cosine * r.cosine + r.sine * r.sine;
  return {(a.p * r.cosine + a.q * r.sine) / n, (a.q * r.cosine - a.p * r.sine) / n};
}

// `factor` x ratio, rounded; nullopt when it does not fit a factor.
std::optional<uint32_t> scaled(uint32_t factor, double ratio, const char* what, std::string& why) {
  const double v = std::round(factor * ratio);
  if (!(v >= 1.0 && v <= 4294967295.0)) {
    why = std::string(what) + ": the new factor does not fit";
    return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// A quantity's row for the checks after a calibration: Q only where it is at least a tenth
// of S (near power factor 1 its relative error means nothing).
struct Quantity {
  const char* name;
  double Averages::*field;
};
constexpr Quantity kQuantities[] = {
    {"V", &Averages::v}, {"I", &Averages::i}, {"P", &Averages::p}, {"Q", &Averages::q}, {"S", &Averages::s}};

bool counts(const Quantity& k, const Averages& exact) {
  return k.field != &Averages::q || std::fabs(exact.q) >= 0.1 * exact.s;
}

}  // namespace

bool parseDecimal(std::string_view text, double& out) {
  std::size_t at = text.starts_with('-') ? 1 : 0;
  int digits = 0, points = 0;
  for (std::size_t k = at; k < text.size(); ++k) {
    if (text[k] >= '0' && text[k] <= '9') {
      ++digits;
    } else if (text[k] == '.') {
      ++points;
    } else {
      return false;
    }
  }
  if (digits == 0 || points > 1) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool parseReference(std::string_view text, Reference& ref, std::string& why) {
  static constexpr const char* kFields[] = {"VOLTS", "AMPS", "DEGREES"};
  double values[3] = {};
  std::size_t from = 0;
  int n = 0;
  for (;; ++n) {
    const std::size_t comma = text.find(',', from);
    const std::string_view part = text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (n < 3) {
      if (part.empty()) {
        why = std::string(kFields[n]) + " is missing (VOLTS,AMPS,DEGREES: three decimal numbers)";
        return false;
      }
      if (!parseDecimal(part, values[n])) {
        why = std::string(kFields[n]) + " \"" + std::string(part) + "\" is not a decimal number (VOLTS,AMPS,DEGREES)";
        return false;
      }
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (n != 2) {
    why = "VOLTS,AMPS,DEGREES: three decimal numbers, not " + std::to_string(n + 1);
    return false;
  }
  ref = Reference{values[0], values[1], values[2]};
  return true;
}

double angleSeen(const Averages& m) { return std::atan2(-m.q, -m.p) * 180.0 / kPi; }

std::string largeCorrection(const Reference& ref, const Averages& m) {
  std::string out;
  const auto add = [&](const std::string& s) { out += (out.empty() ? "" : "; ") + s; };
  for (const auto& [name, unit, got, want] :
       {std::tuple{"voltage", "V", m.v, ref.volts}, std::tuple{"current", "A", m.i, ref.amps}}) {
    const double e = errorPct(got, want);
    if (!(std::fabs(e) <= kLargeCorrectionPct + kVerifiedWithinPct)) {
      add(std::string("the meter reads a ") + name + " of " + reading(got) + " " + unit + " where the reference says " +
          reading(want) + " " + unit + " (" + percent(e) + " %)");
    }
  }
  double off = angleSeen(m) - ref.degrees;
  off -= 360.0 * std::round(off / 360.0);
  if (!(std::fabs(off) <= kLargeCorrectionDegrees + 0.05)) {
    add("the meter sees the current " + angle(angleSeen(m)) + " degrees behind the voltage where the reference says " +
        reading(ref.degrees));
  }
  if (!out.empty()) {
    out += ": more than " + reading(kLargeCorrectionPct) + " % or " + reading(kLargeCorrectionDegrees) +
           " degrees from what the meter reads, taken for a mistake";
  }
  return out;
}

bool loadSeen(const Reference& ref, const Averages& m, bool allowLarge) {
  if (!allowLarge) return largeCorrection(ref, m).empty();
  double off = angleSeen(m) - ref.degrees;
  off -= 360.0 * std::round(off / 360.0);
  std::string why;
  return std::fabs(off) <= 10.0 && within20Pct(ref.volts, m.v, "", why) && within20Pct(ref.amps, m.i, "", why);
}

std::string referenceText(const Reference& ref) {
  return reading(ref.volts) + " V, " + reading(ref.amps) + " A, " + reading(ref.degrees) + " degrees";
}

Averages predicted(const Measurement& m, const Constants& c) {
  const Constants& w = m.with;
  const auto [p0, q0] = unturned(m.read, w.phaseCorrection);
  const double p = p0 * c.activePowerSF / w.activePowerSF, q = q0 * c.reactivePowerSF / w.reactivePowerSF;
  const Turn r = meterTurn(c.phaseCorrection);
  Averages a;
  a.v = m.read.v * c.voltageSF / w.voltageSF;
  a.i = m.read.i * c.currentSF / w.currentSF;
  a.p = p * r.cosine - q * r.sine;
  a.q = q * r.cosine + p * r.sine;
  a.s = std::hypot(a.p, a.q);
  a.intervals = m.read.intervals;
  return a;
}

std::string unverified(const Reference& ref, const Averages& after) {
  const Averages exact = expected(ref);
  for (const Quantity& k : kQuantities) {
    if (!counts(k, exact)) continue;
    const double e = errorPct(after.*k.field, exact.*k.field);
    if (!(std::fabs(e) <= kVerifiedWithinPct)) {
      return std::string(k.name) + " reads " + percent(e) + " % off at " + referenceText(ref) + " (more than " +
             reading(kVerifiedWithinPct) + " %)";
    }
  }
  return {};
}

std::optional<Worsened> worsened(const Reference& ref, const Averages& before, const Averages& after) {
  const Averages exact = expected(ref);
  for (const Quantity& k : kQuantities) {
    if (!counts(k, exact)) continue;
    const double b = errorPct(before.*k.field, exact.*k.field), a = errorPct(after.*k.field, exact.*k.field);
    if (std::fabs(a) > kVerifiedWithinPct && !(std::fabs(a) <= std::fabs(b))) return Worsened{k.name, b, a};
  }
  return std::nullopt;
}

std::string madeWorse(const Reference& ref, const Averages& before, const Averages& after) {
  const std::optional<Worsened> w = worsened(ref, before, after);
  if (!w) return {};
  return w->name + " at " + referenceText(ref) + " would read " + percent(w->afterPct) + " % off, where it reads " +
         percent(w->beforePct) + " % now";
}

std::string notACalibration(const Measurement& m) {
  std::string why;
  const auto [p0, q0] = unturned(m.read, m.with.phaseCorrection);
  const double t = radians(m.ref.degrees);
  if (!within20Pct(m.ref.volts, m.read.v, "the voltage", why) || !within20Pct(m.ref.amps, m.read.i, "the current", why))
    return why;
  // Near power factor 1 the active power against what the voltage and current read (gains of
  // 10 % in both take P 20 % off by themselves).
  if (std::fabs(m.ref.degrees) <= 10.0 &&
      !within20Pct(m.read.v * m.read.i * std::cos(t - m.with.phaseCorrection / 65536.0), -p0, "the active power", why))
    return why;
  if (!phaseWithinReach(std::atan2(-q0, -p0), m.ref, why, kGainsUnsetSlack)) return why;
  return {};
}

std::optional<Constants> planBoth(const Measurement& unity, const Measurement& angled, const Constants& builtIn,
                                  std::string& why) {
  const std::optional<Step> first = stepFor(unity.ref, why);
  if (!first) return std::nullopt;
  const std::optional<Step> second = stepFor(angled.ref, why);
  if (!second) return std::nullopt;
  if (*first != Step::Gains || *second != Step::Phase) {
    why = "the first reference must be within 10 degrees of power factor 1, the second from 30 to 80 degrees";
    return std::nullopt;
  }
  if (!(unity.with == angled.with)) {
    why = "the two references were read with different constants";
    return std::nullopt;
  }
  for (const Reference* ref : {&unity.ref, &angled.ref}) {
    if (!(ref->volts > 0.0) || !(ref->amps > 0.0)) {
      why = "the reference needs volts and amperes above 0";
      return std::nullopt;
    }
  }
  const Constants& c = unity.with;
  const double t1 = radians(unity.ref.degrees), t2 = radians(angled.ref.degrees);
  const double va1 = unity.ref.volts * unity.ref.amps, va2 = angled.ref.volts * angled.ref.amps;
  const auto [p1, q1] = unturned(unity.read, c.phaseCorrection);
  const auto [p2, q2] = unturned(angled.read, c.phaseCorrection);
  for (const Measurement* m : {&unity, &angled}) {
    why = notACalibration(*m);
    if (!why.empty()) return std::nullopt;
  }
  // The phase error from the active power alone: x = -P / VA = K cos(t + e) at both loads.
  const double x1 = -p1 / va1, x2 = -p2 / va2;
  const double r = x2 / x1;
  const double e = std::atan((std::cos(t2) - r * std::cos(t1)) / (std::sin(t2) - r * std::sin(t1)));
  if (!phaseWithinReach(t2 + e, angled.ref, why)) return std::nullopt;
  if ((t2 + e > 0) != (-q2 > 0)) {
    why = "the reactive power has the sign of the other direction: the load is not at " + angle(angled.ref.degrees) +
          " degrees";
    return std::nullopt;
  }
  if (!within20Pct(angled.read.v * angled.read.i * std::fabs(std::sin(t2 + e)), std::fabs(q2), "the reactive power", why))
    return std::nullopt;
  // The correction nearest to -e as the meter turns it; the length of its turn is taken out
  // of both power gains.
  int16_t units = phaseUnits(-e * 180.0 / kPi);
  for (int k = units - 3; k <= units + 3; ++k) {
    if (k < -cl::kMaxPhaseCorrection || k > cl::kMaxPhaseCorrection) continue;
    const Turn a = meterTurn(static_cast<int16_t>(k)), b = meterTurn(units);
    if (std::fabs(std::atan2(a.sine, a.cosine) + e) < std::fabs(std::atan2(b.sine, b.cosine) + e))
      units = static_cast<int16_t>(k);
  }
  const double length = meterTurn(units).length();
  const double kp = x1 / std::cos(t1 + e), kq = (-q2 / va2) / std::sin(t2 + e);
  const auto v = scaled(c.voltageSF, unity.ref.volts / unity.read.v, "the voltage", why);
  const auto i = v ? scaled(c.currentSF, unity.ref.amps / unity.read.i, "the current", why) : std::nullopt;
  const auto p = i ? scaled(c.activePowerSF, 1.0 / (kp * length), "the active power", why) : std::nullopt;
  const auto q = p ? scaled(c.reactivePowerSF, 1.0 / (kq * length), "the reactive power", why) : std::nullopt;
  if (!q) return std::nullopt;
  const Constants out{*v, *i, *p, *q, units};
  if (!cl::acceptable(out)) {
    why = "the new constants are outside what the meter takes (a phase error of " + angle(e * 180.0 / kPi) + " degrees)";
    return std::nullopt;
  }
  if (cl::windowCheck(out, cl::windowsAround(builtIn)) != cl::kDone) {
    why = "the board is beyond what the meter takes: the new constants lie outside its windows around the built-in ones"
          " (30 % in each factor, 10 degrees of phase)";
    return std::nullopt;
  }
  // What they would read at both references, worked out from what was read there.
  for (const Measurement* m : {&unity, &angled}) {
    const Averages after = predicted(*m, out);
    if (const std::string worse = madeWorse(m->ref, m->read, after); !worse.empty()) {
      why = "the new constants would leave a reference worse: " + worse;
      return std::nullopt;
    }
    if (const std::string left = unverified(m->ref, after); !left.empty()) {
      why = "the new constants would not hold: " + left;
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace calibration
