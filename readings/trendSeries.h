// The readings of one connection as time series, and what of them a plot shows (plain C++,
// no Qt): every reading is kept, so that an export has all of them; a plot asks for the
// points of a time window reduced to at most two per pixel column (the minimum and the
// maximum), so that a day of readings draws as fast as a minute. Given an archive, a series
// holds only its newest readings in memory and the older ones in blocks on the archive, each
// with its extremes, so that a month of readings takes a few MB and draws whole in 15 ms.
// The readings and their blocks are kept in trendSeries.cpp, placed on the time axis in
// trendPlacement.cpp and reduced for a plot in trendEnvelope.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "meterData.h"

// The seven values of a reading, in the order of the frame.
enum class TrendQuantity : int { Vrms, Irms, Freq, Pactive, Preactive, Papparent, Pfactor };
inline constexpr int trendQuantityCount = 7;

// Bit of a quantity in a selection mask.
constexpr uint32_t trendBit(TrendQuantity q) { return 1u << static_cast<int>(q); }
inline constexpr uint32_t trendAll = (1u << trendQuantityCount) - 1;

struct TrendSample {
  int64_t arrivalMs = 0;  // PC time of arrival, ms since the Unix epoch (never going back)
  double meterMs = 0.0;   // meter time from the first reading's end to this one's, ms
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

// Readings from `first` on (up to the next run) lie at their meter time + offsetMs.
struct TrendRun {
  std::size_t first = 0;
  double offsetMs = 0.0;
};

// How the readings of one block of the archive are placed once their runs are no longer in
// memory: each reading's offset, and which readings start a run.
struct TrendPlacing {
  static constexpr std::size_t readings = 128;
  std::array<double, readings> offsetMs{};
  std::array<uint64_t, readings / 64> runStarts{};

  bool startsRun(std::size_t k) const { return (runStarts[k / 64] >> (k % 64)) & 1u; }
  void setRunStart(std::size_t k) { runStarts[k / 64] |= uint64_t{1} << (k % 64); }
};

// Where a series puts the readings it no longer holds in memory: whole blocks of
// TrendSeries::blockSize readings, numbered from 0 in the order they came, and, once a later
// run starts there too, how they are placed. Failures throw (a std::exception whose what()
// says why).
class TrendArchive {
 public:
  virtual ~TrendArchive() = default;
  virtual void put(std::size_t block, const TrendSample* samples, std::size_t count) = 0;
  virtual void get(std::size_t block, TrendSample* out, std::size_t count) const = 0;
  // Keeps the placings of some blocks (by number), all of them or, when it throws, none.
  virtual void putPlacings(std::span<const std::pair<std::size_t, TrendPlacing>> placings) = 0;
  virtual void getPlacing(std::size_t block, TrendPlacing& out) const = 0;
  // Forgets every block.
  virtual void clear() = 0;
};

// Where a plot's line breaks: two neighbouring points further apart than trendGapMs (four
// of the meter's intervals of about 1 s: readings that did not come), or than two of the
// plot's columns of columnMs (where the envelope's points of a column lie), are not joined.
// Returns the indices of the points that start a segment after the first.
inline constexpr int64_t trendGapMs = 4000;
std::vector<std::size_t> trendBreaks(const std::vector<TrendPoint>& points, double columnMs);

// A reading's place on the time axis is the end of the meter interval it covers, on the
// meter's own clock (intervalSeconds), anchored to the PC's: a reading lies at its arrival
// unless it came sooner after the one before than the meter time it covers (less 5 % for
// the PC's jitter and the clocks' drift). Then the readings from the one before it up to it
// (a simulation faster than real time, frames queued while the PC did not read them) move
// back as one, one interval apart, so that they end at the newest arrival; the readings
// before them move back only where the burst reaches them, and only as far as keeps them 95 %
// of an interval apart. A silence stays a gap.
class TrendSeries {
 public:
  // Share of its interval by which a reading may come early and still lie at its arrival.
  static constexpr double jitter = 0.05;

  // Readings per block of the archive.
  static constexpr std::size_t blockSize = 128;
  // Readings held in memory with an archive, at least: 4.5 h at one a second, more than the
  // widest preset span, so that a following plot never reads the archive.
  static constexpr std::size_t defaultKeptReadings = 16'384;

  // From now on, whole blocks older than the newest `kept` readings go to `archive` (not
  // owned; it outlives the series, or the next call). The readings already held stay.
  void setArchive(TrendArchive* archive, std::size_t kept = defaultKeptReadings);
  // Why the archive last failed ("" while it has not): readings then stay in memory.
  const std::string& archiveError() const { return archiveError_; }

  // Forgets every reading, the archive's too.
  void clear();

