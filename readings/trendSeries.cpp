#include "trendSeries.h"

#include <algorithm>
#include <cmath>

void TrendSeries::add(int64_t arrivalMs, const meterData& reading) {
  if (!reading.hasEntries) return;
  TrendSample s;
  s.arrivalMs = samples_.empty() ? arrivalMs : std::max(arrivalMs, samples_.back().arrivalMs);
  s.counter = reading.Counter;
  s.value = {reading.Vrms,      reading.Irms,      reading.Freq,   reading.Pactive,
             reading.Preactive, reading.Papparent, reading.Pfactor};
  samples_.push_back(s);
}

std::size_t TrendSeries::lowerBound(int64_t tMs) const {
  const auto it = std::lower_bound(samples_.begin(), samples_.end(), tMs,
                                   [](const TrendSample& s, int64_t t) { return s.arrivalMs < t; });
  return static_cast<std::size_t>(it - samples_.begin());
}

namespace {

// The extremes of one quantity within the current column, as indices of readings.
struct ColumnExtremes {
  std::size_t minAt = 0, maxAt = 0;
  double min = 0.0, max = 0.0;
};

}  // namespace

void TrendSeries::envelope(uint32_t quantities, int64_t fromMs, int64_t toMs, int columns, TrendPoints& out) const {
  for (auto& points : out) points.clear();
  if (samples_.empty() || columns <= 0 || toMs <= fromMs) return;

  int qs[trendQuantityCount];
  int qCount = 0;
  for (int q = 0; q < trendQuantityCount; ++q) {
    if (quantities & (1u << q)) qs[qCount++] = q;
  }
  if (qCount == 0) return;

  const auto emit = [&](std::size_t i, int q) {
    out[static_cast<std::size_t>(q)].push_back({samples_[i].arrivalMs, samples_[i].value[static_cast<std::size_t>(q)]});
  };

  const std::size_t begin = lowerBound(fromMs);
  const std::size_t end = lowerBound(toMs + 1);
  if (begin > 0) {
    for (int k = 0; k < qCount; ++k) emit(begin - 1, qs[k]);
  }

  // Column of a time: whole column widths since the epoch, so that the boundaries do not
  // move with the window. Epoch milliseconds are exact in a double.
  const double columnMs = static_cast<double>(toMs - fromMs) / columns;
  const auto columnOf = [columnMs](int64_t t) { return static_cast<int64_t>(std::floor(static_cast<double>(t) / columnMs)); };

  ColumnExtremes ext[trendQuantityCount];
  const auto flush = [&] {
    for (int k = 0; k < qCount; ++k) {
      const ColumnExtremes& e = ext[qs[k]];
      const std::size_t first = std::min(e.minAt, e.maxAt);
      const std::size_t second = std::max(e.minAt, e.maxAt);
      emit(first, qs[k]);
      if (second != first) emit(second, qs[k]);
    }
  };

  int64_t column = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const TrendSample& s = samples_[i];
    const int64_t c = columnOf(s.arrivalMs);
    if (i == begin || c != column) {
      if (i != begin) flush();
      column = c;
      for (int k = 0; k < qCount; ++k) {
        const double v = s.value[static_cast<std::size_t>(qs[k])];
        ext[qs[k]] = {i, i, v, v};
      }
      continue;
    }
    for (int k = 0; k < qCount; ++k) {
      ColumnExtremes& e = ext[qs[k]];
      const double v = s.value[static_cast<std::size_t>(qs[k])];
      if (v < e.min) {
        e.min = v;
        e.minAt = i;
      } else if (v > e.max) {
        e.max = v;
        e.maxAt = i;
      }
    }
  }
  if (end > begin) flush();

  if (end < samples_.size()) {
    for (int k = 0; k < qCount; ++k) emit(end, qs[k]);
  }
}

std::size_t TrendSeries::memoryBytes() const {
  // A deque holds its elements in blocks of 512 bytes (or one element when that is larger),
  // reached through a map of block pointers.
  constexpr std::size_t blockBytes = 512;
  constexpr std::size_t perBlock = sizeof(TrendSample) < blockBytes ? blockBytes / sizeof(TrendSample) : 1;
  const std::size_t blocks = (samples_.size() + perBlock - 1) / perBlock;
  return blocks * perBlock * sizeof(TrendSample) + blocks * sizeof(void*);
}

// ---- TrendViewport ----

