// The accuracy bench: the grid of loads, the comparison of the meter's interval results with
// the exact values, and the tables written from it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "signal_model.h"

namespace accuracy {

// ---- Grid --------------------------------------------------------------------------------

// One load of the grid. `sweep` names the family (current, current-60Hz, current-harmonics,
// current-noise, frequency, voltage), `series` the power factor within it (pf1, pf0.5L, pf0.8C, sin1L,
// sin0.5L, sin0.5C), `x` the swept value in the family's unit (% of full scale, or Hz).
struct Point {
  int id = 0;
  std::string sweep;
  std::string series;
  double x = 0.0;
  Load load;
};

enum class GridSize { Full, Small };

// DC offsets of the front end on every point: a few counts on each channel, of opposite
// signs so that their product does not cancel against anything.
inline constexpr double kCurrentOffsetCounts = 3.0;
inline constexpr double kVoltageOffsetCounts = -2.0;
inline constexpr double kNoiseCounts = 1.0;       // the noisy family, both channels
inline constexpr double kThirdHarmonic = 0.05;    // the harmonic family, both channels
inline constexpr double kFifthHarmonic = 0.03;
inline constexpr double k60HzGrid = 60.0;          // mains of the current-60Hz family, Hz

std::vector<Point> makeGrid(GridSize size);
// The frequency family of one series alone, 45 to 65 Hz in steps of `stepHz`.
std::vector<Point> makeFrequencySweep(const std::string& series, double stepHz);

// Lag angle (rad) of a series name: pf1 0, pf0.5L +60 deg, pf0.8C -36.87 deg, sin1L +90 deg,
// sin0.5L +30 deg, sin0.5C -30 deg.
double seriesLag(const std::string& series);

// ---- Meter readings ----------------------------------------------------------------------

// One interval's results as the meter sent them, in V, A, Hz, W, var, VA.
struct Reading {
  double vrms = 0.0;
  double irms = 0.0;
  double frequency = 0.0;
  double p = 0.0;
  double q = 0.0;
  double s = 0.0;
  double pf = 0.0;
};

// Decodes a stream of 39-byte result frames. False (with a reason) if the stream is not a
// whole number of frames each starting with the header.
bool decodeFrames(const std::vector<uint8_t>& bytes, std::vector<Reading>& out, std::string& why);

// ---- Comparison --------------------------------------------------------------------------

// Error of one quantity over the measured intervals. NaN where the quantity has no relative
// error (active power of a purely reactive load, reactive power below 10 % of S).
struct ErrorStats {
  double mean = 0.0;
  double min = 0.0;
  double max = 0.0;
  double worst() const;  // the one of min, max with the larger magnitude
};

enum Quantity { kVrms, kIrms, kP, kQ, kS, kPf, kFreq, kQuantityCount };
const char* quantityName(Quantity q);  // CSV column stem: v, i, p, q, s, pf, f

struct PointResult {
  Point point;
  Exact exact;
  int intervalsSent = 0;
  int intervalsUsed = 0;
  Reading meanReading;
  // Errors: Vrms, Irms, P, Q, S in % of the exact value; PF absolute; frequency in Hz.
  ErrorStats error[kQuantityCount];
  // The same quantities over the test period, as the meter registers them: the mean of the
  // compared intervals weighted by each interval's own duration (intervalSeconds of its
  // frequency reading: 50 cycles, or 4097 pairs), i.e. the registered energy over the
  // period's duration, against the exact value. One value per run (min = max = mean); over
  // start phases the lowest, the highest and their mean. The class verdicts take this one.
  ErrorStats registered[kQuantityCount];
  // Reactive error (%) that the all-pass alone explains: an ideal engine with the
  // coefficient chosen for the frequency the meter read, against the exact Q.
  double allPassModelQError = 0.0;
  std::string failure;  // empty when the run succeeded
};

// Intervals skipped at the start of every run (DC filters and period average settling) and
// intervals compared after them.
struct RunLength {
  int skip = 20;
  int measure = 20;
};

// How each load of the grid is run: at `startPhases` start phases of the waveform, evenly
// spread over a cycle from the load's own (a single interval reads differently depending on
// where the waveform starts, most at small currents), on a board with `board`'s tolerances,
// with the calibration sector in `flash` (empty: erased).
struct Setup {
  int startPhases = 8;
  Board board;
  std::string flash;
};

// Folds the result of another start phase of the same load into `into`: the extremes of
// the two, the means averaged with `runsBefore` runs already folded in.
void foldStartPhase(PointResult& into, const PointResult& other, int runsBefore);

// The error a class verdict takes: the worst over start phases of the error registered over
// the test period.
double classError(const PointResult& r, Quantity q);

// Sample pairs to generate so that at least skip + measure intervals end: every interval
// holds at most 4097 pairs, plus one spare interval.
uint64_t pairsFor(const RunLength& len);

PointResult evaluate(const Point& point, const std::vector<Reading>& readings, const RunLength& len);

// ---- Output ------------------------------------------------------------------------------

void writeCsv(std::ostream& os, const std::vector<PointResult>& results);
void writeTable(std::ostream& os, const std::vector<PointResult>& results, const RunLength& len);
// The figures of the summary: current ranges within 0.5 % and 1 %, worst errors.
void writeSummary(std::ostream& os, const std::vector<PointResult>& results, const RunLength& len);
// Class limits as gnuplot data blocks, one per limit line, x in % of full scale.
void writeLimits(std::ostream& os);

}  // namespace accuracy
