// The Trend window's energy totals above its charts: active energy imported and exported,
// reactive energy lagging and leading, and the meter time they cover, each in a tile of its
// own.
#pragma once

#include <QWidget>
#include <array>

#include "energy.h"

class QColor;
class QLabel;

class TrendTotals : public QWidget {
 public:
  explicit TrendTotals(QWidget* parent = nullptr);

  // The totals (kWh, kvarh, 4 decimals) and the meter time they cover (h:mm:ss, with days).
  void showTotals(const EnergyTotals& totals, double meterSeconds);
  // The tiles' captions in `colour`, the rest in the palette's.
  void setCaptionColour(const QColor& colour);

  QLabel* label_EnergyImport = nullptr;   // kWh
  QLabel* label_EnergyExport = nullptr;   // kWh
  QLabel* label_EnergyLagging = nullptr;  // kvarh
  QLabel* label_EnergyLeading = nullptr;  // kvarh
  QLabel* label_Elapsed = nullptr;        // meter time the totals cover

 private:
  std::array<QLabel*, 5> captions_{};
};
