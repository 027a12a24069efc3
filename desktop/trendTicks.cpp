#include "trendTicks.h"

#include <algorithm>
#include <cmath>
#include <iterator>

int64_t roundStepAtLeast(int64_t ms) {
  static constexpr int64_t steps[] = {1'000,      2'000,      5'000,      10'000,     15'000,      30'000,     60'000,
                                      120'000,    300'000,    600'000,    900'000,    1'800'000,   3'600'000,  7'200'000,
                                      10'800'000, 21'600'000, 43'200'000, 86'400'000, 172'800'000, 604'800'000};
  for (int64_t s : steps) {
    if (s >= ms) return s;
  }
  return steps[std::size(steps) - 1];
}

TimeTicks timeTicks(int64_t fromMs, int64_t toMs, int columns, int64_t utcOffsetMs) {
  const int64_t width = toMs - fromMs;
  const int room = std::max(2, columns / pixelsPerTick);
  const int64_t step = roundStepAtLeast((width + room - 1) / room);
  const auto floorTo = [](int64_t t, int64_t m) { return t >= 0 ? t / m * m : -((-t + m - 1) / m) * m; };
  TimeTicks ticks;
  ticks.firstMs = floorTo(fromMs + utcOffsetMs + step - 1, step) - utcOffsetMs;
  ticks.stepMs = step;
  ticks.label = width > 20 * 3'600'000LL ? TimeLabel::DayHourMinute
                : step < 60'000          ? TimeLabel::HourMinuteSecond
                                         : TimeLabel::HourMinute;
  return ticks;
}

NiceRange niceRange(double lo, double hi, int intervals) {
  const double raw = (hi - lo) / intervals;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double r = raw / magnitude;
  const double step = magnitude * (r <= 1 ? 1 : r <= 2 ? 2 : r <= 5 ? 5 : 10);
  return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

int ticksOf(const NiceRange& n) { return static_cast<int>(std::llround((n.hi - n.lo) / n.step)) + 1; }

ValueTicks valueTicks(double lo, double hi, double minSpan, int maxTicks) {
  if (hi - lo < minSpan) {
    const double mid = (lo + hi) / 2;
    lo = mid - minSpan / 2;
    hi = mid + minSpan / 2;
  }
  NiceRange nice = niceRange(lo, hi, 4);
  for (int intervals = 3; intervals >= 1 && ticksOf(nice) > maxTicks; --intervals) nice = niceRange(lo, hi, intervals);
  ValueTicks ticks;
  ticks.lo = nice.lo;
  ticks.hi = nice.hi;
  // Still too many (the range holds a multiple of the step between its ends): a tick at each
  // end only.
  ticks.interval = ticksOf(nice) > maxTicks ? nice.hi - nice.lo : nice.step;
  // The precision follows the round step, also where the ticks are only the ends.
  ticks.decimals = std::max(0, static_cast<int>(-std::floor(std::log10(nice.step) + 1e-9)));
  // A third of a tick interval beyond the outer ticks leaves room for their labels.
  ticks.from = nice.lo - ticks.interval / 3;
  ticks.to = nice.hi + ticks.interval / 3;
  return ticks;
}
