#include "trendChartView.h"

#include <QFrame>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>
#include <QtCharts/QChart>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>

using namespace QtCharts;

TrendChartView::TrendChartView(QChart* chart, QWidget* parent) : QChartView(chart, parent) {
  setRenderHint(QPainter::Antialiasing);
  setFrameShape(QFrame::NoFrame);
  setMinimumHeight(60);
  setCursor(Qt::OpenHandCursor);
}

int TrendChartView::columns() const { return std::max(1, static_cast<int>(chart()->plotArea().width())); }

qint64 TrendChartView::timeAt(qreal x) const {
  const auto axes = chart()->axes(Qt::Horizontal);
  const auto* axis = axes.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(axes.first());
  const QRectF area = chart()->plotArea();
  if (!axis || area.width() <= 0) return 0;
  const double share = std::clamp((x - area.left()) / area.width(), 0.0, 1.0);
  return std::llround(axis->min() + share * (axis->max() - axis->min()));
}

void TrendChartView::wheelEvent(QWheelEvent* event) {
  const double notches = event->angleDelta().y() / 120.0;
  if (notches != 0.0) emit zoomRequested(std::pow(0.8, notches), timeAt(event->position().x()));
  event->accept();
}

void TrendChartView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QChartView::mousePressEvent(event);
  dragging_ = true;
  dragX_ = event->localPos().x();
  setCursor(Qt::ClosedHandCursor);
  event->accept();
}

void TrendChartView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_) return QChartView::mouseMoveEvent(event);
  const qreal x = event->localPos().x();
  const qint64 delta = timeAt(dragX_) - timeAt(x);  // dragging right shows earlier readings
  dragX_ = x;
  if (delta != 0) emit panRequested(delta);
  event->accept();
}

void TrendChartView::mouseReleaseEvent(QMouseEvent* event) {
  if (!dragging_) return QChartView::mouseReleaseEvent(event);
  dragging_ = false;
  setCursor(Qt::OpenHandCursor);
  event->accept();
}

void TrendChartView::drawBackground(QPainter* painter, const QRectF& rect) {
  // The plot area in the palette's base colour on the window's colour. The chart's own backgrounds would not follow a
  // plot area that is set by hand.
  painter->fillRect(rect, palette().window());
  painter->fillRect(chart()->plotArea(), palette().base());
}

void TrendChartView::placePlotArea(QSize size) {
  chart()->setPlotArea(QRectF(left_, marginTop, std::max(10, size.width() - left_ - right_),
                              std::max(10, size.height() - marginTop - marginBottom)));
}

void TrendChartView::setSideMargins(int left, int right) {
  if (left == left_ && right == right_) return;
  left_ = left;
  right_ = right;
  placePlotArea(size());
}

void TrendChartView::resizeEvent(QResizeEvent* event) {
  // The plot area first, so that the layout the resize runs places the axes and series in it.
  placePlotArea(event->size());
  QChartView::resizeEvent(event);
  emit resized();
}
