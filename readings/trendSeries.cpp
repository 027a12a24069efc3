#include "trendSeries.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "energy.h"

void TrendSeries::setArchive(TrendArchive* archive, std::size_t kept) {
  archive_ = archive;
  kept_ = kept;
  archiveError_.clear();
}

void TrendSeries::clear() {
  blocks_.clear();
  runs_.clear();
  inBurst_ = false;
  size_ = resident_ = firstResident_ = frozenEnd_ = 0;
  lastFrozenOffsetMs_ = 0.0;
  moveFailed_ = false;
  cachedBlock_ = SIZE_MAX;
  if (!archive_) return;
  try {
    archive_->clear();
  } catch (const std::exception& e) {
    // Blocks and runs left there are written over from the start.
    archiveError_ = e.what();
  }
}

void TrendSeries::add(int64_t arrivalMs, const meterData& reading) {
  if (!reading.hasEntries) return;
  TrendSample s;
  s.arrivalMs = empty() ? arrivalMs : std::max(arrivalMs, last().arrivalMs);
  s.meterMs = empty() ? 0.0 : last().meterMs + 1000.0 * intervalSeconds(reading.Freq);
  s.counter = reading.Counter;
  s.value = {reading.Vrms,      reading.Irms,      reading.Freq,   reading.Pactive,
             reading.Preactive, reading.Papparent, reading.Pfactor};
  const double arrival = static_cast<double>(s.arrivalMs);
  const double previousMeterMs = empty() ? 0.0 : last().meterMs;
  if (size_ % blockSize == 0) {
    blocks_.emplace_back();
    blocks_.back().samples.reserve(blockSize);
    blocks_.back().firstTime = s.meterMs;
  }
  blocks_.back().samples.push_back(s);
  blocks_.back().lastTime = s.meterMs;
  const std::size_t n = size_++;
  ++resident_;
  if (archive_ && archiveError_.empty() && resident_ >= kept_ + 2 * blockSize) archiveOldest();
  place(n, arrival, s.meterMs, previousMeterMs);
}

void TrendSeries::place(std::size_t n, double arrival, double meterMs, double previousMeterMs) {
  if (runs_.empty()) {
    runs_.push_back({0, arrival - meterMs});
    return;
  }
  const double interval = meterMs - previousMeterMs;
  const double slack = jitter * interval;
  const double placed = meterMs + runs_.back().offsetMs;  // one whole interval after the last
  const bool wasBurst = inBurst_;
  inBurst_ = arrival < placed - slack;
  if (!inBurst_) {
    // At its arrival: on time, late, or after a silence (a gap). A run of its own unless it
    // falls where the last one's run puts it, to the millisecond.
    if (std::abs(arrival - placed) >= 0.5) runs_.push_back({n, arrival - meterMs});
    return;
  }
  // Faster than meter time. A burst moves back as one, to end at this arrival; it starts with
  // the reading before this, so that the readings before that stay where they are unless the
  // burst reaches them.
  if (!wasBurst && runs_.back().first < n - 1) runs_.push_back({n - 1, runs_.back().offsetMs});
  runs_.back().offsetMs = arrival - meterMs;
  // Those it reaches move back as little as keeps them at least (1 - jitter) of an interval
  // apart, as readings on time may be: a meter clock a little faster than the PC's leaves
  // a day of readings where they arrived.
  bool reachedFirst = true;
  for (std::size_t r = runs_.size() - 1; r > 0; --r) {
    const double limit = runs_[r].offsetMs + slack;
    if (runs_[r - 1].offsetMs <= limit) {
      reachedFirst = false;
      break;
    }
    runs_[r - 1].offsetMs = limit;
  }
  if (reachedFirst && frozenEnd_ > 0 && lastFrozenOffsetMs_ > runs_.front().offsetMs + slack) {
    moveFrozenBack(runs_.front().offsetMs, slack);
  }
}

template <class F>
void TrendSeries::forEachTime(std::size_t from, std::size_t to, F f) {
  for (std::size_t b = from / blockSize; b < blocks_.size() && b * blockSize < to; ++b) {
    Block& block = blocks_[b];
    const std::size_t first = b * blockSize;
    const auto visit = [&](std::size_t i, double& time) {
      if (i >= from && i < to) f(i, time);
    };
    visit(first, block.firstTime);
    visit(std::min(size_, first + blockSize) - 1, block.lastTime);
    for (Extremes& e : block.extremes) {
      visit(first + e.minAt, e.minTime);
      visit(first + e.maxAt, e.maxTime);
    }
  }
}

