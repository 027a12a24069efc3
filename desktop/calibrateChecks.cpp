#include "calibrateChecks.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string_view>

namespace calibrate_checks {

namespace {

constexpr double kPeakCounts = 2047.0;  // the largest swing from mid-scale of a 12-bit code

// Figures with the digits that mean something: 5 significant digits, errors to 0.001 %.
std::string figure(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.5g", v);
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
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front())) != 0) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())) != 0) t.remove_suffix(1);
  if (t.starts_with('+') && !t.substr(1).starts_with('-')) t.remove_prefix(1);
  double v = 0;
  if (!calibration::parseDecimal(t, v)) return std::nullopt;
  return v;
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
  // The angles a step is for are calibration::stepFor's; the dialog's words say which are not.
  std::string why;
  if (calibration::stepFor({0.0, 0.0, *v}, why)) return {};
  if (std::fabs(*v) > 80.0) return "from -80 to 80 degrees (positive: the current lags)";
  return "within 10 degrees (the gains) or from 30 to 80 degrees (the phase)";
}

std::string worseAfter(const calibration::Reference& ref, const calibration::Averages& before,
                       const calibration::Averages& after) {
  const std::optional<calibration::Worsened> w = calibration::worsened(ref, before, after);
  if (!w) return {};
  return w->name + " " + percent(w->beforePct) + " % before, " + percent(w->afterPct) + " % after";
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
