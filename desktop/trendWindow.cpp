#include "trendWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <limits>

#include "elidedLabel.h"
#include "trendExport.h"
#include "trendLooks.h"
#include "trendSpill.h"
#include "trendTicks.h"
#include "trendTotals.h"

using namespace QtCharts;

namespace {

const char* const chartNames[3] = {"Power", "Voltage and current", "Frequency and power factor"};

// A check box's mark of its line: its colour, and its stroke when not solid.
QIcon swatch(QColor colour, Qt::PenStyle style) {
  QPixmap pm(12, 12);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  if (style == Qt::SolidLine) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(1, 1, 10, 10), 2, 2);
  } else {
    QPen pen(colour, 2.0, style, Qt::FlatCap);
    p.setPen(pen);
    for (const qreal y : {3.0, 6.0, 9.0}) p.drawLine(QPointF(0, y), QPointF(12, y));
  }
  return QIcon(pm);
}

}  // namespace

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

  // Everything in a scroll area, for a screen smaller than the window's least size (a
  // small one, or scaled): there the window fits the screen and the rest scrolls.
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("trendScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  content_ = new QWidget;
  QWidget* content = content_;
  content->setMinimumSize(minWidth, minHeight);
  auto* outer = new QVBoxLayout(content);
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
  totals_ = new TrendTotals;
  label_EnergyImport = totals_->label_EnergyImport;
  label_EnergyExport = totals_->label_EnergyExport;
  label_EnergyLagging = totals_->label_EnergyLagging;
  label_EnergyLeading = totals_->label_EnergyLeading;
  label_Elapsed = totals_->label_Elapsed;
  column->addWidget(totals_);
  buildCharts(column);
  outer->addWidget(picture_, 1);
  scroll->setWidget(content);
  frame->addWidget(scroll);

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
  connect(pushButton_SavePicture, &QPushButton::clicked, this, [this] {
    const QString said =
        savePictureAs(this, [this](const QString& path, QString* error) { return savePicture(path, error); });
    if (!said.isEmpty()) setStatus(said);
  });
  connect(pushButton_ExportCsv, &QPushButton::clicked, this, [this] {
    const QString said = exportCsvAs(this, static_cast<qulonglong>(series_.size()),
                                     [this](const QString& path, QString* error) { return exportCsv(path, error); });
    if (!said.isEmpty()) setStatus(said);
  });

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
  totals_->setCaptionColour(pal.color(QPalette::PlaceholderText));
}

void TrendWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyPalette();
}

void TrendWindow::fitToScreen() {
  // Its preferred size, or less on a small (or scaled) screen; on a screen smaller than its
  // least size, as large as the screen, the rest of it scrolled to.
  QScreen* on = parentWidget() ? parentWidget()->screen() : screen();
  if (!on) return;
  const QRect room = on->availableGeometry();
  // Room for the frame and the title bar, which the geometry does not include: once shown,
  // what the window system gave it; before, a typical frame's.
  const QSize extra = isVisible() ? frameGeometry().size() - size() : QSize(16, 48);
  const QSize inside(std::max(1, room.width() - extra.width()), std::max(1, room.height() - extra.height()));
  setMinimumSize(std::min(minWidth, inside.width()), std::min(minHeight, inside.height()));
  // Shorter and narrower charts while the controls have room; below that, scrolled.
  content_->setMinimumSize(content_->layout()->minimumSize().expandedTo(minimumSize()));
  const QSize fits(std::min(width(), inside.width()), std::min(height(), inside.height()));
  resize(fits);
  const QRect frame(room.topLeft(), fits);
  // A window's position is its frame's.
  if (!room.contains(QRect(frameGeometry().topLeft(), fits + extra))) move(frame.topLeft());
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
      pen.setStyle(look.style);
      pen.setWidthF(1.0);  // a wider antialiased line paints 2 to 3 times slower
      line->setPen(pen);
      chart->addSeries(line);
      line->attachAxis(time);
      line->attachAxis(axis);
      lines_[static_cast<std::size_t>(q)] = line;
      valueAxisOf_[static_cast<std::size_t>(q)] = axis;

      auto* toggle = new QCheckBox(tr(look.text));
      toggle->setIcon(swatch(QColor(look.colour), look.style));
      toggle->setChecked(true);
      header->addWidget(toggle);
      checkBox_Series[static_cast<std::size_t>(q)] = toggle;
      connect(toggle, &QCheckBox::toggled, this, [this, q](bool on) {
        for (QLineSeries* l : segments(static_cast<TrendQuantity>(q))) l->setVisible(on);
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
    show();
    // Again with the frame the window system drew.
    QTimer::singleShot(0, this, &TrendWindow::fitToScreen);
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

void TrendWindow::updateTotals() { totals_->showTotals(energy_.totals(), energy_.meterSeconds()); }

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
  // A silence is a break in the line: each stretch between two is a line of its own.
  const double columnMs = static_cast<double>(w.toMs - w.fromMs) / std::max(1, views_[0]->columns());
  for (int q = 0; q < trendQuantityCount; ++q) {
    const auto& pts = points_[static_cast<std::size_t>(q)];
    std::vector<std::size_t> starts = trendBreaks(pts, columnMs);
    starts.insert(starts.begin(), 0);
    starts.push_back(pts.size());
    const int used = static_cast<int>(starts.size()) - 1;
    for (int k = 0; k < std::max(used, 1 + static_cast<int>(moreLines_[static_cast<std::size_t>(q)].size())); ++k) {
      buffer_.clear();
      if (k < used) {
        for (std::size_t i = starts[static_cast<std::size_t>(k)]; i < starts[static_cast<std::size_t>(k) + 1]; ++i)
          buffer_.append(QPointF(static_cast<qreal>(pts[i].tMs), pts[i].value));
      }
      QLineSeries* line = segmentLine(q, k);
      if (k == 0 || line->count() > 0 || !buffer_.isEmpty()) line->replace(buffer_);
    }
  }
  updateAxes(w);
}

QList<QLineSeries*> TrendWindow::segments(TrendQuantity q) const {
  const auto i = static_cast<std::size_t>(q);
  return QList<QLineSeries*>{lines_[i]} + moreLines_[i];
}

QLineSeries* TrendWindow::segmentLine(int q, int k) {
  const auto i = static_cast<std::size_t>(q);
  if (k == 0) return lines_[i];
  QList<QLineSeries*>& more = moreLines_[i];
  while (more.size() < k) {
    QLineSeries* first = lines_[i];
    auto* line = new QLineSeries;
    line->setName(first->name());
    line->setPen(first->pen());
    line->setVisible(first->isVisible());
    first->chart()->addSeries(line);
    for (QAbstractAxis* axis : first->attachedAxes()) line->attachAxis(axis);
    more.append(line);
  }
  return more[k - 1];
}

bool TrendWindow::exportCsv(const QString& path, QString* error) const { return exportTrendCsv(series_, path, error); }

bool TrendWindow::savePicture(const QString& path, QString* error) {
  refresh();
  const TrendViewport::Window w = visibleWindow();
  return saveTrendPicture(picture_, trendPictureCaption(portName_, w.fromMs, w.toMs), path, error);
}
