// A trend series that keeps its older readings in the spill database: every reading read
// back in order, the same points drawn as from memory, failures that lose nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "trendCsv.h"
#include "trendSeries.h"
#include "trendSpill.h"

namespace {

constexpr int64_t t0 = 1'699'920'000'000;
constexpr std::size_t kept = 300;  // a little over two blocks in memory

meterData reading(std::size_t i) {
  meterData r;
  // Values that repeat (ties) and jump, so that first minima and maxima matter.
  r.Vrms = 230.0 + static_cast<double>((i * 7919) % 101) * 0.01;
  r.Irms = 5.0 + static_cast<double>((i * 31) % 17) * 0.1;
  r.Freq = 49.9 + static_cast<double>(i % 3) * 0.1;
  r.Pactive = -1000.0 - static_cast<double>((i * 104729) % 1009);
  r.Preactive = -200.0 + static_cast<double>(i % 5);
  r.Papparent = 1167.0 + static_cast<double>((i * 13) % 211);
  r.Pfactor = 0.9 + static_cast<double>(i % 11) * 0.01;
  r.Counter = i + 1;
  return r;
}

// Readings on time, bursts faster than the meter that reach back past the readings held in
// memory (runs in the archive that move back), and silences.
int64_t bursty(std::size_t i) {
  const int64_t base = t0 + static_cast<int64_t>(i) * 1000;
  if (i % 1000 < 400) return base + 3'600'000 * static_cast<int64_t>(i / 1000);
  return base - static_cast<int64_t>(i % 1000 - 400) * 900 + 3'600'000 * static_cast<int64_t>(i / 1000);
}

// Every reading late by more than the jitter: a run of its own for each.
int64_t lateEach(std::size_t i) { return t0 + static_cast<int64_t>(i) * 1100; }

using Arrival = int64_t (*)(std::size_t);

void feed(TrendSeries& s, std::size_t n, Arrival arrival = bursty) {
  for (std::size_t i = 0; i < n; ++i) s.add(arrival(i), reading(i));
}

// Fails every put of a block after the first `blocks`, and of placings after the first `placings`.
class FailingArchive final : public TrendArchive {
 public:
  FailingArchive(int blocks, int placings) : blocks_(blocks), placings_(placings) {}
  void put(std::size_t block, const TrendSample* samples, std::size_t count) override {
    if (blocks_-- <= 0) throw std::runtime_error("disk full");
    inner_.put(block, samples, count);
  }
  void get(std::size_t block, TrendSample* out, std::size_t count) const override { inner_.get(block, out, count); }
  void putPlacings(std::span<const std::pair<std::size_t, TrendPlacing>> placings) override {
    if (placings_-- <= 0) throw std::runtime_error("disk full");
    inner_.putPlacings(placings);
  }
  void getPlacing(std::size_t block, TrendPlacing& out) const override { inner_.getPlacing(block, out); }
  void clear() override { inner_.clear(); }

