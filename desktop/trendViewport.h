#pragma once

#include <cstdint>

#include "trendTicks.h"

// The visible time window of a trend plot: a preset span that follows the newest reading,
// or a window the user has paused, zoomed or dragged: the Trend window's zoom state (plain
// C++, no Qt). Times in ms since the epoch.
class TrendViewport {
 public:
  enum class Span { OneMinute, TenMinutes, OneHour, Whole };
  static constexpr int64_t minWidthMs = 10'000;     // closest zoom
  static constexpr int64_t minWholeMs = 60'000;     // the whole of a short connection

  struct Window {
    int64_t fromMs = 0;
    int64_t toMs = 0;
    bool operator==(const Window&) const = default;
  };

  // Chooses a preset span; any zoom is dropped. A paused window keeps its right edge.
  void setSpan(Span span, int64_t firstMs, int64_t lastMs);
  Span span() const { return span_; }

  bool following() const { return following_; }
  // Pausing freezes the window where it is now; following again jumps to the newest reading.
  void setFollowing(bool follow, int64_t firstMs, int64_t lastMs);

  // The window for readings from firstMs to lastMs. Following, a connection shorter than the
  // span starts at the left edge and grows to the right; a longer one shows its newest span,
  // whose right edge moves on in steps of about a twentieth of the width (followStepMs), so
  // that the time axis stays still between steps. The whole connection grows by such steps
  // too.
  Window window(int64_t firstMs, int64_t lastMs) const;

  // Scales the width by `factor` (below 1 zooms in), between minWidthMs and the whole
  // connection or the preset span, whichever is wider. Following, the right edge stays;
  // paused, the time anchorMs stays where it is on the plot.
  void zoom(double factor, int64_t anchorMs, int64_t firstMs, int64_t lastMs);

  // Moves the window by deltaMs (positive: later) and pauses; the right edge stays between
  // the first reading and one width past the last.
  void pan(int64_t deltaMs, int64_t firstMs, int64_t lastMs);

  static int64_t presetMs(Span span);
  // The step of a following window of that width: a round step of at least width / 20.
  static int64_t followStepMs(int64_t widthMs) { return roundStepAtLeast(widthMs / 20); }

 private:
  Window followWindow(int64_t firstMs, int64_t lastMs) const;
  void clampPaused(int64_t firstMs, int64_t lastMs);

  Span span_ = Span::TenMinutes;
  bool following_ = true;
  int64_t zoomWidthMs_ = 0;  // width while following; 0: the span's own
  int64_t pausedRightMs_ = 0;
  int64_t pausedWidthMs_ = 0;
};