void TrendSeries::putPlacings(std::size_t from, std::size_t to, std::size_t count) {
  std::vector<std::pair<std::size_t, TrendPlacing>> placings;
  std::size_t k = 0;
  for (std::size_t b = from / blockSize; b * blockSize < to; ++b) {
    const std::size_t first = b * blockSize;
    TrendPlacing& placing = placings.emplace_back(b, TrendPlacing{}).second;
    // The block's earlier readings may have gone to the archive's placing before.
    if (first < from) archive_->getPlacing(b, placing);
    for (std::size_t i = std::max(first, from); i < std::min(first + blockSize, to); ++i) {
      while (k + 1 < count && runs_[k + 1].first <= i) ++k;
      placing.offsetMs[i - first] = runs_[k].offsetMs;
      if (runs_[k].first == i) placing.setRunStart(i - first);
    }
  }
  archive_->putPlacings(placings);
}

void TrendSeries::freezeRuns() {
  const std::size_t boundary = firstResident_ * blockSize;
  std::size_t count = 0;  // runs that now lie wholly in the archive
  while (count + 1 < runs_.size() && runs_[count + 1].first <= boundary) ++count;
  if (count == 0) return;
  const std::size_t from = runs_.front().first, to = runs_[count].first;
  try {
    putPlacings(from, to, count);
  } catch (const std::exception& e) {
    // The runs stay in memory, and so do the blocks from now on.
    archiveError_ = e.what();
    return;
  }
  forEachTime(from, to, [&](std::size_t i, double& time) { time += runOf(i).offsetMs; });
  lastFrozenOffsetMs_ = runs_[count - 1].offsetMs;
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(count));
  frozenEnd_ = to;
  cachedBlock_ = SIZE_MAX;
}

void TrendSeries::moveFrozenBack(double nextOffsetMs, double slack) {
  // Without the archive, those readings keep their place, and the readings after them move
  // on instead, as little as keeps them in order.
  const auto keepOrder = [&] {
    runs_.front().offsetMs = std::max(runs_.front().offsetMs, lastFrozenOffsetMs_ - slack);
    for (std::size_t r = 1; r < runs_.size(); ++r) {
      runs_[r].offsetMs = std::max(runs_[r].offsetMs, runs_[r - 1].offsetMs - slack);
    }
  };
  if (moveFailed_) {
    keepOrder();
    return;
  }
  cachedBlock_ = SIZE_MAX;
  // The runs it reaches, latest first: their placings are changed together, or none is.
  struct Move {
    std::size_t start, end;
    double offsetMs;
  };
  std::vector<Move> moves;
  std::vector<std::pair<std::size_t, TrendPlacing>> placings;  // by block, latest first
  const auto placingOf = [&](std::size_t b) -> TrendPlacing& {
    // A run's start is looked for before its readings change, so the block wanted is
    // the last one read or one just after it.
    for (auto it = placings.rbegin(); it != placings.rend() && it->first <= b; ++it) {
      if (it->first == b) return it->second;
    }
    placings.emplace_back(b, TrendPlacing{});
    archive_->getPlacing(b, placings.back().second);
    return placings.back().second;
  };
  try {
    std::size_t end = frozenEnd_;  // the run before it is next
    while (end > 0) {
      // Its start: the latest run start before end.
      std::size_t start = end - 1;
      while (start > 0 && !placingOf(start / blockSize).startsRun(start % blockSize)) --start;
      const double offset = placingOf(start / blockSize).offsetMs[start % blockSize];
      const double limit = nextOffsetMs + slack;
      if (offset <= limit) break;
      for (std::size_t i = end; i-- > start;) placingOf(i / blockSize).offsetMs[i % blockSize] = limit;
      moves.push_back({start, end, limit});
      nextOffsetMs = limit;
      end = start;
    }
    if (moves.empty()) return;
    archive_->putPlacings(placings);
  } catch (const std::exception& e) {
    archiveError_ = e.what();
    moveFailed_ = true;
    keepOrder();
    return;
  }
  // The blocks' times from the readings' own meter times, so that they are what the run
  // gives. Should a block not read back, the times keep the place they had.
  std::vector<TrendSample> samples(blockSize);
  std::size_t loaded = SIZE_MAX;
  for (const Move& m : moves) {
    forEachTime(m.start, m.end, [&](std::size_t i, double& time) {
      try {
        if (loaded != i / blockSize) {
          loaded = SIZE_MAX;
          archive_->get(i / blockSize, samples.data(), blockSize);
          loaded = i / blockSize;
        }
        time = samples[i % blockSize].meterMs + m.offsetMs;
      } catch (const std::exception& e) {
        archiveError_ = e.what();
      }
    });
  }
  lastFrozenOffsetMs_ = moves.front().offsetMs;
}

