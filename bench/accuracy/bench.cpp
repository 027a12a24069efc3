#include "bench.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <ostream>
#include <set>

#include "energy.h"
#include "frameCheck.h"
#include "result_frame.h"

namespace accuracy {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDeg = std::numbers::pi / 180.0;

// Log steps of the current families: 28 points from 0.2 % to 100 % of full scale, ten per
// decade and a bit.
std::vector<double> currentSteps(GridSize size) {
  if (size == GridSize::Small) return {0.5, 26.6, 100.0};
  std::vector<double> out;
  constexpr int kSteps = 28;
  for (int k = 0; k < kSteps; ++k) out.push_back(0.2 * std::pow(500.0, k / double(kSteps - 1)));
  out.back() = 100.0;
  return out;
}

std::vector<double> frequencySteps(GridSize size) {
  if (size == GridSize::Small) return {45.0, 50.0, 50.37, 65.0};
  // 0.5 Hz over the whole range, 0.05 Hz around the coefficient grid's 49-51 Hz (each
  // 0.05 Hz step lands at another place between two 0.02 Hz entries).
  std::set<long> centiHz;
  for (long c = 4500; c <= 6500; c += 50) centiHz.insert(c);
  for (long c = 4850; c <= 5150; c += 5) centiHz.insert(c);
  std::vector<double> out;
  for (long c : centiHz) out.push_back(c / 100.0);
  return out;
}

std::vector<double> voltageSteps(GridSize size) {
  if (size == GridSize::Small) return {10.0, 100.0};
  return {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
}

struct LimitSegment {
  double fromIb;  // lower end, multiples of the rated current, inclusive
  double toIb;    // upper end, exclusive; infinity: up to the maximum current, inclusive
  double limit;   // +- percent
};

struct LimitSet {
  const char* name;   // gnuplot block name and summary label
  const char* label;
  std::vector<LimitSegment> segments;
};

constexpr double kToImax = std::numeric_limits<double>::infinity();

// Percentage error limits for the variation of the current, single-phase meters, at the
// reference voltage and frequency: the rated current is Ib (direct connected, classes 1
// and 2) and In (class 0.5S).
const std::vector<LimitSet>& limitSets() {
  static const std::vector<LimitSet> sets = {
      {"c1_pf1", "IEC 62053-21 class 1, PF 1", {{0.05, 0.1, 1.5}, {0.1, kToImax, 1.0}}},
      {"c1_pf05", "IEC 62053-21 class 1, PF 0.5L/0.8C", {{0.1, 0.2, 1.5}, {0.2, kToImax, 1.0}}},
      {"s05_pf1", "IEC 62053-22 class 0.5S, PF 1", {{0.01, 0.05, 1.0}, {0.05, kToImax, 0.5}}},
      {"s05_pf05", "IEC 62053-22 class 0.5S, PF 0.5L/0.8C", {{0.02, 0.1, 1.0}, {0.1, kToImax, 0.6}}},
      {"r2_sin1", "IEC 62053-23 class 2, sin phi 1", {{0.05, 0.1, 2.5}, {0.1, kToImax, 2.0}}},
      {"r2_sin05", "IEC 62053-23 class 2, sin phi 0.5L/C", {{0.1, 0.2, 2.5}, {0.2, kToImax, 2.0}}},
  };
  return sets;
}

const LimitSet& limitSet(const char* name) {
  for (const LimitSet& s : limitSets())
    if (std::string(s.name) == name) return s;
  return limitSets().front();
}

// The limit at `current` A, NaN where the set does not apply.
double limitAt(const LimitSet& set, double current) {
  const double ib = current / kRatedCurrent;
  constexpr double kRel = 1e-9;  // the top step is the maximum current itself
  for (const LimitSegment& s : set.segments) {
    const double top = std::isinf(s.toIb) ? maxCurrent() / kRatedCurrent * (1 + kRel) : s.toIb;
    if (ib >= s.fromIb * (1 - kRel) && ib < top) return s.limit;
  }
  return kNaN;
}

// Signed relative error: a reading of smaller magnitude than the exact value is negative,
// whatever the sign of the quantity.
double relErrorPct(double measured, double exact) { return (measured - exact) / exact * 100.0; }

// A phase for the first sample that differs from point to point (golden-ratio steps), so
// that no result depends on where the first sample falls in the cycle.
double startPhase(int id) {
  const double turns = id * 0.6180339887498949;
  return 2.0 * std::numbers::pi * (turns - std::floor(turns));
}

std::string formatPct(double v) {
  if (std::isnan(v)) return "      -";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+7.3f", v);
  return buf;
}

}  // namespace

double seriesLag(const std::string& series) {
  if (series == "pf0.5L") return 60.0 * kDeg;
  if (series == "pf0.8C") return -std::acos(0.8);
  if (series == "sin1L") return 90.0 * kDeg;
  if (series == "sin0.5L") return 30.0 * kDeg;
  if (series == "sin0.5C") return -30.0 * kDeg;
  return 0.0;
}

namespace {

// The next point of `grid`: its id, lag, start phase, offsets and noise seed.
void addPoint(std::vector<Point>& grid, const std::string& sweep, const std::string& series, double x, Load load) {
  Point p;
  p.id = static_cast<int>(grid.size());
  p.sweep = sweep;
  p.series = series;
  p.x = x;
  load.lagRad = seriesLag(series);
  load.startPhaseRad = startPhase(p.id);
  load.voltageOffsetCounts = kVoltageOffsetCounts;
  load.currentOffsetCounts = kCurrentOffsetCounts;
  load.noiseSeed = 0x5EED0000ull + static_cast<uint64_t>(p.id);
  p.load = load;
  grid.push_back(p);
}

}  // namespace

std::vector<Point> makeFrequencySweep(const std::string& series, double stepHz) {
  std::vector<Point> grid;
  const long centiStep = std::max(1L, std::lround(stepHz * 100.0));
  for (long c = 4500; c <= 6500; c += centiStep) {
    Load l;
    l.frequency = c / 100.0;
    addPoint(grid, "frequency", series, l.frequency, l);
  }
  return grid;
}

std::vector<Point> makeGrid(GridSize size) {
  std::vector<Point> grid;
  auto add = [&](const std::string& sweep, const std::string& series, double x, Load load) {
    addPoint(grid, sweep, series, x, load);
  };
  const bool full = size == GridSize::Full;
  const std::vector<std::string> activeSeries = {"pf1", "pf0.5L", "pf0.8C"};
  std::vector<std::string> currentSeries = activeSeries;
  if (full) currentSeries.insert(currentSeries.end(), {"sin1L", "sin0.5L", "sin0.5C"});

  // A current sweep: every series at every current step, `shape` giving the family its trait.
  auto currentSweep = [&](const std::string& sweep, const std::vector<std::string>& series, auto shape) {
    for (const std::string& s : series)
      for (double pct : currentSteps(size)) {
        Load l;
        l.current = fullScaleIrms() * pct / 100.0;
        shape(l, s);
        add(sweep, s, pct, l);
      }
  };
  currentSweep("current", currentSeries, [](Load&, const std::string&) {});
  currentSweep("current-harmonics", activeSeries, [](Load& l, const std::string& s) {
    // Each current harmonic lags its voltage harmonic by the fundamental's angle.
    const double lag = seriesLag(s);
    l.harmonics = {{3, kThirdHarmonic, kThirdHarmonic, lag}, {5, kFifthHarmonic, kFifthHarmonic, lag}};
  });
  currentSweep("current-noise", activeSeries, [](Load& l, const std::string&) { l.noiseCounts = kNoiseCounts; });
  std::vector<std::string> frequencySeries = activeSeries;
  frequencySeries.push_back("sin1L");
  for (const std::string& s : frequencySeries)
    for (double f : frequencySteps(size)) {
      Load l;
      l.frequency = f;
      add("frequency", s, f, l);
    }
  for (const std::string& s : {std::string("pf1"), std::string("pf0.5L")})
    for (double pct : voltageSteps(size)) {
      Load l;
      l.voltage = fullScaleVrms() * pct / 100.0;
      add("voltage", s, pct, l);
    }
  // The plain current sweep on a 60 Hz grid. Last, so that every other load keeps its id and
  // with it its start phase and noise.
  currentSweep("current-60Hz", currentSeries, [](Load& l, const std::string&) { l.frequency = k60HzGrid; });
  return grid;
}

bool decodeFrames(const std::vector<uint8_t>& bytes, std::vector<Reading>& out, std::string& why) {
  namespace rf = result_frame;
  // A frame cut off by the end of the samples is dropped; everything before it must be whole
  // frames.
  const std::size_t whole = bytes.size() / rf::kSize * rf::kSize;
  for (std::size_t at = 0; at < whole; at += rf::kSize) {
    const uint8_t* frame = bytes.data() + at;
    if (frame[0] != rf::kHeader) {
      why = "frame at byte " + std::to_string(at) + " has no header";
      return false;
    }
    // Every frame the meter sends must be one the PC side takes.
    static const FrameCheck check;
    if (const FrameFault fault = check.check(frame); fault != FrameFault::none) {
      why = "frame at byte " + std::to_string(at) + " fails the frame check: " + faultName(fault);
      return false;
    }
    Reading r;
    r.vrms = rf::scaled(frame, rf::kVrms);
    r.irms = rf::scaled(frame, rf::kIrms);
    r.frequency = rf::scaled(frame, rf::kFrequency);
    r.p = rf::scaled(frame, rf::kActivePower);
    r.q = rf::scaled(frame, rf::kReactivePower);
    r.s = rf::scaled(frame, rf::kApparentPower);
    r.pf = rf::scaled(frame, rf::kPowerFactor);
    out.push_back(r);
  }
  return true;
}

double ErrorStats::worst() const { return std::abs(min) > std::abs(max) ? min : max; }

const char* quantityName(Quantity q) {
  static const char* const names[kQuantityCount] = {"v", "i", "p", "q", "s", "pf", "f"};
  return names[q];
}

uint64_t pairsFor(const RunLength& len) {
  return static_cast<uint64_t>(len.skip + len.measure + 1) * 4097u;
}

void foldStartPhase(PointResult& into, const PointResult& other, int runsBefore) {
  if (into.failure.empty() && !other.failure.empty()) into.failure = other.failure;
  into.intervalsSent += other.intervalsSent;
  into.intervalsUsed += other.intervalsUsed;
  const double w = 1.0 / (runsBefore + 1);
  for (int q = 0; q < kQuantityCount; ++q) {
    ErrorStats& e = into.error[q];
    const ErrorStats& o = other.error[q];
    e.min = std::min(e.min, o.min);  // NaN stays NaN: a quantity without a relative error
    e.max = std::max(e.max, o.max);
    e.mean = e.mean * (1.0 - w) + o.mean * w;
    ErrorStats& g = into.registered[q];
    const ErrorStats& og = other.registered[q];
    g.min = std::min(g.min, og.min);
    g.max = std::max(g.max, og.max);
    g.mean = g.mean * (1.0 - w) + og.mean * w;
  }
}

double classError(const PointResult& r, Quantity q) { return r.registered[q].worst(); }

PointResult evaluate(const Point& point, const std::vector<Reading>& readings, const RunLength& len) {
  PointResult r;
  r.point = point;
  r.exact = exactValues(point.load);
  r.intervalsSent = static_cast<int>(readings.size());
  if (r.intervalsSent < len.skip + len.measure) {
    r.failure = "only " + std::to_string(r.intervalsSent) + " intervals";
    for (ErrorStats& e : r.error) e = {kNaN, kNaN, kNaN};
    for (ErrorStats& e : r.registered) e = {kNaN, kNaN, kNaN};
    r.allPassModelQError = kNaN;
    return r;
  }
  const Exact& x = r.exact;
  const bool hasP = std::abs(x.p) > 1e-9 * x.s;
  const bool hasQ = std::abs(x.q) >= 0.1 * x.s;
  std::vector<double> errs[kQuantityCount];
  const auto first = readings.begin() + len.skip;
  const auto last = first + len.measure;
  double freqSum = 0.0;
  // The registered sums: each reading times its interval's duration, and the durations.
  double registeredSum[kQuantityCount] = {};
  double seconds = 0.0;
  for (auto it = first; it != last; ++it) {
    const Reading& m = *it;
    const double dt = intervalSeconds(m.frequency);
    seconds += dt;
    const double values[kQuantityCount] = {m.vrms, m.irms, m.p, m.q, m.s, m.pf, m.frequency};
    for (int q = 0; q < kQuantityCount; ++q) registeredSum[q] += values[q] * dt;
    errs[kVrms].push_back(relErrorPct(m.vrms, x.vrms));
    errs[kIrms].push_back(relErrorPct(m.irms, x.irms));
    errs[kP].push_back(hasP ? relErrorPct(m.p, x.meterSignP()) : kNaN);
    errs[kQ].push_back(hasQ ? relErrorPct(m.q, x.meterSignQ()) : kNaN);
    errs[kS].push_back(relErrorPct(m.s, x.s));
    errs[kPf].push_back(m.pf - x.pf);
    errs[kFreq].push_back(m.frequency - x.frequency);
    r.meanReading.vrms += m.vrms / len.measure;
    r.meanReading.irms += m.irms / len.measure;
    r.meanReading.p += m.p / len.measure;
    r.meanReading.q += m.q / len.measure;
    r.meanReading.s += m.s / len.measure;
    r.meanReading.pf += m.pf / len.measure;
    freqSum += m.frequency;
  }
  r.meanReading.frequency = freqSum / len.measure;
  r.intervalsUsed = len.measure;
  for (int q = 0; q < kQuantityCount; ++q) {
    ErrorStats& e = r.error[q];
    e.min = *std::min_element(errs[q].begin(), errs[q].end());
    e.max = *std::max_element(errs[q].begin(), errs[q].end());
    double sum = 0.0;
    for (double v : errs[q]) sum += v;
    e.mean = sum / static_cast<double>(errs[q].size());
    if (std::isnan(e.mean)) e = {kNaN, kNaN, kNaN};
  }
  // Over the test period: the registered means against the exact values, in the units of
  // the per-interval errors.
  const double registeredError[kQuantityCount] = {
      relErrorPct(registeredSum[kVrms] / seconds, x.vrms),
      relErrorPct(registeredSum[kIrms] / seconds, x.irms),
      hasP ? relErrorPct(registeredSum[kP] / seconds, x.meterSignP()) : kNaN,
      hasQ ? relErrorPct(registeredSum[kQ] / seconds, x.meterSignQ()) : kNaN,
      relErrorPct(registeredSum[kS] / seconds, x.s),
      registeredSum[kPf] / seconds - x.pf,
      registeredSum[kFreq] / seconds - x.frequency,
  };
  for (int q = 0; q < kQuantityCount; ++q) {
    const double e = registeredError[q];
    r.registered[q] = {e, e, e};
  }
  // The coefficient in use comes from the frequency the meter read; the last measured
  // interval's reading is the one in steady state.
  const unsigned reading = static_cast<unsigned>(std::lround((last - 1)->frequency * 100.0));
  const double g = allPassCoefficient(allPassIndex(reading));
  r.allPassModelQError = hasQ ? relErrorPct(allPassReactive(point.load, g), x.q) : kNaN;
  return r;
}

void writeCsv(std::ostream& os, const std::vector<PointResult>& results) {
  os << "id,sweep,series,x,voltage_set,current_set,current_pct_fs,current_ib,frequency_set,"
        "lag_deg,harmonics,noise_counts,"
        "exact_v,exact_i,exact_p,exact_q,exact_q1,exact_s,exact_pf,"
        "meter_v,meter_i,meter_f,meter_p,meter_q,meter_s,meter_pf,intervals";
  for (int q = 0; q < kQuantityCount; ++q) {
    const char* n = quantityName(static_cast<Quantity>(q));
    os << ",err_" << n << "_mean,err_" << n << "_min,err_" << n << "_max";
  }
  for (int q = 0; q < kQuantityCount; ++q) {
    const char* n = quantityName(static_cast<Quantity>(q));
    os << ",reg_" << n << "_min,reg_" << n << "_max";
  }
  os << ",model_q_err,failure\n";
  char buf[64];
  auto num = [&](double v, const char* fmt = "%.6g") -> const char* {
    if (std::isnan(v)) return "";
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
  };
  for (const PointResult& r : results) {
    const Load& l = r.point.load;
    os << r.point.id << ',' << r.point.sweep << ',' << r.point.series << ',' << num(r.point.x);
    os << ',' << num(l.voltage, "%.6f") << ',' << num(l.current, "%.6f");
    os << ',' << num(l.current / fullScaleIrms() * 100.0) << ',' << num(l.current / kRatedCurrent);
    os << ',' << num(l.frequency) << ',' << num(l.lagRad / kDeg, "%.4f");
    os << ',' << (l.harmonics.empty() ? "none" : "h3_5pct_h5_3pct") << ',' << num(l.noiseCounts);
    const Exact& x = r.exact;
    for (double v : {x.vrms, x.irms, x.p, x.q, x.qFundamental, x.s, x.pf}) os << ',' << num(v, "%.8g");
    const Reading& m = r.meanReading;
    for (double v : {m.vrms, m.irms, m.frequency, m.p, m.q, m.s, m.pf}) os << ',' << num(v, "%.8g");
    os << ',' << r.intervalsUsed;
    for (const ErrorStats& e : r.error)
      for (double v : {e.mean, e.min, e.max}) os << ',' << num(v, "%.5g");
    for (const ErrorStats& e : r.registered)
      for (double v : {e.min, e.max}) os << ',' << num(v, "%.5g");
    std::string failure = r.failure;
    for (char& c : failure)
      if (c == ',' || c == '\n' || c == '"') c = ' ';
    os << ',' << num(r.allPassModelQError, "%.5g") << ',' << failure << '\n';
  }
}

void writeTable(std::ostream& os, const std::vector<PointResult>& results, const RunLength& len) {
  os << "Errors of the meter against the exact values of the synthetic load.\n"
     << "Mean over " << len.measure << " intervals after skipping " << len.skip
     << "; 'P reg' the error of the energy registered over them (worst over start phases,\n"
     << "the class verdict), 'P worst' the single interval with the largest |error|.\n"
     << "V, I, P, Q, S in % of the exact value, PF absolute (x1000), f in Hz.\n"
     << "Full scale " << fullScaleVrms() << " V, " << fullScaleIrms() << " A rms; rated "
     << kRatedVoltage << " V, " << kRatedCurrent << " A, " << kRatedFrequency << " Hz.\n";
  std::string sweep;
  char line[256];
  for (const PointResult& r : results) {
    if (r.point.sweep != sweep) {
      sweep = r.point.sweep;
      const bool hz = sweep == "frequency";
      os << "\n== " << sweep << " ==\n";
      std::snprintf(line, sizeof line, "%-8s %9s %7s %7s %7s %7s %7s %7s %7s %7s %8s %8s\n", "series",
                    hz ? "f Hz" : "x %FS", "V", "I", "P", "P reg", "P worst", "Q", "S", "PFx1000", "f Hz",
                    "Q model");
      os << line;
    }
    if (!r.failure.empty()) {
      os << r.point.series << ' ' << r.point.x << ": FAILED " << r.failure << '\n';
      continue;
    }
    std::snprintf(line, sizeof line, "%-8s %9.3f %s %s %s %s %s %s %s %s %+8.3f %s\n",
                  r.point.series.c_str(), r.point.x, formatPct(r.error[kVrms].mean).c_str(),
                  formatPct(r.error[kIrms].mean).c_str(), formatPct(r.error[kP].mean).c_str(),
                  formatPct(classError(r, kP)).c_str(), formatPct(r.error[kP].worst()).c_str(), formatPct(r.error[kQ].mean).c_str(),
                  formatPct(r.error[kS].mean).c_str(), formatPct(r.error[kPf].mean * 1000).c_str(),
                  r.error[kFreq].mean, formatPct(r.allPassModelQError).c_str());
    os << line;
  }
}

namespace {

// The contiguous range of currents (% of full scale) around the rated current over which
// every point of the series has |worst error| <= limit; {NaN, NaN} when the rated current's
// neighbour fails already.
struct Range {
  double lo, hi;
};

Range rangeWithin(const std::vector<PointResult>& results, const std::string& sweep,
                  const std::string& series, Quantity q, double limit) {
  std::vector<const PointResult*> pts;
  for (const PointResult& r : results)
    if (r.point.sweep == sweep && r.point.series == series && r.failure.empty()) pts.push_back(&r);
  std::sort(pts.begin(), pts.end(), [](auto a, auto b) { return a->point.x < b->point.x; });
  const double rated = kRatedCurrent / fullScaleIrms() * 100.0;
  std::size_t start = 0;
  for (std::size_t k = 0; k < pts.size(); ++k)
    if (std::abs(pts[k]->point.x - rated) < std::abs(pts[start]->point.x - rated)) start = k;
  auto ok = [&](std::size_t k) { return std::abs(classError(*pts[k], q)) <= limit; };
  if (pts.empty() || !ok(start)) return {kNaN, kNaN};
  std::size_t lo = start, hi = start;
  while (lo > 0 && ok(lo - 1)) --lo;
  while (hi + 1 < pts.size() && ok(hi + 1)) ++hi;
  return {pts[lo]->point.x, pts[hi]->point.x};
}

std::string describeRange(Range r) {
  if (std::isnan(r.lo)) return "not even at the rated current";
  const double a = fullScaleIrms() / 100.0;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.3g %% to %.3g %% of full scale (%.3g A to %.3g A, %.3g Ib to %.3g Ib)",
                r.lo, r.hi, r.lo * a, r.hi * a, r.lo * a / kRatedCurrent, r.hi * a / kRatedCurrent);
  return buf;
}

}  // namespace

