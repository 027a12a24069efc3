// The Trend window's visible window: following the newest reading, paused, zoomed, dragged.
#include <gtest/gtest.h>

#include <cstdint>

#include "trendViewport.h"

namespace {

constexpr int64_t t0 = 1'699'920'000'000;  // ms since the epoch: 2023-11-14T00:00:00Z, on every round step

using Span = TrendViewport::Span;
using Window = TrendViewport::Window;

TEST(TrendViewport, FollowsTheNewestReading) {
  struct Case {
    const char* what;
    Span span;
    int64_t lengthMs;  // of the connection so far
    Window expected;   // relative to the first reading
  };
  const Case cases[] = {
      {"short: from the first reading on", Span::TenMinutes, 30'000, {0, 600'000}},
      {"exactly the span", Span::OneMinute, 60'000, {0, 60'000}},
      {"longer: the newest span", Span::OneMinute, 3'600'000, {3'540'000, 3'600'000}},
      {"... whose edge moves in steps of 5 s", Span::OneMinute, 3'600'001, {3'545'000, 3'605'000}},
      {"10 minutes move in steps of 30 s", Span::TenMinutes, 3'630'000, {3'030'000, 3'630'000}},
      {"... and not before the next one", Span::TenMinutes, 3'659'999, {3'060'000, 3'660'000}},
      {"an hour of a day", Span::OneHour, 86'400'000, {82'800'000, 86'400'000}},
      {"... in steps of 5 minutes", Span::OneHour, 86'400'000 + 1'000, {83'100'000, 86'700'000}},
      {"whole of a day", Span::Whole, 86'400'000, {0, 86'400'000}},
      {"whole of a day and a second: two more hours", Span::Whole, 86'401'000, {0, 93'600'000}},
      {"whole of a few seconds: a minute at least", Span::Whole, 5'000, {0, 60'000}},
      {"whole of 70 s: in steps of 5 s", Span::Whole, 70'000, {0, 70'000}},
      {"whole of 71 s", Span::Whole, 71'000, {0, 75'000}},
  };
  for (const Case& c : cases) {
    TrendViewport v;
    v.setSpan(c.span, t0, t0 + c.lengthMs);
    const Window w = v.window(t0, t0 + c.lengthMs);
    EXPECT_EQ(w.fromMs - t0, c.expected.fromMs) << c.what;
    EXPECT_EQ(w.toMs - t0, c.expected.toMs) << c.what;
  }
  EXPECT_EQ(TrendViewport().span(), Span::TenMinutes);
}

TEST(TrendViewport, PausedWindowStaysAndFollowJumpsBack) {
  TrendViewport v;
  v.setFollowing(false, t0, t0 + 1'000'000);
  const Window paused{t0 + 420'000, t0 + 1'020'000};  // where the following window was
  EXPECT_EQ(v.window(t0, t0 + 1'000'000), paused);
  EXPECT_EQ(v.window(t0, t0 + 2'000'000), paused);  // readings go on arriving
  v.setSpan(Span::OneMinute, t0, t0 + 2'000'000);
  EXPECT_EQ(v.window(t0, t0 + 2'000'000), (Window{t0 + 960'000, t0 + 1'020'000}));
  v.setSpan(Span::Whole, t0, t0 + 2'000'000);
  EXPECT_EQ(v.window(t0, t0 + 3'000'000), (Window{t0, t0 + 2'040'000}));  // 17 steps of 2 min
  v.setFollowing(true, t0, t0 + 3'000'000);
  EXPECT_EQ(v.window(t0, t0 + 3'000'000), (Window{t0, t0 + 3'000'000}));
}

TEST(TrendViewport, WheelZoomAndDrag) {
  const int64_t last = t0 + 7'200'000;  // two hours of readings
  TrendViewport v;
  // Following: the right edge stays on the newest reading.
  v.zoom(0.5, t0 + 1'000'000, t0, last);
  EXPECT_EQ(v.window(t0, last), (Window{last - 300'000, last}));
  // Never closer than 10 s, never wider than the connection.
  for (int i = 0; i < 20; ++i) v.zoom(0.5, 0, t0, last);
  EXPECT_EQ(v.window(t0, last), (Window{last - TrendViewport::minWidthMs, last}));
  for (int i = 0; i < 30; ++i) v.zoom(2.0, 0, t0, last);
  EXPECT_EQ(v.window(t0, last), (Window{t0, last}));
  // A preset span drops the zoom.
  v.setSpan(Span::TenMinutes, t0, last);
  EXPECT_EQ(v.window(t0, last), (Window{last - 600'000, last}));
  // A connection shorter than the span zooms in from the span, and out to it again.
  const int64_t young = t0 + 20'000;
  v.zoom(0.8, young, t0, young);
  EXPECT_EQ(v.window(t0, young), (Window{t0, t0 + 480'000}));
  v.zoom(4.0, young, t0, young);
  EXPECT_EQ(v.window(t0, young), (Window{t0, t0 + 600'000}));
  v.setSpan(Span::TenMinutes, t0, last);
  EXPECT_EQ(v.window(t0, last), (Window{last - 600'000, last}));

  // Dragging pauses; the time under the mouse stays put when zooming a paused window.
  v.pan(-1'200'000, t0, last);
  EXPECT_FALSE(v.following());
  const Window dragged{last - 1'800'000, last - 1'200'000};
  EXPECT_EQ(v.window(t0, last), dragged);
  const int64_t anchor = dragged.fromMs + 150'000;  // a quarter in
  v.zoom(2.0, anchor, t0, last);
  EXPECT_EQ(v.window(t0, last), (Window{anchor - 300'000, anchor + 900'000}));
  // Dragging stops at the first and the last reading.
  v.pan(-100'000'000, t0, last);
  EXPECT_EQ(v.window(t0, last), (Window{t0, t0 + 1'200'000}));
  v.pan(100'000'000, t0, last);
  EXPECT_EQ(v.window(t0, last), (Window{last - 1'200'000, last}));
}

}  // namespace
