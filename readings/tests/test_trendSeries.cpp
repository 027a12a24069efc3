// The trend's readings, the points a plot gets of them and the CSV text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "energy.h"
#include "trendCsv.h"
#include "trendSeries.h"

namespace {

constexpr int64_t t0 = 1'699'920'000'000;  // ms since the epoch: 2023-11-14T00:00:00Z, on every round step

meterData reading(double p, uint64_t counter = 0) {
  meterData r;
  r.Vrms = 230.0;
  r.Irms = -p / 230.0;
  r.Freq = 50.0;
  r.Pactive = p;
  r.Preactive = -200.0;
  r.Papparent = 1167.262;
  r.Pfactor = 0.985;
  r.Counter = counter;
  return r;
}

// One reading a second; P follows `p(i)`.
template <class F>
TrendSeries secondly(std::size_t n, F p) {
  TrendSeries s;
  for (std::size_t i = 0; i < n; ++i) s.add(t0 + static_cast<int64_t>(i) * 1000, reading(p(i), i + 1));
  return s;
}

const std::vector<TrendPoint>& pointsOf(const TrendPoints& pts, TrendQuantity q) {
  return pts[static_cast<std::size_t>(q)];
}

TEST(TrendSeries, KeepsReadingsInOrderAndSkipsEmptyOnes) {
  TrendSeries s;
  s.add(t0, reading(-1000.0, 7));
  s.add(t0 + 1000, meterData::empty());
  s.add(t0 - 500, reading(-1100.0, 8));  // the PC clock went back
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].counter, 7u);
  EXPECT_EQ(s[1].arrivalMs, t0);
  EXPECT_EQ(s[1][TrendQuantity::Pactive], -1100.0);
  EXPECT_EQ(s[1][TrendQuantity::Vrms], 230.0);
  // Both at one arrival: the first lies one interval (50 cycles at 50 Hz) before the second.
  EXPECT_EQ(s.firstMs(), t0 - 1000);
  EXPECT_EQ(s.lastMs(), t0);
  s.clear();
  EXPECT_TRUE(s.empty());
}

// Where readings lie on the axis: (arrival, frequency) in, axis times out.
TEST(TrendSeries, ReadingsLieOnTheMetersClockAnchoredToTheArrival) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, double>> in;  // arrival after t0 (ms), frequency (Hz)
    std::vector<int64_t> axis;                   // after t0 (ms)
  };
  const std::vector<Case> cases = {
      {"on time, with jitter", {{0, 50}, {1010, 50}, {1990, 50}, {3000, 50}}, {0, 1010, 1990, 3000}},
      {"a silence stays a gap", {{0, 50}, {1000, 50}, {60000, 50}, {61000, 50}}, {0, 1000, 60000, 61000}},
      {"late once, then on time", {{0, 50}, {1000, 50}, {2080, 50}, {3000, 50}, {4000, 50}}, {0, 1000, 2000, 3000, 4000}},
      // A meter clock 1 % fast, a reading late, then one on time: only the late one moves.
      {"a fast meter clock", {{0, 50}, {990, 50}, {1980, 50}, {3100, 50}, {3960, 50}}, {0, 990, 1980, 2960, 3960}},
      // Three frames queued behind a busy PC, read at once: they end at their arrival.
      {"a burst spreads back",
       {{0, 50}, {1000, 50}, {5000, 50}, {5001, 50}, {5002, 50}},
       {0, 1000, 3002, 4002, 5002}},
      // More meter time than the PC saw: the reading before it moves back too, to 95 % of
      // an interval before the burst.
      {"a burst reaches back", {{0, 50}, {1000, 50}, {1001, 50}, {1002, 50}}, {-1948, -998, 2, 1002}},
      // The pair limit: 4097/4000 s an interval.
      {"0 Hz", {{0, 0}, {2, 0}, {4, 0}}, {-2044, -1020, 4}},
  };
  for (const Case& c : cases) {
    TrendSeries s;
    for (const auto& [at, hz] : c.in) {
      meterData r = reading(-1000.0);
      r.Freq = hz;
      s.add(t0 + at, r);
    }
    ASSERT_EQ(s.size(), c.axis.size()) << c.what;
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s.timeMs(i) - t0, c.axis[i]) << c.what << ", reading " << i;
      EXPECT_EQ(s[i].arrivalMs - t0, c.in[i].first) << c.what;
    }
  }
}

