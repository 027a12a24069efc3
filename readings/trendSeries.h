// The readings of one connection as time series, and what of them a plot shows (plain C++,
// no Qt): every reading is kept, so that an export has all of them; a plot asks for the
// points of a time window reduced to at most two per pixel column (the minimum and the
// maximum), so that a day of readings draws as fast as a minute.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "meterData.h"

// The seven values of a reading, in the order of the frame.
enum class TrendQuantity : int { Vrms, Irms, Freq, Pactive, Preactive, Papparent, Pfactor };
inline constexpr int trendQuantityCount = 7;

// Bit of a quantity in a selection mask.
constexpr uint32_t trendBit(TrendQuantity q) { return 1u << static_cast<int>(q); }
inline constexpr uint32_t trendAll = (1u << trendQuantityCount) - 1;

struct TrendSample {
  int64_t arrivalMs = 0;  // PC time of arrival, ms since the Unix epoch
  uint64_t counter = 0;   // the reading's frame count
  std::array<double, trendQuantityCount> value{};

  double operator[](TrendQuantity q) const { return value[static_cast<std::size_t>(q)]; }
};

struct TrendPoint {
  int64_t tMs = 0;
  double value = 0.0;

  bool operator==(const TrendPoint&) const = default;
};

using TrendPoints = std::array<std::vector<TrendPoint>, trendQuantityCount>;

class TrendSeries {
 public:
  void clear() { samples_.clear(); }

  // Appends a reading that arrived at arrivalMs; a reading without entries adds nothing.
  // Times never go back: a PC clock set back gives the time of the previous reading, so
  // that the series stays in order.
  void add(int64_t arrivalMs, const meterData& reading);

  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  const TrendSample& operator[](std::size_t i) const { return samples_[i]; }
  int64_t firstMs() const { return samples_.empty() ? 0 : samples_.front().arrivalMs; }
  int64_t lastMs() const { return samples_.empty() ? 0 : samples_.back().arrivalMs; }

  // Index of the first reading that arrived at or after tMs.
  std::size_t lowerBound(int64_t tMs) const;

  // The points that draw each selected quantity over [fromMs, toMs] on a plot `columns`
  // pixels wide: the window is cut into columns of equal duration, aligned to multiples of
  // that duration since the epoch (so that a scrolling window keeps its columns), and of the
  // readings in a column only the first minimum and the first maximum are kept, in the order
  // they came. A column with one reading keeps it, so a window with fewer readings than
  // columns gets every one of them. The nearest reading on either side outside the window is
  // added too, so that a line runs on to the edges. Unselected entries are left empty.
  void envelope(uint32_t quantities, int64_t fromMs, int64_t toMs, int columns, TrendPoints& out) const;

  // Bytes held by the stored readings.
  std::size_t memoryBytes() const;

 private:
  std::deque<TrendSample> samples_;
};

// The smallest round duration (1, 2, 5, 10, 15, 30 s, 1, 2, 5, 10, 15, 30 min, 1, 2, 3, 6,
// 12 h, 1, 2, 7 days) not below ms; 7 days beyond.
int64_t roundStepAtLeast(int64_t ms);

// The visible time window of a trend plot: a preset span that follows the newest reading,
// or a window the user has paused, zoomed or dragged. Times in ms since the epoch.
class TrendViewport {
 public:
  enum class Span { OneMinute, TenMinutes, OneHour, Whole };
  static constexpr int64_t minWidthMs = 10'000;     // closest zoom
  static constexpr int64_t minWholeMs = 60'000;     // the whole of a short connection

  struct Window {
    int64_t fromMs = 0;
    int64_t toMs = 0;
    bool operator==(const Window&) const = default;
  };

  // Chooses a preset span; any zoom is dropped. A paused window keeps its right edge.
  void setSpan(Span span, int64_t firstMs, int64_t lastMs);
  Span span() const { return span_; }

  bool following() const { return following_; }
  // Pausing freezes the window where it is now; following again jumps to the newest reading.
  void setFollowing(bool follow, int64_t firstMs, int64_t lastMs);

  // The window for readings from firstMs to lastMs. Following, a connection shorter than the
  // span starts at the left edge and grows to the right; a longer one shows its newest span,
  // whose right edge moves on in steps of about a twentieth of the width (followStepMs), so
  // that the time axis stays still between steps. The whole connection grows by such steps
  // too.
  Window window(int64_t firstMs, int64_t lastMs) const;

  // Scales the width by `factor` (below 1 zooms in), between minWidthMs and the whole
  // connection or the preset span, whichever is wider. Following, the right edge stays;
  // paused, the time anchorMs stays where it is on the plot.
  void zoom(double factor, int64_t anchorMs, int64_t firstMs, int64_t lastMs);

  // Moves the window by deltaMs (positive: later) and pauses; the right edge stays between
  // the first reading and one width past the last.
  void pan(int64_t deltaMs, int64_t firstMs, int64_t lastMs);

  static int64_t presetMs(Span span);
  // The step of a following window of that width: a round step of at least width / 20.
  static int64_t followStepMs(int64_t widthMs) { return roundStepAtLeast(widthMs / 20); }

 private:
  Window followWindow(int64_t firstMs, int64_t lastMs) const;
  void clampPaused(int64_t firstMs, int64_t lastMs);

  Span span_ = Span::TenMinutes;
  bool following_ = true;
  int64_t zoomWidthMs_ = 0;  // width while following; 0: the span's own
  int64_t pausedRightMs_ = 0;
  int64_t pausedWidthMs_ = 0;
};