  // Appends a reading that arrived at arrivalMs; a reading without entries adds nothing.
  // Arrival times never go back: a PC clock set back gives the time of the previous reading.
  void add(int64_t arrivalMs, const meterData& reading);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Reading i; one in the archive is read back (std::exception when that fails).
  TrendSample operator[](std::size_t i) const { return sample(i); }
  // The axis time of reading i, ms since the epoch; never less than that of reading i - 1.
  int64_t timeMs(std::size_t i) const;
  int64_t firstMs() const { return empty() ? 0 : blockFirstMs(0); }
  int64_t lastMs() const { return empty() ? 0 : blockLastMs(blocks_.size() - 1); }
  // Readings held in memory (the rest are in the archive).
  std::size_t residentReadings() const { return resident_; }

  // Index of the first reading whose axis time is at or after tMs.
  std::size_t lowerBound(int64_t tMs) const;

  // The points that draw each selected quantity over [fromMs, toMs] on a plot `columns`
  // pixels wide: the window is cut into columns of equal duration, aligned to multiples of
  // that duration since the epoch (so that a scrolling window keeps its columns), and of the
  // readings in a column only the first minimum and the first maximum are kept, in the order
  // they came. A column with one reading keeps it, so a window with fewer readings than
  // columns gets every one of them. The nearest reading on either side outside the window is
  // added too, so that a line runs on to the edges. Unselected entries are left empty.
  void envelope(uint32_t quantities, int64_t fromMs, int64_t toMs, int columns, TrendPoints& out) const;

  // Bytes held in memory by the readings, their blocks' extremes and the runs in memory.
  std::size_t memoryBytes() const;

 private:
  // Times of a block's readings are kept as their meter ms while their run is in memory, and
  // as their unrounded axis ms once it is in the archive (the run no longer in memory), so
  // that they stay exactly what the run gives.
  //
  // The first minimum and maximum of one quantity in a block of the archive; offsets within
  // the block.
  struct Extremes {
    double min = 0.0, max = 0.0;
    double minTime = 0.0, maxTime = 0.0;
    uint8_t minAt = 0, maxAt = 0;
  };
  struct Block {
    std::vector<TrendSample> samples;  // empty once in the archive
    double firstTime = 0.0, lastTime = 0.0;
    std::array<Extremes, trendQuantityCount> extremes{};  // set when it goes to the archive
    bool archived = false;
  };
  static_assert(blockSize <= 256, "offsets within a block are 8 bits");
  static_assert(blockSize == TrendPlacing::readings);

  const TrendRun& runOf(std::size_t i) const;
  // Offset of reading i's run (a run in the archive is read back with its block).
  double offsetOf(std::size_t i) const;
  // The axis ms of a block's time of reading i.
  int64_t timeOf(std::size_t i, double time) const {
    return i < frozenEnd_ ? std::llround(time) : std::llround(time + runOf(i).offsetMs);
  }
  int64_t blockFirstMs(std::size_t b) const { return timeOf(b * blockSize, blocks_[b].firstTime); }
  int64_t blockLastMs(std::size_t b) const {
    return timeOf(std::min(size_, (b + 1) * blockSize) - 1, blocks_[b].lastTime);
  }
  const TrendSample& sample(std::size_t i) const;
  void load(std::size_t block) const;
  const TrendSample& last() const { return blocks_.back().samples.back(); }
  void archiveOldest();
  // Sends to the archive the runs that lie wholly in it.
  void freezeRuns();
  // Moves back, as a burst reaches them, the runs of the archive before frozenEnd_.
  void moveFrozenBack(double nextOffsetMs, double slack);
  // Calls f(index, time) for each block time of a reading in [from, to) of archived blocks.
  template <class F>
  void forEachTime(std::size_t from, std::size_t to, F f);
  // Writes to the archive how the readings in [from, to) are placed: runs_[0, count).
  void putPlacings(std::size_t from, std::size_t to, std::size_t count);
  // Sets the run of reading n (the newest), which has just been added.
  void place(std::size_t n, double arrival, double meterMs, double previousMeterMs);

  std::deque<Block> blocks_;
  std::size_t size_ = 0;
  std::size_t resident_ = 0;
  std::size_t firstResident_ = 0;  // blocks before it are in the archive
  std::deque<TrendRun> runs_;      // by `first`, from frozenEnd_ on
  std::size_t frozenEnd_ = 0;      // readings before it lie by runs in the archive
  double lastFrozenOffsetMs_ = 0.0;  // of the run that ends there
  bool moveFailed_ = false;          // the archive failed to move its readings back: they stay
  bool inBurst_ = false;             // the newest reading came sooner than its interval allows
  TrendArchive* archive_ = nullptr;
  std::size_t kept_ = defaultKeptReadings;
  std::string archiveError_;
  // The block of the archive read last, and how its readings are placed.
  mutable std::vector<TrendSample> cache_;
  mutable TrendPlacing cachePlacing_;
  mutable std::size_t cachedBlock_ = SIZE_MAX;
};