// An hour of a simulation faster than real time, read within a second, spans an hour. A
// live meter stays on its arrivals for a day whether its clock runs 0.1 % fast or slow, with
// a reading 300 ms late every hour and ten frames queued for ten seconds at noon.
TEST(TrendSeries, AnHourReadAtOnceSpansAnHourAndADayStaysOnItsArrivals) {
  TrendSeries fast;
  for (int i = 0; i < 3600; ++i) fast.add(t0 + i / 4, reading(-1000.0));
  EXPECT_EQ(fast.lastMs(), t0 + 3599 / 4);
  EXPECT_EQ(fast.lastMs() - fast.firstMs(), 3'599'000);
  EXPECT_EQ(fast.lowerBound(fast.lastMs() - 1'800'000), 1799u);

  constexpr int64_t noon = 43'200;
  for (const double hz : {49.95, 50.05}) {  // 1001 and 999 ms an interval against the PC's 1000
    TrendSeries day;
    for (int64_t i = 0; i < 86'400; ++i) {
      meterData r = reading(-1000.0);
      r.Freq = hz;
      int64_t at = t0 + i * 1000;
      if (i % 3600 == 1800) at += 300;
      if (i >= noon && i < noon + 10) at = t0 + (noon + 10) * 1000;
      day.add(at, r);
    }
    const double interval = 1000.0 * intervalSeconds(hz);
    for (std::size_t i = 0; i < day.size(); ++i) {
      const int64_t off = day.timeMs(i) - day[i].arrivalMs;
      if (i >= noon && i <= noon + 10) {
        // The queued frames and the one read with them lie one interval apart, up to their arrival.
        EXPECT_EQ(day.timeMs(i), std::llround(static_cast<double>(day[noon + 10].arrivalMs) - (noon + 10 - i) * interval))
            << hz << " Hz, reading " << i;
      } else if (i % 3600 == 1800) {
        EXPECT_EQ(day.timeMs(i), std::llround(static_cast<double>(day[i + 1].arrivalMs) - interval)) << hz << " Hz, reading " << i;
      } else {
        ASSERT_EQ(off, 0) << hz << " Hz, reading " << i;
      }
    }
  }
}

TEST(TrendSeries, FewReadingsGiveEveryOneAndTheNeighboursOutside) {
  const TrendSeries s = secondly(100, [](std::size_t i) { return -1000.0 - static_cast<double>(i); });
  TrendPoints pts;
  // Readings 10..69 inside, 800 columns: each reading has a column of its own.
  s.envelope(trendBit(TrendQuantity::Pactive), t0 + 10'000, t0 + 69'000, 800, pts);
  const auto& p = pointsOf(pts, TrendQuantity::Pactive);
  ASSERT_EQ(p.size(), 62u);
  for (std::size_t k = 0; k < p.size(); ++k) {
    const std::size_t i = k + 9;  // from the neighbour before the window
    EXPECT_EQ(p[k], (TrendPoint{t0 + static_cast<int64_t>(i) * 1000, -1000.0 - static_cast<double>(i)}));
  }
  for (TrendQuantity q : {TrendQuantity::Vrms, TrendQuantity::Pfactor}) EXPECT_TRUE(pointsOf(pts, q).empty());
}

