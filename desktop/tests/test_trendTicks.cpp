// The arithmetic of the Trend window's axes: round steps for time windows, ticks on whole
// steps of local time, value ranges on round numbers, and labels that never repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <utility>

#include "trendTicks.h"

namespace {

constexpr int64_t t0 = 1'699'920'000'000;  // ms since the epoch: 2023-11-14T00:00:00Z, on every round step
constexpr int64_t second = 1'000, minute = 60'000, hour = 3'600'000, day = 86'400'000;

// A tick's label as the window writes it (QDateTime's "HH:mm:ss", "HH:mm", "dd.MM. HH:mm"),
// in a zone utcOffsetMs from UTC.
std::string timeLabel(int64_t tMs, int64_t utcOffsetMs, TimeLabel label) {
  const int64_t local = tMs + utcOffsetMs;
  const auto seconds = static_cast<std::time_t>(local >= 0 ? local / 1000 : -((-local + 999) / 1000));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  const char* format = label == TimeLabel::HourMinuteSecond ? "%H:%M:%S" : label == TimeLabel::HourMinute ? "%H:%M" : "%d.%m. %H:%M";
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

std::string valueLabel(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

TEST(TrendTicks, RoundSteps) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 1'000},          {999, 1'000},          {1'001, 2'000},
                                               {16'000, 30'000},    {180'000, 300'000},    {4'320'000, 7'200'000},
                                               {86'400'000, 86'400'000}, {700'000'000, 604'800'000}};
  for (auto [ms, step] : cases) EXPECT_EQ(roundStepAtLeast(ms), step) << ms;
}

TEST(TrendTicks, TimeStepsForWindows) {
  struct Case {
    int64_t widthMs;
    int columns;
    int64_t stepMs;
    TimeLabel label;
  };
  const Case cases[] = {
      {minute, 900, 10 * second, TimeLabel::HourMinuteSecond},    // 8 labels of 105 px
      {4 * minute, 900, 30 * second, TimeLabel::HourMinuteSecond},
      {8 * minute, 900, minute, TimeLabel::HourMinute},            // a minute: no seconds
      {10 * minute, 900, 2 * minute, TimeLabel::HourMinute},
      {10 * minute, 500, 5 * minute, TimeLabel::HourMinute},       // a narrow window: 4 labels
      {minute, 100, 30 * second, TimeLabel::HourMinuteSecond},     // two labels at least
      {hour, 900, 10 * minute, TimeLabel::HourMinute},
      {20 * hour, 900, 3 * hour, TimeLabel::HourMinute},           // 20 h: still no day
      {20 * hour + 1, 900, 3 * hour, TimeLabel::DayHourMinute},
      {day, 900, 3 * hour, TimeLabel::DayHourMinute},
      {30 * day, 900, 7 * day, TimeLabel::DayHourMinute},          // beyond the longest step
  };
  for (const Case& c : cases) {
    const TimeTicks t = timeTicks(t0, t0 + c.widthMs, c.columns, 0);
    EXPECT_EQ(t.stepMs, c.stepMs) << c.widthMs << " ms on " << c.columns << " px";
    EXPECT_EQ(t.label, c.label) << c.widthMs << " ms on " << c.columns << " px";
  }
}

