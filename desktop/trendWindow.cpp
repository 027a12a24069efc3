#include "trendWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtCharts/QChart>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>
#include <limits>

#include "elidedLabel.h"
#include "trendCsv.h"
#include "trendSpill.h"

using namespace QtCharts;

namespace {

// How each reading's value is drawn: its toggle's text, colour, chart (0 powers, 1 voltage
// and current, 2 frequency and power factor) and value axis (left or right).
struct Look {
  const char* text;
  QRgb colour;
  int chart;
  bool right;
};
constexpr Look looks[trendQuantityCount] = {
    {"Vrms (V)", 0xd62728, 1, false}, {"Irms (A)", 0x1f77b4, 1, true},  {"f (Hz)", 0x9467bd, 2, false},
    {"P (W)", 0x1f77b4, 0, false},    {"Q (var)", 0xff7f0e, 0, false},  {"S (VA)", 0x2ca02c, 0, false},
    {"PF", 0x138d75, 2, true},
};
const Look& lookOf(int q) { return looks[q]; }

const char* const chartNames[3] = {"Power", "Voltage and current", "Frequency and power factor"};

// Smallest range a value axis shows, so that a steady reading is a flat line in the middle
// rather than noise of the last digit blown up: [chart][left, right].
constexpr double minAxisSpan[3][2] = {{20.0, 20.0}, {2.0, 0.2}, {0.1, 0.02}};

QString elapsedText(double seconds) {
  const auto s = static_cast<long long>(std::floor(seconds));
  const long long days = s / 86400;
  const QString hms = QStringLiteral("%1:%2:%3")
                          .arg((s / 3600) % 24)
                          .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
                          .arg(s % 60, 2, 10, QLatin1Char('0'));
  return days > 0 ? QStringLiteral("%1 d %2").arg(days).arg(hms) : hms;
}

constexpr int pixelsPerTick = 105;  // room for one time label
constexpr int minAxisMargin = 30;   // px beside a plot area, for half a time label

QString tickFormat(qint64 stepMs, qint64 widthMs) {
  if (widthMs > 20 * 3'600'000LL) return QStringLiteral("dd.MM. HH:mm");
  return stepMs < 60'000 ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm");
}

// Ticks for [lo, hi]: about four intervals of 1, 2 or 5 times a power of ten, from the tick
// at or below lo to the tick at or above hi.
struct NiceRange {
  double lo, hi, step;
};
NiceRange niceRange(double lo, double hi, int intervals) {
  const double raw = (hi - lo) / intervals;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double r = raw / magnitude;
  const double step = magnitude * (r <= 1 ? 1 : r <= 2 ? 2 : r <= 5 ? 5 : 10);
  return {std::floor(lo / step) * step, std::ceil(hi / step) * step, step};
}

int ticksOf(const NiceRange& n) { return static_cast<int>(std::llround((n.hi - n.lo) / n.step)) + 1; }

QIcon swatch(QColor colour) {
  QPixmap pm(12, 12);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawRoundedRect(QRectF(1, 1, 10, 10), 2, 2);
  return QIcon(pm);
}

}  // namespace

// ---- TrendChartView ----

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

// ---- TrendWindow ----

