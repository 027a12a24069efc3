#include "trendSeries.h"

#include <algorithm>
#include <cmath>

#include "energy.h"

void TrendSeries::add(int64_t arrivalMs, const meterData& reading) {
  if (!reading.hasEntries) return;
  TrendSample s;
  s.arrivalMs = samples_.empty() ? arrivalMs : std::max(arrivalMs, samples_.back().arrivalMs);
  s.meterMs = samples_.empty() ? 0.0 : samples_.back().meterMs + 1000.0 * intervalSeconds(reading.Freq);
  s.counter = reading.Counter;
  s.value = {reading.Vrms,      reading.Irms,      reading.Freq,   reading.Pactive,
             reading.Preactive, reading.Papparent, reading.Pfactor};
  const double arrival = static_cast<double>(s.arrivalMs);
  samples_.push_back(s);
  const std::size_t n = samples_.size() - 1;
  if (runs_.empty()) {
    runs_.push_back({0, arrival - s.meterMs});
    return;
  }
  Run& open = runs_.back();
  const double placed = s.meterMs + open.offsetMs;  // one whole interval after the last
  const double interval = s.meterMs - samples_[n - 1].meterMs;
  if (arrival >= placed - jitter * interval) {
    // At its arrival: on time, late, or after a silence (a gap). A run of its own unless it
    // falls where the last one's run puts it, to the millisecond.
    if (std::abs(arrival - placed) >= 0.5) runs_.push_back({n, arrival - s.meterMs});
    return;
  }
  // Faster than meter time: the run moves back to end at this arrival, and takes in the
  // runs before it that it now reaches.
  open.offsetMs = arrival - s.meterMs;
  while (runs_.size() > 1 && runs_[runs_.size() - 2].offsetMs >= runs_.back().offsetMs) {
    runs_[runs_.size() - 2].offsetMs = runs_.back().offsetMs;
    runs_.pop_back();
  }
}

const TrendSeries::Run& TrendSeries::runOf(std::size_t i) const {
  const auto it =
      std::upper_bound(runs_.begin(), runs_.end(), i, [](std::size_t index, const Run& r) { return index < r.first; });
  return *(it - 1);
}

int64_t TrendSeries::timeMs(std::size_t i) const { return at(samples_[i], runOf(i)); }

std::size_t TrendSeries::lowerBound(int64_t tMs) const {
  // Axis times never go back, so a bisection finds it.
  std::size_t lo = 0, hi = samples_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (timeMs(mid) < tMs) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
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
    out[static_cast<std::size_t>(q)].push_back({timeMs(i), samples_[i].value[static_cast<std::size_t>(q)]});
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
  // The run of reading i, moved on as i passes the start of the next.
  std::size_t run = begin < end ? static_cast<std::size_t>(&runOf(begin) - runs_.data()) : 0;
  for (std::size_t i = begin; i < end; ++i) {
    const TrendSample& s = samples_[i];
    while (run + 1 < runs_.size() && runs_[run + 1].first <= i) ++run;
    const int64_t c = columnOf(at(s, runs_[run]));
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
  return blocks * perBlock * sizeof(TrendSample) + blocks * sizeof(void*) + runs_.capacity() * sizeof(Run);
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
