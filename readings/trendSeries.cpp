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