TrendWindow::TrendWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("trendWindow"));
  setWindowTitle(tr("acdesk Trend"));
  setMinimumSize(minWidth, minHeight);
  resize(1000, 800);
  try {
    spill_ = std::make_unique<TrendSpill>();
    series_.setArchive(spill_.get());
  } catch (const std::exception& e) {
    spillError_ = QString::fromStdString(e.what());
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(6, 6, 6, 6);
  auto* controls = new QHBoxLayout;
  controls->addWidget(new QLabel(tr("Span:")));
  comboBox_TrendSpan = new QComboBox;
  comboBox_TrendSpan->addItems({tr("1 min"), tr("10 min"), tr("1 h"), tr("Whole connection")});
  comboBox_TrendSpan->setCurrentIndex(static_cast<int>(TrendViewport::Span::TenMinutes));
  // Its whole width while there is room; in a narrow window "Whole connection" shows its start.
  // (the text and the arrow's box).
  comboBox_TrendSpan->setMinimumWidth(comboBox_TrendSpan->fontMetrics().horizontalAdvance(QStringLiteral("10 min")) + 30);
  comboBox_TrendSpan->setToolTip(tr("Time shown; the mouse wheel over a chart zooms, dragging moves"));
  controls->addWidget(comboBox_TrendSpan);
  pushButton_TrendPause = new QPushButton(tr("Pause"));
  pushButton_TrendPause->setCheckable(true);
  pushButton_TrendPause->setToolTip(tr("Held down: the charts stay put; released: they follow the newest reading"));
  controls->addWidget(pushButton_TrendPause);
  pushButton_EnergyReset = new QPushButton(tr("Reset totals"));
  pushButton_EnergyReset->setToolTip(tr("Starts the energy totals and the elapsed time again from zero"));
  controls->addWidget(pushButton_EnergyReset);
  // A long path shows both its ends rather than widening the window; the tool tip has all of it.
  label_TrendStatus = new ElidedLabel(Qt::ElideMiddle);
  label_TrendStatus->setAlignment(Qt::AlignCenter);
  controls->addWidget(label_TrendStatus, 1);
  pushButton_SavePicture = new QPushButton(tr("Save picture"));
  pushButton_ExportCsv = new QPushButton(tr("Export CSV"));
  controls->addWidget(pushButton_SavePicture);
  controls->addWidget(pushButton_ExportCsv);
  outer->addLayout(controls);

  picture_ = new QWidget;
  picture_->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(picture_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(buildTotals());
  buildCharts(column);
  outer->addWidget(picture_, 1);

  connect(comboBox_TrendSpan, QOverload<int>::of(&QComboBox::activated), this, [this](int i) {
    const auto [first, last] = dataRange();
    viewport_.setSpan(static_cast<TrendViewport::Span>(i), first, last);
    refresh();
  });
  connect(pushButton_TrendPause, &QPushButton::toggled, this, [this](bool paused) {
    const auto [first, last] = dataRange();
    viewport_.setFollowing(!paused, first, last);
    refresh();
  });
  connect(pushButton_EnergyReset, &QPushButton::clicked, this, &TrendWindow::resetTotals);
  connect(pushButton_SavePicture, &QPushButton::clicked, this, &TrendWindow::chooseSavePicture);
  connect(pushButton_ExportCsv, &QPushButton::clicked, this, &TrendWindow::chooseExportCsv);

  refreshTimer_.setSingleShot(true);
  connect(&refreshTimer_, &QTimer::timeout, this, &TrendWindow::refresh);
  sinceRefresh_.start();
  updateTotals();
  applyPalette();
}

void TrendWindow::applyPalette() {
  const QPalette& pal = palette();
  const QColor text = pal.color(QPalette::WindowText);
  QColor grid = pal.color(QPalette::Mid);
  for (int c = 0; c < 3; ++c) {
    QChart* chart = views_[static_cast<std::size_t>(c)]->chart();
    for (QAbstractAxis* axis : chart->axes()) {
      axis->setLinePenColor(grid);
      axis->setGridLineColor(grid);
      axis->setMinorGridLineColor(grid);
      axis->setTitleBrush(text);
      axis->setLabelsColor(text);
    }
  }
  // Where a chart has two value axes, their labels take the colour of their quantity.
  for (int q = 0; q < trendQuantityCount; ++q) {
    const Look& look = lookOf(q);
    const auto axes = views_[static_cast<std::size_t>(look.chart)]->chart()->axes(Qt::Vertical);
    if (axes.size() > 1) valueAxisOf_[static_cast<std::size_t>(q)]->setLabelsColor(QColor(look.colour));
  }
  for (QLabel* caption : captions_) {
    QPalette p = caption->palette();
    p.setColor(QPalette::WindowText, pal.color(QPalette::PlaceholderText));
    caption->setPalette(p);
  }
}

void TrendWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyPalette();
}

