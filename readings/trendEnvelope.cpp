// What of a series a plot draws: per pixel column the first minimum and the first maximum of
// each quantity, a block of the archive within one column standing for its readings by its
// extremes.
#include "trendSeries.h"

#include <algorithm>
#include <cmath>

namespace {

// The extremes of one quantity within the current column: indices of readings, and their
// times, either axis ms or (from a block's extremes) a block's time, worked out when drawn.
struct ColumnExtremes {
  std::size_t minAt = 0, maxAt = 0;
  double min = 0.0, max = 0.0;
  double minTime = 0.0, maxTime = 0.0;
  bool minIsMs = true, maxIsMs = true;
};

}  // namespace

void TrendSeries::envelope(uint32_t quantities, int64_t fromMs, int64_t toMs, int columns, TrendPoints& out) const {
  for (auto& points : out) points.clear();
  if (empty() || columns <= 0 || toMs <= fromMs) return;

  int qs[trendQuantityCount];
  int qCount = 0;
  for (int q = 0; q < trendQuantityCount; ++q) {
    if (quantities & (1u << q)) qs[qCount++] = q;
  }
  if (qCount == 0) return;

  const auto emit = [&](int64_t ms, double value, int q) { out[static_cast<std::size_t>(q)].push_back({ms, value}); };
  const auto emitReading = [&](std::size_t i) {
    const int64_t ms = timeMs(i);
    const TrendSample& s = sample(i);
    for (int k = 0; k < qCount; ++k) emit(ms, s.value[static_cast<std::size_t>(qs[k])], qs[k]);
  };

  const std::size_t begin = lowerBound(fromMs);
  const std::size_t end = lowerBound(toMs + 1);
  if (begin > 0) emitReading(begin - 1);

  // Column of a time: whole column widths since the epoch, so that the boundaries do not
  // move with the window. Epoch milliseconds are exact in a double.
  const double columnMs = static_cast<double>(toMs - fromMs) / columns;
  const auto columnOf = [columnMs](int64_t t) { return static_cast<int64_t>(std::floor(static_cast<double>(t) / columnMs)); };

  ColumnExtremes ext[trendQuantityCount];
  const auto flush = [&] {
    for (int k = 0; k < qCount; ++k) {
      const ColumnExtremes& e = ext[qs[k]];
      const int64_t minMs = e.minIsMs ? static_cast<int64_t>(e.minTime) : timeOf(e.minAt, e.minTime);
      const int64_t maxMs = e.maxIsMs ? static_cast<int64_t>(e.maxTime) : timeOf(e.maxAt, e.maxTime);
      const bool minFirst = e.minAt <= e.maxAt;
      emit(minFirst ? minMs : maxMs, minFirst ? e.min : e.max, qs[k]);
      if (e.minAt != e.maxAt) emit(minFirst ? maxMs : minMs, minFirst ? e.max : e.min, qs[k]);
    }
  };

  bool open = false;  // a column has readings
  int64_t column = 0;
  // Starts a column, or takes into the current one, a reading or a block's extremes.
  const auto take = [&](int64_t c, const auto& extremesOf) {
    const bool fresh = !open || c != column;
    if (fresh && open) flush();
    open = true;
    column = c;
    for (int k = 0; k < qCount; ++k) {
      ColumnExtremes& e = ext[qs[k]];
      const ColumnExtremes x = extremesOf(static_cast<std::size_t>(qs[k]));
      if (fresh) {
        e = x;
        continue;
      }
      if (x.min < e.min) {
        e.min = x.min;
        e.minAt = x.minAt;
        e.minTime = x.minTime;
        e.minIsMs = x.minIsMs;
      }
      if (x.max > e.max) {
        e.max = x.max;
        e.maxAt = x.maxAt;
        e.maxTime = x.maxTime;
        e.maxIsMs = x.maxIsMs;
      }
    }
  };

  for (std::size_t i = begin; i < end;) {
    const std::size_t b = i / blockSize;
    const std::size_t blockEnd = (b + 1) * blockSize;
    if (blocks_[b].archived && i == b * blockSize && blockEnd <= end) {
      const int64_t c = columnOf(blockFirstMs(b));
      if (c == columnOf(blockLastMs(b))) {
        // A block of the archive within one column: its extremes stand for its readings.
        const std::size_t first = b * blockSize;
        take(c, [&](std::size_t q) {
          const Extremes& x = blocks_[b].extremes[q];
          return ColumnExtremes{first + x.minAt, first + x.maxAt, x.min, x.max, x.minTime, x.maxTime, false, false};
        });
        i = blockEnd;
        continue;
      }
    }
    const int64_t ms = timeMs(i);
    const TrendSample& s = sample(i);
    const double t = static_cast<double>(ms);  // epoch ms are exact in a double
    take(columnOf(ms), [&](std::size_t q) { return ColumnExtremes{i, i, s.value[q], s.value[q], t, t, true, true}; });
    ++i;
  }
  if (open) flush();

  if (end < size_) emitReading(end);
}

std::vector<std::size_t> trendBreaks(const std::vector<TrendPoint>& points, double columnMs) {
  const double limit = std::max(static_cast<double>(trendGapMs), 2.0 * columnMs);
  std::vector<std::size_t> breaks;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (static_cast<double>(points[i].tMs - points[i - 1].tMs) > limit) breaks.push_back(i);
  }
  return breaks;
}