TEST(TrendSeries, ManyReadingsKeepEachColumnsExtremesInOrder) {
  // A day of readings with a slow wave, a spike up and a dip down somewhere inside.
  const std::size_t n = 86'400;
  const TrendSeries s = secondly(n, [](std::size_t i) {
    if (i == 40'123) return 5000.0;
    if (i == 70'001) return -9000.0;
    return -1000.0 + static_cast<double>(i % 977);
  });
  const int columns = 700;
  TrendPoints pts;
  s.envelope(trendAll, s.firstMs(), s.lastMs(), columns, pts);
  const auto& p = pointsOf(pts, TrendQuantity::Pactive);
  EXPECT_LE(p.size(), 2u * (columns + 1));
  EXPECT_GE(p.size(), static_cast<std::size_t>(columns));
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end(), [](auto& a, auto& b) { return a.tMs < b.tMs; }));
  EXPECT_NE(std::find(p.begin(), p.end(), TrendPoint{t0 + 40'123'000, 5000.0}), p.end());
  EXPECT_NE(std::find(p.begin(), p.end(), TrendPoint{t0 + 70'001'000, -9000.0}), p.end());

  // Every column's true minimum and maximum is among the points.
  const double columnMs = static_cast<double>(s.lastMs() - s.firstMs()) / columns;
  const auto col = [&](int64_t t) { return static_cast<int64_t>(std::floor(static_cast<double>(t) / columnMs)); };
  std::size_t i = 0;
  while (i < n) {
    const int64_t c = col(s[i].arrivalMs);
    double lo = s[i][TrendQuantity::Pactive], hi = lo;
    for (; i < n && col(s[i].arrivalMs) == c; ++i) {
      lo = std::min(lo, s[i][TrendQuantity::Pactive]);
      hi = std::max(hi, s[i][TrendQuantity::Pactive]);
    }
    bool seenLo = false, seenHi = false;
    for (const TrendPoint& q : p) {
      if (col(q.tMs) != c) continue;
      seenLo |= q.value == lo;
      seenHi |= q.value == hi;
    }
    ASSERT_TRUE(seenLo && seenHi) << "column " << c;
  }
  // The other quantities come from the same pass.
  EXPECT_FALSE(pointsOf(pts, TrendQuantity::Irms).empty());
  EXPECT_EQ(pointsOf(pts, TrendQuantity::Vrms).size(), static_cast<std::size_t>(col(s.lastMs()) - col(s.firstMs()) + 1));
}