void writeSummary(std::ostream& os, const std::vector<PointResult>& results, const RunLength& len) {
  char line[512];
  os << "Accuracy summary (" << len.skip << " intervals skipped, " << len.measure
     << " compared; the error registered over them counts, worst over start phases)\n";
  int failed = 0;
  for (const PointResult& r : results) failed += !r.failure.empty();
  if (failed) os << "  " << failed << " points FAILED to run\n";

  os << "\nActive power, current sweeps at " << kRatedVoltage << " V, " << kRatedFrequency
     << " Hz (current-60Hz: " << k60HzGrid << " Hz):\n";
  for (const char* sweep : {"current", "current-60Hz", "current-harmonics", "current-noise"})
    for (const char* series : {"pf1", "pf0.5L", "pf0.8C"}) {
      bool any = false;
      for (const PointResult& r : results) any |= r.point.sweep == sweep && r.point.series == series;
      if (!any) continue;
      for (double lim : {0.5, 1.0}) {
        std::snprintf(line, sizeof line, "  %-17s %-6s within +-%.1f %%: %s\n", sweep, series, lim,
                      describeRange(rangeWithin(results, sweep, series, kP, lim)).c_str());
        os << line;
      }
    }

  os << "\nReactive power, current sweeps at " << kRatedVoltage << " V, " << kRatedFrequency
     << " Hz and " << k60HzGrid << " Hz:\n";
  for (const char* sweep : {"current", "current-60Hz"})
    for (const char* series : {"sin1L", "sin0.5L", "sin0.5C", "pf0.5L", "pf0.8C"})
      for (double lim : {0.5, 1.0}) {
        std::snprintf(line, sizeof line, "  %-17s %-7s within +-%.1f %%: %s\n", sweep, series, lim,
                      describeRange(rangeWithin(results, sweep, series, kQ, lim)).c_str());
        os << line;
      }

  // Every point that lies in a class's current range and exceeds its limit.
  os << "\nPoints outside a class (current sweeps, registered over the test period):\n";
  struct Check {
    const char* set;
    std::vector<std::string> series;
    Quantity q;
  };
  const std::vector<Check> checks = {
      {"c1_pf1", {"pf1"}, kP},         {"s05_pf1", {"pf1"}, kP},
      {"c1_pf05", {"pf0.5L", "pf0.8C"}, kP}, {"s05_pf05", {"pf0.5L", "pf0.8C"}, kP},
      {"r2_sin1", {"sin1L"}, kQ},      {"r2_sin05", {"sin0.5L", "sin0.5C"}, kQ},
  };
  for (const char* sweep : {"current", "current-60Hz", "current-harmonics", "current-noise"})
    for (const Check& c : checks) {
      const LimitSet& set = limitSet(c.set);
      int inRange = 0;
      std::string outside;
      for (const PointResult& r : results) {
        if (r.point.sweep != sweep || !r.failure.empty()) continue;
        if (std::find(c.series.begin(), c.series.end(), r.point.series) == c.series.end()) continue;
        const double lim = limitAt(set, r.point.load.current);
        if (std::isnan(lim)) continue;
        ++inRange;
        const double e = classError(r, c.q);
        if (!(std::abs(e) <= lim)) {
          std::snprintf(line, sizeof line, " %s@%.3g%%FS:%+.2f", r.point.series.c_str(), r.point.x, e);
          outside += line;
        }
      }
      if (inRange == 0) continue;
      std::snprintf(line, sizeof line, "  %-17s %-40s %s\n", sweep, set.label,
                    outside.empty() ? "all within" : outside.c_str());
      os << line;
    }

  // Frequency family.
  double worstQIn = 0.0, worstQOut = 0.0, worstPIn = 0.0, worstPOut = 0.0, worstF = 0.0;
  double atQIn = 0.0, atQOut = 0.0, atPIn = 0.0, atPOut = 0.0, atF = 0.0;
  std::string seriesQIn, seriesF;
  auto track = [](double e, double x, double& worst, double& at) {
    if (!std::isnan(e) && std::abs(e) > std::abs(worst)) {
      worst = e;
      at = x;
    }
  };
  for (const PointResult& r : results) {
    if (!r.failure.empty()) continue;
    const double fe = r.error[kFreq].worst();
    if (std::abs(fe) > std::abs(worstF)) seriesF = r.point.sweep + "/" + r.point.series;
    track(fe, r.point.load.frequency, worstF, atF);
    if (r.point.sweep != "frequency") continue;
    const bool inside = r.point.x >= 49.0 - 1e-9 && r.point.x <= 51.0 + 1e-9;
    const double qe = classError(r, kQ), pe = classError(r, kP);
    if (inside) {
      if (!std::isnan(qe) && std::abs(qe) > std::abs(worstQIn)) seriesQIn = r.point.series;
      track(qe, r.point.x, worstQIn, atQIn);
      track(pe, r.point.x, worstPIn, atPIn);
    } else {
      track(qe, r.point.x, worstQOut, atQOut);
      track(pe, r.point.x, worstPOut, atPOut);
    }
  }
  os << "\nFrequency sweep at rated voltage and current:\n";
  std::snprintf(line, sizeof line,
                "  worst reactive-power error inside 49-51 Hz: %+.3f %% (%s at %.2f Hz)\n"
                "  worst reactive-power error outside 49-51 Hz: %+.3f %% (at %.2f Hz)\n"
                "  worst active-power error inside 49-51 Hz: %+.3f %% (at %.2f Hz)\n"
                "  worst active-power error outside 49-51 Hz: %+.3f %% (at %.2f Hz)\n",
                worstQIn, seriesQIn.c_str(), atQIn, worstQOut, atQOut, worstPIn, atPIn, worstPOut, atPOut);
  os << line;
  // Per series over the whole sweep: the range of the mean errors and the worst interval.
  os << "  per series, 45-65 Hz (means: lowest and highest; registered: the worst over start phases;\n"
        "  interval: the worst single interval, its spread):\n";
  for (const char* series : {"pf1", "pf0.5L", "pf0.8C", "sin1L"})
    for (Quantity q : {kP, kQ, kPf}) {
      double lo = kNaN, hi = kNaN, worst = 0.0, at = 0.0, reg = 0.0, atReg = 0.0;
      for (const PointResult& r : results) {
        if (r.point.sweep != "frequency" || r.point.series != series || !r.failure.empty()) continue;
        const ErrorStats& e = r.error[q];
        if (std::isnan(e.mean)) continue;
        lo = std::isnan(lo) ? e.mean : std::min(lo, e.mean);
        hi = std::isnan(hi) ? e.mean : std::max(hi, e.mean);
        track(e.worst(), r.point.x, worst, at);
        track(classError(r, q), r.point.x, reg, atReg);
      }
      if (std::isnan(lo)) continue;
      const bool pf = q == kPf;
      const char* unit = pf ? "" : " %";
      std::snprintf(line, sizeof line,
                    "    %-6s %-2s mean %+.4f to %+.4f%s, registered %+.4f%s at %.2f Hz, interval %+.4f%s at %.2f Hz\n",
                    series, q == kP ? "P" : q == kQ ? "Q" : "PF", lo, hi, unit, reg, unit, atReg, worst, unit, at);
      os << line;
    }
  std::snprintf(line, sizeof line, "\nWorst frequency error, all points: %+.3f Hz (%s at %.2f Hz)\n",
                worstF, seriesF.c_str(), atF);
  os << line;

  double worstV = 0.0, atV = 0.0, worstI = 0.0, atI = 0.0;
  for (const PointResult& r : results) {
    if (!r.failure.empty()) continue;
    if (r.point.sweep == "voltage") track(r.error[kVrms].worst(), r.point.x, worstV, atV);
    if (r.point.sweep == "current" && r.point.load.current >= 0.05 * kRatedCurrent)
      track(r.error[kIrms].worst(), r.point.x, worstI, atI);
  }
  std::snprintf(line, sizeof line,
                "Worst Vrms error, voltage sweep 10-100 %% FS: %+.3f %% (at %.0f %% FS)\n"
                "Worst Irms error, current sweep from 0.05 Ib: %+.3f %% (at %.3g %% FS)\n",
                worstV, atV, worstI, atI);
  os << line;
}

void writeLimits(std::ostream& os) {
  // One gnuplot data block per limit set: the upper limit as a step line over x in % of
  // full scale; the lower limit is its mirror. Comma-separated with a header line, like the
  // CSV, so that one datafile setting reads both.
  for (const LimitSet& set : limitSets()) {
    os << "$" << set.name << " << EOD\n";
    os << "current_pct_fs,limit_pct\n";
    for (const LimitSegment& s : set.segments) {
      const double to = std::isinf(s.toIb) ? maxCurrent() : s.toIb * kRatedCurrent;
      const double from = s.fromIb * kRatedCurrent;
      os << from / fullScaleIrms() * 100.0 << ',' << s.limit << '\n';
      os << to / fullScaleIrms() * 100.0 << ',' << s.limit << '\n';
    }
    os << "EOD\n";
  }
  os << "rated_pct_fs = " << kRatedCurrent / fullScaleIrms() * 100.0 << "\n";
  os << "fs_amps = " << fullScaleIrms() << "\n";
  os << "fs_volts = " << fullScaleVrms() << "\n";
}

}  // namespace accuracy