void TrendWindow::fitToScreen() {
  // Its preferred size, or less on a small (or scaled) screen, never below its minimum.
  QScreen* on = parentWidget() ? parentWidget()->screen() : screen();
  if (!on) return;
  const QRect room = on->availableGeometry();
  // Room for the frame and the title bar, which the geometry does not include.
  const QSize fits(std::max(minWidth, std::min(width(), room.width() - 16)),
                   std::max(minHeight, std::min(height(), room.height() - 48)));
  resize(fits);
  const QRect frame(room.topLeft(), fits);
  if (!room.contains(geometry())) move(frame.topLeft() + QPoint(8, 32));
}

QWidget* TrendWindow::buildTotals() {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 4);
  layout->setSpacing(3);
  const auto tile = [&](const QString& title, const QString& tip) {
    auto* frame = new QFrame;
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setToolTip(tip);
    auto* v = new QVBoxLayout(frame);
    v->setContentsMargins(4, 2, 4, 2);
    v->setSpacing(0);
    auto* caption = new QLabel(title);
    QFont small = caption->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    caption->setFont(small);
    captions_[static_cast<std::size_t>(layout->count())] = caption;
    auto* value = new QLabel;
    QFont f = value->font();
    f.setBold(true);
    value->setFont(f);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(caption);
    v->addWidget(value);
    layout->addWidget(frame, 1);
    return value;
  };
  label_EnergyImport = tile(tr("Active, imported"), tr("Drawn by the load: the sum of -P over the meter's intervals where P < 0"));
  label_EnergyExport = tile(tr("Active, exported"), tr("Fed back: the sum of P where P > 0"));
  label_EnergyLagging = tile(tr("Reactive, lagging"), tr("Inductive: the sum of -Q where Q < 0"));
  label_EnergyLeading = tile(tr("Reactive, leading"), tr("Capacitive: the sum of Q where Q > 0"));
  label_Elapsed = tile(tr("Elapsed"), tr("Meter time the totals cover: the sum of the intervals received"));
  return row;
}

void TrendWindow::buildCharts(QVBoxLayout* column) {
  std::array<std::array<QValueAxis*, 2>, 3> valueAxes{};
  for (int c = 0; c < 3; ++c) {
    auto* chart = new QChart;
    chart->legend()->hide();
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->setBackgroundVisible(false);  // TrendChartView draws it
    auto* time = new QCategoryAxis;
    time->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    chart->addAxis(time, Qt::AlignBottom);
    timeAxes_[static_cast<std::size_t>(c)] = time;

    auto* header = new QHBoxLayout;
    header->setContentsMargins(26, 2, 0, 0);
    auto* name = new QLabel(tr(chartNames[c]));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    header->addWidget(name);
    header->addSpacing(12);

    for (int q = 0; q < trendQuantityCount; ++q) {
      const Look& look = lookOf(q);
      if (look.chart != c) continue;
      QValueAxis*& axis = valueAxes[static_cast<std::size_t>(c)][look.right ? 1 : 0];
      if (!axis) {
        axis = new QValueAxis;
        axis->setLabelFormat(QStringLiteral("%.2f"));  // the step below, until there are readings
        axis->setTickInterval(0.25);
        axis->setTickAnchor(0.0);
        axis->setTickType(QValueAxis::TicksDynamic);  // on multiples of the interval
        axis->setRange(0, 1);
        axis->setGridLineVisible(!look.right);  // one set of grid lines per chart
        chart->addAxis(axis, look.right ? Qt::AlignRight : Qt::AlignLeft);
      }
      auto* line = new QLineSeries;
      line->setName(QString::fromLatin1(look.text));
      QPen pen{QColor(look.colour)};
      pen.setWidthF(1.0);  // a wider antialiased line paints 2 to 3 times slower
      line->setPen(pen);
      chart->addSeries(line);
      line->attachAxis(time);
      line->attachAxis(axis);
      lines_[static_cast<std::size_t>(q)] = line;
      valueAxisOf_[static_cast<std::size_t>(q)] = axis;

      auto* toggle = new QCheckBox(tr(look.text));
      toggle->setIcon(swatch(QColor(look.colour)));
      toggle->setChecked(true);
      header->addWidget(toggle);
      checkBox_Series[static_cast<std::size_t>(q)] = toggle;
      connect(toggle, &QCheckBox::toggled, this, [this, line](bool on) {
        line->setVisible(on);
        refresh();
      });
    }
    header->addStretch(1);
    column->addLayout(header);

    auto* view = new TrendChartView(chart);
    views_[static_cast<std::size_t>(c)] = view;
    column->addWidget(view, 1);
    connect(view, &TrendChartView::zoomRequested, this, [this](double factor, qint64 anchor) {
      const auto [first, last] = dataRange();
      viewport_.zoom(factor, anchor, first, last);
      refresh();
    });
    connect(view, &TrendChartView::panRequested, this, [this](qint64 delta) {
      const auto [first, last] = dataRange();
      viewport_.pan(delta, first, last);
      {
        const QSignalBlocker quiet(pushButton_TrendPause);
        pushButton_TrendPause->setChecked(true);
      }
      refresh();
    });
    connect(view, &TrendChartView::resized, this, &TrendWindow::scheduleRefresh);
  }
}

