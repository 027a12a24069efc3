#include "calibrateChecks.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <tuple>


namespace calibrate_checks {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPeakCounts = 2047.0;  // the largest swing from mid-scale of a 12-bit code

// Figures with the digits that mean something: 5 significant digits, angles to 0.01 degree.
std::string figure(double v) {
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

std::string numberProblem(const std::string& text, const char* what, const char* example,
                          std::optional<double>& value) {
  value = parseDecimal(text);
  if (!value) return std::string("a decimal number of ") + what + ", such as " + example;
  return {};
}

}  // namespace

std::optional<double> parseDecimal(const std::string& text) {
  static const std::regex decimal(R"(\s*[+-]?(\d+\.?\d*|\.\d+)\s*)");
  if (!std::regex_match(text, decimal)) return std::nullopt;
  // Digits and a point only: strtod reads them the same in every locale that has a point.
  return std::strtod(text.c_str(), nullptr);
}

FullScale fullScale(const calibration::Constants& c) {
  // A converter count is SF / 2^26 volts or amperes (Q24 factor, 12-bit codes in Q14 samples);
  // the full scale is the sine whose peak is 2047 counts from mid-scale.
  auto rms = [](uint32_t sf) { return kPeakCounts * (sf / 67108864.0) / std::sqrt(2.0); };
  return {rms(c.voltageSF), rms(c.currentSF)};
}

std::string voltsProblem(const std::string& text, const FullScale& fs) {
  std::optional<double> v;
  if (std::string why = numberProblem(text, "volts", "230 or 229.5", v); !why.empty()) return why;
  if (!(*v > 0.0)) return "above 0 V";
  if (*v > fs.volts) return "at most " + figure(fs.volts) + " V, the meter's full scale with its constants in use";
  return {};
}

std::string ampsProblem(const std::string& text, const FullScale& fs) {
  std::optional<double> v;
  if (std::string why = numberProblem(text, "amperes", "5 or 4.75", v); !why.empty()) return why;
  if (!(*v > 0.0)) return "above 0 A";
  if (*v > fs.amps) return "at most " + figure(fs.amps) + " A, the meter's full scale with its constants in use";
  return {};
}

std::string degreesProblem(const std::string& text) {
  std::optional<double> v;
  if (std::string why = numberProblem(text, "degrees", "0 or 60", v); !why.empty()) return why;
  const double a = std::fabs(*v);
  if (a > 80.0) return "from -80 to 80 degrees (positive: the current lags)";
  if (a > 10.0 && a < 30.0) return "within 10 degrees (the gains) or from 30 to 80 degrees (the phase)";
  return {};
}

std::string largeCorrection(const calibration::Reference& ref, const calibration::Averages& m) {
  std::string out;
  auto add = [&](const std::string& s) { out += (out.empty() ? "" : "; ") + s; };
  for (const auto& [name, unit, got, want] : {std::tuple{"voltage", "V", m.v, ref.volts},
                                              std::tuple{"current", "A", m.i, ref.amps}}) {
    const double pct = calibration::errorPct(got, want);
    if (!(std::fabs(pct) <= kLargeCorrectionPct))
      add(std::string("the meter reads a ") + name + " of " + figure(got) + " " + unit + " where the reference says " +
          figure(want) + " " + unit + " (" + percent(pct) + " %)");
  }
  // The angle the meter sees, as it reads it: P and Q carry the sign of a load drawing power.
  const double seen = std::atan2(-m.q, -m.p) * 180.0 / kPi;
  if (!(std::fabs(seen - ref.degrees) <= kLargeAngleDegrees))
    add("the meter sees the current " + angle(seen) + " degrees behind the voltage where the reference says " +
        angle(ref.degrees));
  return out;
}

calibration::Averages predicted(const calibration::Averages& m, const calibration::Constants& inUse,
                                const calibration::Constants& next) {
  calibration::Averages out = m;
  out.v = m.v * (static_cast<double>(next.voltageSF) / inUse.voltageSF);
  out.i = m.i * (static_cast<double>(next.currentSF) / inUse.currentSF);
  // The engine scales the powers, then turns (P, Q) by the correction: P' = P cos - Q sin,
  // Q' = Q cos + P sin.
  const double c0 = inUse.phaseCorrection / 65536.0;
  const double c1 = next.phaseCorrection / 65536.0;
  const double pGain = static_cast<double>(next.activePowerSF) / inUse.activePowerSF;
  const double qGain = static_cast<double>(next.reactivePowerSF) / inUse.reactivePowerSF;
  const double p0 = (m.p * std::cos(c0) + m.q * std::sin(c0)) * pGain;
  const double q0 = (m.q * std::cos(c0) - m.p * std::sin(c0)) * qGain;
  out.p = p0 * std::cos(c1) - q0 * std::sin(c1);
  out.q = q0 * std::cos(c1) + p0 * std::sin(c1);
  out.s = std::hypot(out.p, out.q);
  return out;
}

std::string worseAfter(const calibration::Reference& ref, const calibration::Averages& before,
                       const calibration::Averages& after) {
  const calibration::Averages exact = calibration::expected(ref);
  struct Q {
    const char* name;
    double calibration::Averages::*field;
  };
  for (const Q& q : {Q{"V", &calibration::Averages::v}, Q{"I", &calibration::Averages::i},
                     Q{"P", &calibration::Averages::p}, Q{"Q", &calibration::Averages::q},
                     Q{"S", &calibration::Averages::s}}) {
    const double want = exact.*q.field;
    if (q.field == &calibration::Averages::q && !(std::fabs(want) >= 0.1 * exact.s)) continue;
    const double b = calibration::errorPct(before.*q.field, want);
    const double a = calibration::errorPct(after.*q.field, want);
    if (std::fabs(a) > std::fabs(b) + 0.001)
      return std::string(q.name) + " " + percent(b) + " % before, " + percent(a) + " % after";
  }
  return {};
}

std::optional<int> parseIntervals(const std::string& text) {
  static const std::regex whole(R"(\s*\+?\d{1,9}\s*)");
  if (!std::regex_match(text, whole)) return std::nullopt;
  const long n = std::strtol(text.c_str(), nullptr, 10);
  if (n < 1 || n > kMaxIntervals) return std::nullopt;
  return static_cast<int>(n);
}

std::string intervalsProblem(const std::string& text) {
  if (parseIntervals(text)) return {};
  return "a whole number of intervals from 1 to " + std::to_string(kMaxIntervals);
}

SteadyAverage::Took SteadyAverage::add(const calibration::Averages& f) {
  const double x[5] = {f.v, f.i, f.p, f.q, f.s};
  // Two counts of each watched field: V and I 1/16384, P 1/512 W.
  static constexpr double kCount[3] = {2.0 / 16384.0, 2.0 / 16384.0, 2.0 / 512.0};
  static constexpr const char* kName[3] = {"V", "I", "P"};
  if (n_ > 0) {
    for (int k = 0; k < 3; ++k) {
      const double mean = mean_[k];
      const double floor = std::fmax(2e-4 * std::fabs(mean), kCount[k]);
      const double noise = n_ >= 3 ? 6.0 * std::sqrt(m2_[k] / (n_ - 1)) : 5e-3 * std::fabs(mean);
      const double dev = std::fabs(x[k] - mean);
      if (dev > std::fmax(noise, floor)) {
        changed_ = kName[k];
        changedPct_ = mean != 0.0 ? (x[k] - mean) / std::fabs(mean) * 100.0 : 0.0;
        const std::string name = changed_;
        const double pct = changedPct_;
        clear();
        changed_ = name;
        changedPct_ = pct;
        return Took::Restarted;
      }
    }
  }
  ++n_;
  for (int k = 0; k < 5; ++k) {
    const double d = x[k] - mean_[k];
    mean_[k] += d / n_;
    m2_[k] += d * (x[k] - mean_[k]);
  }
  return Took::Taken;
}

calibration::Averages SteadyAverage::mean() const {
  return {mean_[0], mean_[1], mean_[2], mean_[3], mean_[4], n_};
}

}  // namespace calibrate_checks
