#include "trendViewport.h"

#include <algorithm>
#include <cmath>

int64_t TrendViewport::presetMs(Span span) {
  switch (span) {
    case Span::OneMinute: return 60'000;
    case Span::TenMinutes: return 600'000;
    case Span::OneHour: return 3'600'000;
    case Span::Whole: break;
  }
  return minWholeMs;
}

namespace {

int64_t ceilTo(int64_t t, int64_t step) {
  const int64_t r = t % step;
  return r == 0 ? t : r > 0 ? t - r + step : t - r;
}

}  // namespace

TrendViewport::Window TrendViewport::followWindow(int64_t firstMs, int64_t lastMs) const {
  const int64_t length = lastMs - firstMs;
  if (zoomWidthMs_ == 0 && span_ == Span::Whole) {
    if (length <= minWholeMs) return {firstMs, firstMs + minWholeMs};
    const int64_t step = followStepMs(length);
    return {firstMs, firstMs + ceilTo(length, step)};
  }
  const int64_t w = zoomWidthMs_ > 0 ? zoomWidthMs_ : presetMs(span_);
  if (length <= w) return {firstMs, firstMs + w};
  const int64_t right = ceilTo(lastMs, followStepMs(w));
  return {right - w, right};
}

TrendViewport::Window TrendViewport::window(int64_t firstMs, int64_t lastMs) const {
  if (!following_) return {pausedRightMs_ - pausedWidthMs_, pausedRightMs_};
  return followWindow(firstMs, lastMs);
}

void TrendViewport::setSpan(Span span, int64_t firstMs, int64_t lastMs) {
  span_ = span;
  zoomWidthMs_ = 0;
  if (following_) return;
  const Window w = followWindow(firstMs, lastMs);
  pausedWidthMs_ = w.toMs - w.fromMs;
  if (span == Span::Whole) pausedRightMs_ = w.toMs;
  clampPaused(firstMs, lastMs);
}

void TrendViewport::setFollowing(bool follow, int64_t firstMs, int64_t lastMs) {
  if (follow == following_) return;
  if (!follow) {
    const Window now = window(firstMs, lastMs);
    pausedRightMs_ = now.toMs;
    pausedWidthMs_ = now.toMs - now.fromMs;
  }
  following_ = follow;
}

void TrendViewport::zoom(double factor, int64_t anchorMs, int64_t firstMs, int64_t lastMs) {
  if (!(factor > 0.0)) return;
  const Window now = window(firstMs, lastMs);
  const int64_t w = now.toMs - now.fromMs;
  // Out to the whole connection or the span chosen, whichever is wider.
  const int64_t widest = std::max({lastMs - firstMs, presetMs(span_), minWholeMs});
  const int64_t nw = std::clamp(static_cast<int64_t>(std::llround(static_cast<double>(w) * factor)), minWidthMs, widest);
  zoomWidthMs_ = nw;
  if (following_) return;
  const int64_t anchor = std::clamp(anchorMs, now.fromMs, now.toMs);
  const double share = w > 0 ? static_cast<double>(anchor - now.fromMs) / static_cast<double>(w) : 1.0;
  const int64_t from = anchor - std::llround(share * static_cast<double>(nw));
  pausedWidthMs_ = nw;
  pausedRightMs_ = from + nw;
  clampPaused(firstMs, lastMs);
}

void TrendViewport::pan(int64_t deltaMs, int64_t firstMs, int64_t lastMs) {
  setFollowing(false, firstMs, lastMs);
  pausedRightMs_ += deltaMs;
  clampPaused(firstMs, lastMs);
}

void TrendViewport::clampPaused(int64_t firstMs, int64_t lastMs) {
  // Neither edge leaves the readings, unless the window is wider than all of them: then it
  // starts at the first.
  const int64_t lowest = firstMs + pausedWidthMs_;
  pausedRightMs_ = lastMs <= lowest ? lowest : std::clamp(pausedRightMs_, lowest, lastMs);
}