TEST(TrendSeries, ColumnsStayPutWhenTheWindowMovesByWholeColumns) {
  const TrendSeries s = secondly(20'000, [](std::size_t i) { return -static_cast<double>((i * 7919) % 1009); });
  const int columns = 500;
  const int64_t width = 3'600'000;
  const int64_t columnMs = width / columns;  // 7.2 s, whole
  TrendPoints a, b;
  s.envelope(trendAll, t0 + 1'000'000, t0 + 1'000'000 + width, columns, a);
  s.envelope(trendAll, t0 + 1'000'000 + 10 * columnMs, t0 + 1'000'000 + 10 * columnMs + width, columns, b);
  const auto& pa = pointsOf(a, TrendQuantity::Pactive);
  const auto& pb = pointsOf(b, TrendQuantity::Pactive);
  // The columns both windows cover in full give the same points.
  const int64_t from = t0 + 1'000'000 + 11 * columnMs, to = t0 + 1'000'000 + width - columnMs;
  std::vector<TrendPoint> inA, inB;
  std::copy_if(pa.begin(), pa.end(), std::back_inserter(inA), [&](auto& q) { return q.tMs >= from && q.tMs < to; });
  std::copy_if(pb.begin(), pb.end(), std::back_inserter(inB), [&](auto& q) { return q.tMs >= from && q.tMs < to; });
  EXPECT_FALSE(inA.empty());
  EXPECT_EQ(inA, inB);
}

TEST(TrendSeries, ASilenceBreaksTheLine) {
  TrendSeries s;
  for (int k = 0; k < 10; ++k) s.add(t0 + 1000 * k, reading(1000.0, static_cast<uint64_t>(k + 1)));
  // 45 s without a reading, then more at another load.
  for (int k = 0; k < 10; ++k) s.add(t0 + 9000 + 45'000 + 1000 * k, reading(2000.0, static_cast<uint64_t>(k + 11)));
  TrendPoints p;
  s.envelope(trendAll, s.firstMs(), s.lastMs(), 1000, p);
  const auto& v = pointsOf(p, TrendQuantity::Pactive);
  ASSERT_EQ(v.size(), 20u);
  const double columnMs = static_cast<double>(s.lastMs() - s.firstMs()) / 1000;
  EXPECT_EQ(trendBreaks(v, columnMs), std::vector<std::size_t>{10});
  EXPECT_EQ(v[9].value, 1000.0);
  EXPECT_EQ(v[10].value, 2000.0);
  // Readings a second apart are one line; at a span where a column is wider than the
  // silence, the silence is within a pixel or two and the line goes on.
  EXPECT_TRUE(trendBreaks(std::vector<TrendPoint>(v.begin(), v.begin() + 10), columnMs).empty());
  EXPECT_TRUE(trendBreaks(v, 30'000.0).empty());
}

TEST(TrendSeries, NothingToDraw) {
  TrendPoints pts;
  TrendSeries empty;
  empty.envelope(trendAll, t0, t0 + 1000, 100, pts);
  for (const auto& p : pts) EXPECT_TRUE(p.empty());
  const TrendSeries s = secondly(10, [](std::size_t) { return -1.0; });
  for (auto [from, to, columns] : {std::tuple{t0, t0 + 9000, 0}, {t0 + 9000, t0, 100}, {t0, t0, 100}}) {
    s.envelope(trendAll, from, to, columns, pts);
    for (const auto& p : pts) EXPECT_TRUE(p.empty());
  }
  // A window past the last reading still draws the line up to it.
  s.envelope(trendBit(TrendQuantity::Vrms), t0 + 20'000, t0 + 30'000, 100, pts);
  EXPECT_EQ(pointsOf(pts, TrendQuantity::Vrms), (std::vector<TrendPoint>{{t0 + 9000, 230.0}}));
}

// ---- CSV ----

class TrendCsv : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? std::string(tz) : std::string();
    hadTz_ = tz != nullptr;
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(TrendCsv, TimesAreLocalWithTheirOffset) {
  struct Case {
    const char* tz;
    int64_t ms;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC0", t0 + 5, "2023-11-14T00:00:00.005+00:00"},
      {"IST-5:30", t0 + 999, "2023-11-14T05:30:00.999+05:30"},
      {"BRT3", t0, "2023-11-13T21:00:00.000-03:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1'720'000'000'000, "2024-07-03T11:46:40.000+02:00"},  // summer time
      {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const Case& c : cases) {
    zone(c.tz);
    EXPECT_EQ(isoLocalTime(c.ms), c.expected) << c.tz;
  }
}

TEST_F(TrendCsv, EveryReadingWithRunningEnergyTotals) {
  zone("UTC0");
  TrendSeries s;
  meterData a = reading(-1150.0, 57);
  a.Papparent = -1.8014398509481984e+16;  // an extreme value keeps every digit
  s.add(t0, a);
  meterData b = reading(3600.0, 58);
  b.Freq = 0.0;  // the pair limit ended this interval: 4097/4000 s
  b.Preactive = 1800.0;
  b.Irms = 15.652;
  s.add(t0 + 1024, b);
  std::string csv;
  appendTrendCsv(csv, s);

  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, std::string(trendCsvHeader) + "\r");
  std::getline(in, line);
  EXPECT_EQ(line,
            "2023-11-14T00:00:00.000+00:00,2023-11-14T00:00:00.000+00:00,57,230,5,50,-1150,-200,-18014398509481984,0.985,"
            "0.000319444,0.000000000,0.000055556,0.000000000\r");
  std::getline(in, line);
  const double capH = 4097.0 / 4000.0 / 3600.0;
  EnergyIntegrator e;
  e.add(a);
  e.add(b);
  EXPECT_NEAR(e.totals().exportKWh, 3.6 * capH, 1e-15);
  char expectedEnergy[128];
  std::snprintf(expectedEnergy, sizeof expectedEnergy, "%.9f,%.9f,%.9f,%.9f", e.totals().importKWh,
                e.totals().exportKWh, e.totals().laggingKvarh, e.totals().leadingKvarh);
  EXPECT_EQ(line, "2023-11-14T00:00:01.024+00:00,2023-11-14T00:00:01.024+00:00,58,230,15.652,0,3600,1800,1167.262,0.985," +
                      std::string(expectedEnergy) + "\r");
  EXPECT_FALSE(std::getline(in, line));
}

}  // namespace
