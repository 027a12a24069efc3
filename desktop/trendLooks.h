// How the Trend window draws each quantity and sizes its value axes: shared by its
// construction (trendWindow.cpp) and its axis layout (trendAxes.cpp).
#pragma once

#include <QColor>
#include <Qt>

#include "trendSeries.h"

// How each reading's value is drawn: its toggle's text, colour, chart (0 powers, 1 voltage
// and current, 2 frequency and power factor) and value axis (left or right).
// `style`: the lines of a chart differ in their strokes too, so that two that lie on one
// another (a steady V and I both in the middle of their axes) are both seen.
struct Look {
  const char* text;
  QRgb colour;
  int chart;
  bool right;
  Qt::PenStyle style;
};
inline constexpr Look looks[trendQuantityCount] = {
    {"Vrms (V)", 0xd62728, 1, false, Qt::SolidLine}, {"Irms (A)", 0x1f77b4, 1, true, Qt::DashLine},
    {"f (Hz)", 0x9467bd, 2, false, Qt::SolidLine},   {"P (W)", 0x1f77b4, 0, false, Qt::SolidLine},
    {"Q (var)", 0xff7f0e, 0, false, Qt::DashLine},   {"S (VA)", 0x2ca02c, 0, false, Qt::DotLine},
    {"PF", 0x138d75, 2, true, Qt::DashLine},
};
inline const Look& lookOf(int q) { return looks[q]; }

// Smallest range a value axis shows, so that a steady reading is a flat line in the middle
// rather than noise of the last digit blown up: [chart][left, right].
inline constexpr double minAxisSpan[3][2] = {{20.0, 20.0}, {2.0, 0.2}, {0.1, 0.02}};

inline constexpr int minAxisMargin = 30;  // px beside a plot area, for half a time label
