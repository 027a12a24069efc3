// Where a series' readings lie on the time axis: the runs that place them on the meter's clock
// anchored to the PC's (see TrendSeries in trendSeries.h), and the placings of the runs that
// have gone to the archive with their blocks.
#include "trendSeries.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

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
