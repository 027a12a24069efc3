// The arithmetic of the Trend window's axes (plain C++, no Qt): round time steps, time ticks
// on whole steps of local time and how much of a time their labels show, value ranges on
// round numbers with as many ticks as the chart has room for and the decimals their labels
// need. Times in ms since the epoch.
#pragma once

#include <cstdint>

// The smallest round duration (1, 2, 5, 10, 15, 30 s, 1, 2, 5, 10, 15, 30 min, 1, 2, 3, 6,
// 12 h, 1, 2, 7 days) not below ms; 7 days beyond.
int64_t roundStepAtLeast(int64_t ms);

// What a time tick's label shows: the seconds while the step is below a minute, the day
// once the window is wider than 20 hours.
enum class TimeLabel { HourMinuteSecond, HourMinute, DayHourMinute };

struct TimeTicks {
  int64_t firstMs = 0;  // the first tick at or after the window's start
  int64_t stepMs = 0;   // then one every stepMs up to the window's end
  TimeLabel label = TimeLabel::HourMinute;
};

inline constexpr int pixelsPerTick = 105;  // room for one time label

// Ticks for the window [fromMs, toMs] on a plot `columns` pixels wide: the round step that
// leaves each label pixelsPerTick (two labels at least), on whole steps of local time
// (whole minutes, hours, days where they fall); utcOffsetMs is local time's offset from UTC
// at fromMs.
TimeTicks timeTicks(int64_t fromMs, int64_t toMs, int columns, int64_t utcOffsetMs);

// Ticks for [lo, hi]: about `intervals` intervals of 1, 2 or 5 times a power of ten, from the
// tick at or below lo to the tick at or above hi.
struct NiceRange {
  double lo, hi, step;
};
NiceRange niceRange(double lo, double hi, int intervals);
// Ticks of a range, both ends included.
int ticksOf(const NiceRange& n);

struct ValueTicks {
  double lo = 0, hi = 0;    // the outer ticks
  double interval = 1;      // between ticks
  int decimals = 0;         // of every label: each whole, none longer than it needs
  double from = 0, to = 1;  // the axis' range: a third of an interval beyond the outer ticks
};

// Ticks of a value axis for readings from lo to hi, shown at least minSpan wide (so that a
// steady reading is a flat line in the middle rather than noise of the last digit blown up),
// with room for maxTicks labels: four intervals, fewer where they do not fit, and a tick at
// each end only where even one round interval has too many.
ValueTicks valueTicks(double lo, double hi, double minSpan, int maxTicks);