TEST(TrendTicks, TicksOnRoundLocalTimes) {
  // 1 d 1 h 1 min 1 s after t0, an hour wide: a tick every 10 minutes of local time.
  const int64_t from = t0 + day + hour + minute + second;
  EXPECT_EQ(timeTicks(from, from + hour, 900, 0).firstMs, t0 + day + hour + 10 * minute);
  // At UTC+05:45 that is 06:46:01 local: the first tick at 06:50 local, 01:05 UTC.
  EXPECT_EQ(timeTicks(from, from + hour, 900, 5 * hour + 45 * minute).firstMs, t0 + day + hour + 5 * minute);
  // A window that starts on a tick has it first.
  EXPECT_EQ(timeTicks(t0, t0 + hour, 900, 0).firstMs, t0);
  EXPECT_EQ(timeTicks(t0 - hour, t0, 900, hour).firstMs, t0 - hour);

  const int64_t offsets[] = {0, hour, -5 * hour, 5 * hour + 30 * minute, -(3 * hour + 30 * minute), 12 * hour + 45 * minute};
  const int64_t starts[] = {t0, t0 + 12'345'678, t0 + 999, -5'000'000'123};
  const int64_t widths[] = {minute, 10 * minute, hour, 6 * hour, day, 30 * day};
  for (int64_t offset : offsets) {
    for (int64_t start : starts) {
      for (int64_t width : widths) {
        const TimeTicks t = timeTicks(start, start + width, 900, offset);
        const int64_t local = t.firstMs + offset;
        EXPECT_EQ(((local % t.stepMs) + t.stepMs) % t.stepMs, 0) << start << " + " << width << " at " << offset;
        EXPECT_GE(t.firstMs, start);
        EXPECT_LT(t.firstMs - t.stepMs, start);
      }
    }
  }
}

TEST(TrendTicks, TimeLabelsDoNotRepeat) {
  const int64_t offsets[] = {0, 5 * hour + 30 * minute, -(3 * hour + 30 * minute)};
  const int64_t widths[] = {10 * second, minute, 3 * minute, 10 * minute, hour, 5 * hour, 19 * hour, 20 * hour,
                            21 * hour, day, 30 * hour, 3 * day, 30 * day};
  for (int64_t offset : offsets) {
    for (int columns : {60, 300, 500, 900, 1900, 3800}) {
      for (int64_t width : widths) {
        const int64_t from = t0 + 12'345'678;
        const TimeTicks t = timeTicks(from, from + width, columns, offset);
        std::set<std::string> seen;
        int ticks = 0;
        for (int64_t at = t.firstMs; at <= from + width; at += t.stepMs, ++ticks) {
          const std::string label = timeLabel(at, offset, t.label);
          EXPECT_TRUE(seen.insert(label).second) << label << " twice, " << width << " ms on " << columns << " px";
        }
        // As many as there is room for (two at least), unless even the longest step is short.
        const int room = std::max(2, columns / pixelsPerTick);
        if (t.stepMs < 7 * day) {
          EXPECT_LE(ticks, room + 1) << width << " ms on " << columns << " px";
        }
        EXPECT_GE(ticks, 1);
      }
    }
  }
}

TEST(TrendTicks, ValueRanges) {
  struct Case {
    const char* what;
    double lo, hi, minSpan;
    int maxTicks;
    ValueTicks expected;  // lo, hi, interval, decimals (from and to follow)
  };
  const Case cases[] = {
      {"volts: widened to 2 V around the middle", 229.5, 231.25, 2.0, 10, {229.0, 231.5, 0.5, 1}},
      {"a steady power: 20 W around it", -1160.0, -1150.0, 20.0, 10, {-1165.0, -1145.0, 5.0, 0}},
      {"frequency: hundredths", 49.96, 50.0, 0.1, 10, {49.9, 50.05, 0.05, 2}},
      {"kilowatts on a low chart: two intervals", -4150.0, 1850.0, 20.0, 3, {-5000.0, 5000.0, 5000.0, 0}},
      {"room for two ticks only: the ends", -4150.0, 1850.0, 20.0, 2, {-10000.0, 10000.0, 20000.0, 0}},
      {"four intervals where they fit", 0.0, 800.0, 20.0, 10, {0.0, 800.0, 200.0, 0}},
      {"about four: 2.5 rounds up to 5", 0.0, 1000.0, 20.0, 10, {0.0, 1000.0, 500.0, 0}},
  };
  for (const Case& c : cases) {
    const ValueTicks t = valueTicks(c.lo, c.hi, c.minSpan, c.maxTicks);
    const double scale = std::abs(c.expected.hi - c.expected.lo);
    EXPECT_NEAR(t.lo, c.expected.lo, 1e-12 * scale) << c.what;
    EXPECT_NEAR(t.hi, c.expected.hi, 1e-12 * scale) << c.what;
    EXPECT_NEAR(t.interval, c.expected.interval, 1e-12 * scale) << c.what;
    EXPECT_EQ(t.decimals, c.expected.decimals) << c.what;
    EXPECT_NEAR(t.from, t.lo - t.interval / 3, 1e-12 * scale) << c.what;
    EXPECT_NEAR(t.to, t.hi + t.interval / 3, 1e-12 * scale) << c.what;
  }
}

TEST(TrendTicks, ValueLabelsAreWholeAndDoNotRepeat) {
  // Ranges of every size at every offset the readings give, on charts of every height.
  for (int magnitude = -4; magnitude <= 5; ++magnitude) {
    for (double mantissa : {1.0, 1.3, 2.5, 3.7, 6.0, 9.9}) {
      for (double base : {0.0, 0.985, 49.97, 230.1, -1152.3, 3000.0}) {
        for (int maxTicks = 2; maxTicks <= 12; ++maxTicks) {
          const double span = mantissa * std::pow(10.0, magnitude);
          const double lo = base - span / 2, hi = base + span / 2;
          const ValueTicks t = valueTicks(lo, hi, 0.0, maxTicks);
          ASSERT_GT(t.interval, 0.0);
          EXPECT_LE(t.lo, lo);
          EXPECT_GE(t.hi, hi);
          std::set<std::string> seen;
          int ticks = 0;
          for (double v = t.lo; v <= t.hi + t.interval / 2; v += t.interval, ++ticks) {
            const std::string label = valueLabel(v, t.decimals);
            EXPECT_TRUE(seen.insert(label).second) << label << " twice for " << lo << " to " << hi;
            // Whole: the label reads back as the tick, to far less than a step.
            EXPECT_NEAR(std::strtod(label.c_str(), nullptr), v, t.interval * 1e-6) << label << " for " << v;
          }
          EXPECT_LE(ticks, maxTicks) << lo << " to " << hi;
          EXPECT_GE(ticks, 2) << lo << " to " << hi;
          // None longer than it needs: with ticks between the ends, one decimal fewer would
          // make some label not whole.
          if (t.decimals > 0 && ticks > 2) {
            bool cut = false;
            for (double v = t.lo; v <= t.hi + t.interval / 2; v += t.interval)
              cut = cut || std::abs(std::strtod(valueLabel(v, t.decimals - 1).c_str(), nullptr) - v) > t.interval * 1e-6;
            EXPECT_TRUE(cut) << t.decimals << " decimals for a step of " << t.interval;
          }
        }
      }
    }
  }
}

}  // namespace
