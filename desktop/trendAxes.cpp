// The Trend window's axes laid out for what it shows: time ticks on round local times, value
// axes on round numbers with as many labels as their height has room for, and the same side
// margins for the three charts.
#include <QCheckBox>
#include <QDateTime>
#include <QFontMetrics>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <limits>

#include "trendChartView.h"
#include "trendLooks.h"
#include "trendTicks.h"
#include "trendWindow.h"

using namespace QtCharts;

namespace {

// QDateTime's format of a time tick's label.
QString formatOf(TimeLabel label) {
  switch (label) {
    case TimeLabel::HourMinuteSecond: return QStringLiteral("HH:mm:ss");
    case TimeLabel::HourMinute: break;
    case TimeLabel::DayHourMinute: return QStringLiteral("dd.MM. HH:mm");
  }
  return QStringLiteral("HH:mm");
}

}  // namespace

void TrendWindow::updateTimeAxes(const TrendViewport::Window& w, bool again) {
  // Ticks on whole steps of local time (whole minutes, hours, days where they fall).
  const qint64 offset = QDateTime::fromMSecsSinceEpoch(w.fromMs).offsetFromUtc() * 1000LL;
  const TimeTicks at = timeTicks(w.fromMs, w.toMs, views_[0]->columns(), offset);
  const qint64 firstTick = at.firstMs, step = at.stepMs;
  const QString format = formatOf(at.label);
  QStringList labels;
  QVector<qint64> ticks;
  for (qint64 t = firstTick; t <= w.toMs; t += step) {
    ticks.append(t);
    labels.append(QDateTime::fromMSecsSinceEpoch(t).toString(format));
  }
  for (QCategoryAxis* axis : timeAxes_) {
    if (again || axis->categoriesLabels() != labels) {
      for (const QString& old : axis->categoriesLabels()) axis->remove(old);
      axis->setStartValue(static_cast<qreal>(firstTick - step));
      for (int i = 0; i < ticks.size(); ++i) axis->append(labels[i], static_cast<qreal>(ticks[i]));
    }
    axis->setRange(static_cast<qreal>(w.fromMs), static_cast<qreal>(w.toMs));
  }
}

void TrendWindow::updateAxes(const TrendViewport::Window& w) {
  int needed[2] = {minAxisMargin, minAxisMargin};  // left and right of the plot areas, px
  // Each value axis spans what its shown quantities reach inside the window (the points
  // just outside only when nothing is inside), with a margin, on round numbers.
  for (int c = 0; c < 3; ++c) {
    for (int side = 0; side < 2; ++side) {
      QValueAxis* axis = nullptr;
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      double outLo = lo, outHi = hi;
      for (int q = 0; q < trendQuantityCount; ++q) {
        const Look& look = lookOf(q);
        if (look.chart != c || look.right != (side == 1)) continue;
        axis = valueAxisOf_[static_cast<std::size_t>(q)];
        if (!checkBox_Series[static_cast<std::size_t>(q)]->isChecked()) continue;
        for (const TrendPoint& p : points_[static_cast<std::size_t>(q)]) {
          double& l = (p.tMs >= w.fromMs && p.tMs <= w.toMs) ? lo : outLo;
          double& h = (p.tMs >= w.fromMs && p.tMs <= w.toMs) ? hi : outHi;
          l = std::min(l, p.value);
          h = std::max(h, p.value);
        }
      }
      if (!axis) continue;
      if (lo > hi) {
        lo = outLo;
        hi = outHi;
      }
      if (lo > hi) continue;  // nothing to show: the axis keeps its range
      // As many ticks as the chart's height has room for whole labels: Qt Charts gives each
      // label the height over the ticks' count, less its padding, and cuts what does not fit.
      const QFontMetrics fm(axis->labelsFont());
      const double plotHeight = views_[static_cast<std::size_t>(c)]->chart()->plotArea().height();
      const int maxTicks = std::max(2, static_cast<int>(plotHeight / (fm.height() + 6)));
      const ValueTicks t = valueTicks(lo, hi, minAxisSpan[c][side], maxTicks);
      const QString format = QStringLiteral("%.") + QString::number(t.decimals) + QLatin1Char('f');
      int widest = 0;
      for (double v = t.lo; v <= t.hi + t.interval / 2; v += t.interval)
        widest = std::max(widest, fm.horizontalAdvance(QString::asprintf(qPrintable(format), v)));
      // The label, its padding on both sides and the tick mark.
      needed[side] = std::max(needed[side], widest + 16);
      // A range change lays out every label again, so it is made only when it is a change.
      if (axis->labelFormat() != format) axis->setLabelFormat(format);
      if (axis->min() != t.from || axis->max() != t.to || axis->tickInterval() != t.interval ||
          axis->tickAnchor() != t.lo) {
        axis->setTickAnchor(t.lo);
        axis->setTickInterval(t.interval);
        axis->setRange(t.from, t.to);
      }
    }
  }
  // The same margins for the three charts, so that their time axes line up; the time
  // labels are laid out again for the plot areas' new width.
  const bool moved = views_[0]->marginLeft() != needed[0] || views_[0]->marginRight() != needed[1];
  for (TrendChartView* view : views_) view->setSideMargins(needed[0], needed[1]);
  updateTimeAxes(w, moved);
}