int64_t TrendViewport::presetMs(Span span) {
  switch (span) {
    case Span::OneMinute: return 60'000;
    case Span::TenMinutes: return 600'000;
    case Span::OneHour: return 3'600'000;
    case Span::Whole: break;
  }
  return minWholeMs;
}

namespace {

int64_t ceilTo(int64_t t, int64_t step) {
  const int64_t r = t % step;
  return r == 0 ? t : r > 0 ? t - r + step : t - r;
}

}  // namespace

int64_t roundStepAtLeast(int64_t ms) {
  static constexpr int64_t steps[] = {1'000,      2'000,      5'000,      10'000,     15'000,      30'000,     60'000,
                                      120'000,    300'000,    600'000,    900'000,    1'800'000,   3'600'000,  7'200'000,
                                      10'800'000, 21'600'000, 43'200'000, 86'400'000, 172'800'000, 604'800'000};
  for (int64_t s : steps) {
    if (s >= ms) return s;
  }
  return steps[std::size(steps) - 1];
}

TrendViewport::Window TrendViewport::followWindow(int64_t firstMs, int64_t lastMs) const {
  const int64_t length = lastMs - firstMs;
  if (zoomWidthMs_ == 0 && span_ == Span::Whole) {
    if (length <= minWholeMs) return {firstMs, firstMs + minWholeMs};
    const int64_t step = followStepMs(length);
    return {firstMs, firstMs + ceilTo(length, step)};
  }
  const int64_t w = zoomWidthMs_ > 0 ? zoomWidthMs_ : presetMs(span_);
  if (length <= w) return {firstMs, firstMs + w};
  const int64_t right = ceilTo(lastMs, followStepMs(w));
  return {right - w, right};
}

TrendViewport::Window TrendViewport::window(int64_t firstMs, int64_t lastMs) const {
  if (!following_) return {pausedRightMs_ - pausedWidthMs_, pausedRightMs_};
  return followWindow(firstMs, lastMs);
}

void TrendViewport::setSpan(Span span, int64_t firstMs, int64_t lastMs) {
  span_ = span;
  zoomWidthMs_ = 0;
  if (following_) return;
  const Window w = followWindow(firstMs, lastMs);
  pausedWidthMs_ = w.toMs - w.fromMs;
  if (span == Span::Whole) pausedRightMs_ = w.toMs;
  clampPaused(firstMs, lastMs);
}

void TrendViewport::setFollowing(bool follow, int64_t firstMs, int64_t lastMs) {
  if (follow == following_) return;
  if (!follow) {
    const Window now = window(firstMs, lastMs);
    pausedRightMs_ = now.toMs;
    pausedWidthMs_ = now.toMs - now.fromMs;
  }
  following_ = follow;
}

void TrendViewport::zoom(double factor, int64_t anchorMs, int64_t firstMs, int64_t lastMs) {
  if (!(factor > 0.0)) return;
  const Window now = window(firstMs, lastMs);
  const int64_t w = now.toMs - now.fromMs;
  // Out to the whole connection or the span chosen, whichever is wider.
  const int64_t widest = std::max({lastMs - firstMs, presetMs(span_), minWholeMs});
  const int64_t nw = std::clamp(static_cast<int64_t>(std::llround(static_cast<double>(w) * factor)), minWidthMs, widest);
  zoomWidthMs_ = nw;
  if (following_) return;
  const int64_t anchor = std::clamp(anchorMs, now.fromMs, now.toMs);
  const double share = w > 0 ? static_cast<double>(anchor - now.fromMs) / static_cast<double>(w) : 1.0;
  const int64_t from = anchor - std::llround(share * static_cast<double>(nw));
  pausedWidthMs_ = nw;
  pausedRightMs_ = from + nw;
  clampPaused(firstMs, lastMs);
}

void TrendViewport::pan(int64_t deltaMs, int64_t firstMs, int64_t lastMs) {
  setFollowing(false, firstMs, lastMs);
  pausedRightMs_ += deltaMs;
  clampPaused(firstMs, lastMs);
}

void TrendViewport::clampPaused(int64_t firstMs, int64_t lastMs) {
  // Neither edge leaves the readings, unless the window is wider than all of them: then it
  // starts at the first.
  const int64_t lowest = firstMs + pausedWidthMs_;
  pausedRightMs_ = lastMs <= lowest ? lowest : std::clamp(pausedRightMs_, lowest, lastMs);
}