 private:
  int blocks_, placings_;
  TrendSpill inner_;
};

// 5000 readings fed to a series with the spill file and to one all in memory.
struct SpilledAndNot {
  explicit SpilledAndNot(Arrival arrival) {
    spilled.setArchive(&spill, kept);
    feed(spilled, 5000, arrival);
    feed(memory, 5000, arrival);
  }
  TrendSpill spill;
  TrendSeries spilled, memory;
};

TEST(TrendSpill, TheExportAfterASpillHoldsEveryReadingInOrder) {
  for (Arrival arrival : {bursty, lateEach}) {
    const SpilledAndNot both(arrival);
    const TrendSeries &spilled = both.spilled, &memory = both.memory;
    ASSERT_EQ(spilled.size(), 5000u);
    EXPECT_LT(spilled.residentReadings(), kept + 2 * TrendSeries::blockSize);
    EXPECT_EQ(memory.residentReadings(), 5000u);
    // Runs too: with a run for each reading, those of the archived readings are not in memory.
    EXPECT_LT(spilled.memoryBytes() * 5, memory.memoryBytes());

    for (std::size_t i = 0; i < spilled.size(); ++i) {
      const TrendSample s = spilled[i];
      ASSERT_EQ(s.counter, i + 1) << i;
      ASSERT_EQ(s[TrendQuantity::Pactive], reading(i).Pactive) << i;
      ASSERT_EQ(spilled.timeMs(i), memory.timeMs(i)) << i;
    }
    std::string fromSpill, fromMemory;
    appendTrendCsv(fromSpill, spilled);
    appendTrendCsv(fromMemory, memory);
    EXPECT_EQ(fromSpill, fromMemory);

    // In pieces, as a file gets it.
    std::string pieces;
    int calls = 0;
    EXPECT_TRUE(writeTrendCsv(spilled, [&](const std::string& p) { pieces += p, ++calls; return true; }, 4096));
    EXPECT_EQ(pieces, fromMemory);
    EXPECT_GT(calls, 10);
  }
}

TEST(TrendSpill, TheEnvelopeEqualsTheOneFromMemory) {
  for (Arrival arrival : {bursty, lateEach}) {
    const SpilledAndNot both(arrival);
    const TrendSeries &spilled = both.spilled, &memory = both.memory;
    const int64_t first = memory.firstMs(), last = memory.lastMs();
    EXPECT_EQ(spilled.firstMs(), first);
    EXPECT_EQ(spilled.lastMs(), last);
    struct Case {
      int64_t from, to;
      int columns;
    };
    // The whole connection at several widths (blocks within a column, and across columns),
    // part of it in the archive, and a window that starts and ends inside blocks.
    const Case cases[] = {{first, last, 900},         {first, last, 37},       {first, last, 4000},
                          {first + 1, last - 1, 123}, {first + 700'000, first + 2'000'000, 500},
                          {last - 200'000, last, 300}};
    for (const Case& c : cases) {
      for (uint32_t mask : {trendAll, trendBit(TrendQuantity::Pactive) | trendBit(TrendQuantity::Pfactor)}) {
        TrendPoints a, b;
        spilled.envelope(mask, c.from, c.to, c.columns, a);
        memory.envelope(mask, c.from, c.to, c.columns, b);
        for (int q = 0; q < trendQuantityCount; ++q) {
          EXPECT_EQ(a[static_cast<std::size_t>(q)], b[static_cast<std::size_t>(q)])
              << "window " << c.from - first << ".." << c.to - first << " in " << c.columns << " columns, quantity "
              << q;
        }
        EXPECT_FALSE(b[static_cast<std::size_t>(TrendQuantity::Pactive)].empty());
      }
    }
    for (int64_t t : {first - 1, first, first + 123'456, last - 1, last, last + 1}) {
      EXPECT_EQ(spilled.lowerBound(t), memory.lowerBound(t)) << t - first;
    }
  }
}

TEST(TrendSpill, AFailedSpillKeepsTheReadingsInMemory) {
  struct Case {
    const char* what;
    int blocks, placings;
    Arrival arrival;
    std::size_t resident;
  };
  const Case cases[] = {
      {"a block", 3, 1'000'000, bursty, 3000 - 3 * TrendSeries::blockSize},
      // The runs of the third block fail to go: it and those after it stay in memory.
      {"a placing", 1'000'000, 2, lateEach, 3000 - 3 * TrendSeries::blockSize},
  };
  for (const Case& c : cases) {
    FailingArchive archive(c.blocks, c.placings);
    TrendSeries s;
    s.setArchive(&archive, kept);
    feed(s, 3000, c.arrival);
    EXPECT_EQ(s.archiveError(), "disk full") << c.what;
    EXPECT_EQ(s.residentReadings(), c.resident) << c.what;
    TrendSeries memory;
    feed(memory, 3000, c.arrival);
    std::string a, b;
    appendTrendCsv(a, s);
    appendTrendCsv(b, memory);
    EXPECT_EQ(a, b) << c.what;
  }
}

// A burst reaches back into readings of the spill file just when it fails: those keep their
// place and the burst moves on instead, so that every reading is still there, in order.
TEST(TrendSpill, AFailedMoveKeepsTheOrder) {
  FailingArchive archive(1'000'000, 5);
  TrendSeries s;
  s.setArchive(&archive, kept);
  feed(s, 3000);
  EXPECT_EQ(s.archiveError(), "disk full");
  ASSERT_EQ(s.size(), 3000u);
  for (std::size_t i = 0; i < s.size(); ++i) {
    ASSERT_EQ(s[i].counter, i + 1) << i;
    if (i > 0) {
      ASSERT_GT(s.timeMs(i), s.timeMs(i - 1)) << i;
    }
  }
  TrendPoints points;
  s.envelope(trendAll, s.firstMs(), s.lastMs(), 500, points);
  const auto& p = points[static_cast<std::size_t>(TrendQuantity::Pactive)];
  EXPECT_FALSE(p.empty());
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end(), [](const TrendPoint& x, const TrendPoint& y) { return x.tMs < y.tMs; }));
}

TEST(TrendSpill, ANewConnectionStartsAfresh) {
  TrendSpill spill;
  TrendSeries s;
  s.setArchive(&spill, kept);
  feed(s, 2000);
  s.clear();
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < 1000; ++i) s.add(t0 + static_cast<int64_t>(i) * 1000, reading(i + 7));
  for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i].counter, i + 8) << i;
  EXPECT_EQ(s.archiveError(), "");
}

}  // namespace