std::pair<qint64, qint64> TrendWindow::dataRange() const {
  if (series_.empty()) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    return {now, now};
  }
  return {series_.firstMs(), series_.lastMs()};
}

TrendViewport::Window TrendWindow::visibleWindow() const {
  const auto [first, last] = dataRange();
  return viewport_.window(first, last);
}

TrendWindow::~TrendWindow() = default;

void TrendWindow::reportSpillError() {
  if (spillReported_) return;
  if (spillError_.isEmpty() && !series_.archiveError().empty()) spillError_ = QString::fromStdString(series_.archiveError());
  if (spillError_.isEmpty()) return;
  spillReported_ = true;
  setStatus(tr("Readings stay in memory, the spill file failed: %1").arg(spillError_));
}

void TrendWindow::connectionStarted(const QString& portName) {
  series_.clear();
  energy_.reset();
  connected_ = true;
  portName_ = portName;
  setWindowTitle(portName.isEmpty() ? tr("acdesk Trend") : tr("acdesk Trend: %1").arg(portName));
  setStatus(QString());
  spillReported_ = false;
  if (pushButton_TrendPause->isChecked()) pushButton_TrendPause->setChecked(false);  // follows again
  const auto [first, last] = dataRange();
  viewport_.setFollowing(true, first, last);
  updateTotals();
  scheduleRefresh();
}

void TrendWindow::addReading(const meterData& reading) {
  // The worker stamps each frame as it arrives; the window thread sees it a little later.
  const qint64 arrivalMs = reading.receivedAtMs != 0 ? reading.receivedAtMs : QDateTime::currentMSecsSinceEpoch();
  addReadingAt(arrivalMs, reading);
}

void TrendWindow::addReadingAt(qint64 arrivalMs, const meterData& reading) {
  if (!reading.hasEntries) {
    if (connected_ && !series_.empty()) setStatus(tr("Disconnected: the readings stay until the next Connect"));
    connected_ = false;
    return;
  }
  series_.add(arrivalMs, reading);
  energy_.add(reading);
  reportSpillError();
  scheduleRefresh();
}

void TrendWindow::setStatus(const QString& text) {
  label_TrendStatus->setText(text);
  label_TrendStatus->setToolTip(text);
}

void TrendWindow::resetTotals() {
  energy_.reset();
  updateTotals();
}

void TrendWindow::showAndRaise() {
  if (!fitted_) {
    fitted_ = true;
    fitToScreen();
  }
  show();
  raise();
  activateWindow();
}

void TrendWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void TrendWindow::scheduleRefresh() {
  if (!isVisible()) return;
  updateTotals();
  if (refreshTimer_.isActive()) return;
  // New readings change the charts by a pixel column at most, so they are redrawn once a
  // column's time has passed (between refreshMs and maxRefreshMs).
  const TrendViewport::Window w = visibleWindow();
  const qint64 columnMs = (w.toMs - w.fromMs) / views_[0]->columns();
  const qint64 gap = std::clamp<qint64>(columnMs, refreshMs, maxRefreshMs);
  refreshTimer_.start(static_cast<int>(std::max<qint64>(0, gap - sinceRefresh_.elapsed())));
}

void TrendWindow::updateTotals() {
  const EnergyTotals t = energy_.totals();
  label_EnergyImport->setText(QString::number(t.importKWh, 'f', 4) + tr(" kWh"));
  label_EnergyExport->setText(QString::number(t.exportKWh, 'f', 4) + tr(" kWh"));
  label_EnergyLagging->setText(QString::number(t.laggingKvarh, 'f', 4) + tr(" kvarh"));
  label_EnergyLeading->setText(QString::number(t.leadingKvarh, 'f', 4) + tr(" kvarh"));
  label_Elapsed->setText(elapsedText(energy_.meterSeconds()));
}

void TrendWindow::refresh() {
  refreshTimer_.stop();
  sinceRefresh_.restart();
  updateTotals();
  const TrendViewport::Window w = visibleWindow();
  uint32_t shown = 0;
  for (int q = 0; q < trendQuantityCount; ++q) {
    if (checkBox_Series[static_cast<std::size_t>(q)]->isChecked()) shown |= 1u << q;
  }
  try {
    series_.envelope(shown, w.fromMs, w.toMs, views_[0]->columns(), points_);
  } catch (const std::exception& e) {
    for (auto& points : points_) points.clear();
    setStatus(tr("Readings not drawn, the spill file failed: %1").arg(QString::fromStdString(e.what())));
  }
  for (int q = 0; q < trendQuantityCount; ++q) {
    const auto& pts = points_[static_cast<std::size_t>(q)];
    buffer_.resize(static_cast<int>(pts.size()));
    for (std::size_t i = 0; i < pts.size(); ++i) {
      buffer_[static_cast<int>(i)] = QPointF(static_cast<qreal>(pts[i].tMs), pts[i].value);
    }
    lines_[static_cast<std::size_t>(q)]->replace(buffer_);
  }
  updateAxes(w);
}

