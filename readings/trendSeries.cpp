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