void TrendSeries::archiveOldest() {
  Block& b = blocks_[firstResident_];
  // The first minimum and maximum in the block, as a plot column finds them reading by reading.
  for (std::size_t q = 0; q < trendQuantityCount; ++q) {
    Extremes& e = b.extremes[q];
    e = {b.samples[0].value[q], b.samples[0].value[q], b.samples[0].meterMs, b.samples[0].meterMs, 0, 0};
    for (std::size_t k = 1; k < b.samples.size(); ++k) {
      const double v = b.samples[k].value[q];
      if (v < e.min) {
        e.min = v;
        e.minTime = b.samples[k].meterMs;
        e.minAt = static_cast<uint8_t>(k);
      } else if (v > e.max) {
        e.max = v;
        e.maxTime = b.samples[k].meterMs;
        e.maxAt = static_cast<uint8_t>(k);
      }
    }
  }
  try {
    archive_->put(firstResident_, b.samples.data(), b.samples.size());
  } catch (const std::exception& e) {
    // Nothing is lost: this block and all after it stay in memory.
    archiveError_ = e.what();
    return;
  }
  resident_ -= b.samples.size();
  std::vector<TrendSample>().swap(b.samples);
  b.archived = true;
  ++firstResident_;
  freezeRuns();
}

void TrendSeries::load(std::size_t b) const {
  if (cachedBlock_ == b) return;
  cachedBlock_ = SIZE_MAX;
  cache_.resize(blockSize);
  archive_->get(b, cache_.data(), blockSize);
  if (b * blockSize < frozenEnd_) archive_->getPlacing(b, cachePlacing_);
  cachedBlock_ = b;
}

const TrendSample& TrendSeries::sample(std::size_t i) const {
  const std::size_t b = i / blockSize;
  const Block& block = blocks_[b];
  if (!block.archived) return block.samples[i % blockSize];
  load(b);
  return cache_[i % blockSize];
}

const TrendRun& TrendSeries::runOf(std::size_t i) const {
  const auto it = std::upper_bound(runs_.begin(), runs_.end(), i,
                                   [](std::size_t index, const TrendRun& r) { return index < r.first; });
  return *(it - 1);
}

double TrendSeries::offsetOf(std::size_t i) const {
  if (i >= frozenEnd_) return runOf(i).offsetMs;
  load(i / blockSize);
  return cachePlacing_.offsetMs[i % blockSize];
}

int64_t TrendSeries::timeMs(std::size_t i) const {
  const double meterMs = sample(i).meterMs;
  return std::llround(meterMs + offsetOf(i));
}

std::size_t TrendSeries::lowerBound(int64_t tMs) const {
  // Axis times never go back, so a bisection finds it: first the block, then within it, so
  // that the archive is read once at most.
  std::size_t lo = 0, hi = blocks_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (blockLastMs(mid) < tMs) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == blocks_.size()) return size_;
  if (blockFirstMs(lo) >= tMs) return lo * blockSize;
  hi = std::min(size_, (lo + 1) * blockSize) - 1;  // the block's last is at or after tMs
  lo = lo * blockSize + 1;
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

std::size_t TrendSeries::memoryBytes() const {
  std::size_t bytes = blocks_.size() * (sizeof(Block) + sizeof(void*)) + runs_.size() * sizeof(TrendRun) +
                      cache_.capacity() * sizeof(TrendSample) + sizeof(TrendPlacing);
  for (std::size_t b = firstResident_; b < blocks_.size(); ++b) bytes += blocks_[b].samples.capacity() * sizeof(TrendSample);
  return bytes;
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