void TrendWindow::updateTimeAxes(const TrendViewport::Window& w, bool again) {
  // Ticks on whole steps of local time (whole minutes, hours, days where they fall).
  const qint64 width = w.toMs - w.fromMs;
  const int room = std::max(2, views_[0]->columns() / pixelsPerTick);
  const qint64 step = roundStepAtLeast((width + room - 1) / room);
  const qint64 offset = QDateTime::fromMSecsSinceEpoch(w.fromMs).offsetFromUtc() * 1000LL;
  const auto floorTo = [](qint64 t, qint64 m) { return t >= 0 ? t / m * m : -((-t + m - 1) / m) * m; };
  const qint64 firstTick = floorTo(w.fromMs + offset + step - 1, step) - offset;
  const QString format = tickFormat(step, width);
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
      const double minSpan = minAxisSpan[c][side];
      if (hi - lo < minSpan) {
        const double mid = (lo + hi) / 2;
        lo = mid - minSpan / 2;
        hi = mid + minSpan / 2;
      }
      // As many ticks as the chart's height has room for whole labels: Qt Charts gives each
      // label the height over the ticks' count, less its padding, and cuts what does not fit.
      const QFontMetrics fm(axis->labelsFont());
      const double plotHeight = views_[static_cast<std::size_t>(c)]->chart()->plotArea().height();
      const int maxTicks = std::max(2, static_cast<int>(plotHeight / (fm.height() + 6)));
      NiceRange nice = niceRange(lo, hi, 4);
      for (int intervals = 3; intervals >= 1 && ticksOf(nice) > maxTicks; --intervals) nice = niceRange(lo, hi, intervals);
      // Still too many (the range holds a multiple of the step between its ends): a tick at
      // each end only.
      double interval = nice.step;
      if (ticksOf(nice) > maxTicks) interval = nice.hi - nice.lo;
      // The precision follows the step: every label whole, none longer than it needs.
      const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(nice.step) + 1e-9)));
      const QString format = QStringLiteral("%.") + QString::number(decimals) + QLatin1Char('f');
      int widest = 0;
      for (double t = nice.lo; t <= nice.hi + interval / 2; t += interval)
        widest = std::max(widest, fm.horizontalAdvance(QString::asprintf(qPrintable(format), t)));
      // The label, its padding on both sides and the tick mark.
      needed[side] = std::max(needed[side], widest + 16);
      // A third of a tick interval beyond the outer ticks leaves room for their labels. A
      // range change lays out every label again, so it is made only when it is a change.
      const double from = nice.lo - interval / 3, to = nice.hi + interval / 3;
      if (axis->labelFormat() != format) axis->setLabelFormat(format);
      if (axis->min() != from || axis->max() != to || axis->tickInterval() != interval ||
          axis->tickAnchor() != nice.lo) {
        axis->setTickAnchor(nice.lo);
        axis->setTickInterval(interval);
        axis->setRange(from, to);
      }
    }
  }
  // The same margins for the three charts, so that their time axes line up; the time
  // labels are laid out again for the plot areas' new width.
  const bool moved = views_[0]->marginLeft() != needed[0] || views_[0]->marginRight() != needed[1];
  for (TrendChartView* view : views_) view->setSideMargins(needed[0], needed[1]);
  updateTimeAxes(w, moved);
}

bool TrendWindow::exportCsv(const QString& path, QString* error) const {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  bool ok = false;
  try {
    ok = writeTrendCsv(series_, [&file](const std::string& piece) {
      return file.write(piece.data(), static_cast<qint64>(piece.size())) == static_cast<qint64>(piece.size());
    });
  } catch (const std::exception& e) {
    file.cancelWriting();
    if (error) *error = QString::fromStdString(e.what());
    return false;
  }
  ok = ok && file.commit();
  if (!ok && error) *error = file.errorString();
  return ok;
}

bool TrendWindow::savePicture(const QString& path, QString* error) {
  refresh();
  QImageWriter writer(path, "png");
  const bool ok = writer.write(picture_->grab().toImage());
  if (!ok && error) *error = writer.errorString();
  return ok;
}

QString TrendWindow::defaultFileName(const QString& suffix) const {
  return QDir::current().filePath(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HH-mm")) +
                                  QStringLiteral("-trend.") + suffix);
}

void TrendWindow::chooseSavePicture() {
  const QString path =
      QFileDialog::getSaveFileName(this, tr("Save picture"), defaultFileName(QStringLiteral("png")), tr("PNG images (*.png)"));
  if (path.isEmpty()) return;
  QString error;
  setStatus(savePicture(path, &error) ? tr("Picture saved: %1").arg(path)
                                                       : tr("Picture not saved: %1").arg(error));
}

void TrendWindow::chooseExportCsv() {
  const QString path =
      QFileDialog::getSaveFileName(this, tr("Export CSV"), defaultFileName(QStringLiteral("csv")), tr("CSV files (*.csv)"));
  if (path.isEmpty()) return;
  QString error;
  const auto n = static_cast<qulonglong>(series_.size());
  setStatus(!exportCsv(path, &error) ? tr("Export failed: %1").arg(error)
                             : n == 1                 ? tr("1 reading exported: %1").arg(path)
                                                      : tr("%1 readings exported: %2").arg(n).arg(path));
}
