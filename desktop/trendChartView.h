#pragma once

#include <QSize>
#include <QtCharts/QChartView>

// A chart view whose wheel zooms the time axis and whose drag moves it. Its plot area keeps
// fixed margins, so that the time axes of charts stacked in a column line up.
class TrendChartView : public QtCharts::QChartView {
  Q_OBJECT

 public:
  static constexpr int marginTop = 8, marginBottom = 26;

  explicit TrendChartView(QtCharts::QChart* chart, QWidget* parent = nullptr);

  // Room for the value axes' labels left and right of the plot area, px.
  void setSideMargins(int left, int right);
  int marginLeft() const { return left_; }
  int marginRight() const { return right_; }

  // Epoch ms under a horizontal position of the view.
  qint64 timeAt(qreal x) const;
  // Width of the plot area in pixels: the number of columns to draw.
  int columns() const;

 signals:
  void zoomRequested(double factor, qint64 anchorMs);
  void panRequested(qint64 deltaMs);
  void resized();

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void drawBackground(QPainter* painter, const QRectF& rect) override;

 private:
  void placePlotArea(QSize size);

  bool dragging_ = false;
  qreal dragX_ = 0;
  int left_ = 66, right_ = 66;
};
