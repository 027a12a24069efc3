// acdesk's Trend window: every reading of the connection plotted on the meter's clock
// anchored to the PC's (TrendSeries), in three charts (powers; voltage and current; frequency and power factor), with
// the energy totals of the connection above them.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QVector>
#include <QWidget>
#include <array>
#include <memory>

#include "energy.h"
#include "meterData.h"
#include "trendChartView.h"
#include "trendSeries.h"
#include "trendViewport.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class TrendSpill;
namespace QtCharts {
class QCategoryAxis;
class QLineSeries;
class QValueAxis;
}  // namespace QtCharts

class TrendWindow : public QWidget {
  Q_OBJECT

 public:
  // A window of its own; with a parent it closes and ends with that one.
  explicit TrendWindow(QWidget* parent = nullptr);
  ~TrendWindow() override;

  const TrendSeries& series() const { return series_; }
  EnergyTotals totals() const { return energy_.totals(); }
  const TrendViewport& viewport() const { return viewport_; }
  TrendViewport::Window visibleWindow() const;
  QtCharts::QLineSeries* line(TrendQuantity q) const { return lines_[static_cast<std::size_t>(q)]; }
  // The drawn lines of a quantity, one per stretch without a silence (the first is line(q)).
  QList<QtCharts::QLineSeries*> segments(TrendQuantity q) const;
  TrendChartView* chartView(int chart) const { return views_[static_cast<std::size_t>(chart)]; }

  // Every reading (those in the spill file too) and the running energy totals as CSV, written
  // in pieces; false (with the reason) on failure.
  bool exportCsv(const QString& path, QString* error = nullptr) const;
  // The totals and the charts as a PNG image; false (with the reason) on failure.
  bool savePicture(const QString& path, QString* error = nullptr);

  QLabel* label_EnergyImport = nullptr;  // kWh
  QLabel* label_EnergyExport = nullptr;  // kWh
  QLabel* label_EnergyLagging = nullptr;  // kvarh
  QLabel* label_EnergyLeading = nullptr;  // kvarh
  QLabel* label_Elapsed = nullptr;  // meter time the totals cover
  QPushButton* pushButton_EnergyReset = nullptr;
  QComboBox* comboBox_TrendSpan = nullptr;  // in the order of TrendViewport::Span
  QPushButton* pushButton_TrendPause = nullptr;  // checked: paused
  QPushButton* pushButton_SavePicture = nullptr;
  QPushButton* pushButton_ExportCsv = nullptr;
  class ElidedLabel* label_TrendStatus = nullptr;
  // The smallest size it can be made, with every control in view (logical pixels).
  static constexpr int minWidth = 640, minHeight = 480;
  std::array<QCheckBox*, trendQuantityCount> checkBox_Series{};  // in TrendQuantity order

 public slots:
  // A new connection: the readings and totals of the previous one go.
  void connectionStarted(const QString& portName);
  // A reading, at the time the worker stamped on it (now when it has none); an empty one marks
  // the end of the connection.
  void addReading(const meterData& reading);
  void addReadingAt(qint64 arrivalMs, const meterData& reading);
  // Zeroes the energy totals and the elapsed time; the charts keep their readings.
  void resetTotals();
  // Redraws the charts at once (otherwise, while the window shows, after new readings once
  // the time of a pixel column has passed, within refreshMs to maxRefreshMs).
  void refresh();
  void showAndRaise();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  static constexpr qint64 refreshMs = 200;     // shortest time between two redraws
  static constexpr qint64 maxRefreshMs = 5000;  // longest a new reading waits to be drawn

  void buildCharts(class QVBoxLayout* column);
  void scheduleRefresh();
  void setStatus(const QString& text);
  void updateTotals();
  void updateAxes(const TrendViewport::Window& w);
  // `again`: the labels are laid out anew even where they are unchanged.
  void updateTimeAxes(const TrendViewport::Window& w, bool again);
  // Text, grid and plot colours from the palette.
  void applyPalette();
  // The size it opens at: its preferred one, within the screen it is on.
  void fitToScreen();
  std::pair<qint64, qint64> dataRange() const;

  // Says in the status, once a connection, that the spill file failed (when it has).
  void reportSpillError();

  // The readings beyond the newest few hours (TrendSeries::defaultKeptReadings); null when
  // it could not be made, and then all stay in memory.
  std::unique_ptr<TrendSpill> spill_;
  QString spillError_;
  bool spillReported_ = false;
  TrendSeries series_;
  EnergyIntegrator energy_;
  TrendViewport viewport_;
  bool connected_ = false;
  QString portName_;

  QWidget* picture_ = nullptr;  // what Save picture saves
  QWidget* content_ = nullptr;  // the controls and the picture, in a scroll area
  bool fitted_ = false;          // sized for its screen at the first show
  class TrendTotals* totals_ = nullptr;  // the energy tiles above the charts
  std::array<TrendChartView*, 3> views_{};
  std::array<QtCharts::QCategoryAxis*, 3> timeAxes_{};  // ticks on round local times
  std::array<QtCharts::QLineSeries*, trendQuantityCount> lines_{};
  // The lines after a silence, made when first needed, kept empty when not.
  std::array<QList<QtCharts::QLineSeries*>, trendQuantityCount> moreLines_{};
  QtCharts::QLineSeries* segmentLine(int q, int k);
  std::array<QtCharts::QValueAxis*, trendQuantityCount> valueAxisOf_{};
  TrendPoints points_;
  QVector<QPointF> buffer_;

  QTimer refreshTimer_;
  QElapsedTimer sinceRefresh_;
};
