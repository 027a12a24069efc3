// The main window's status bar entry for the active energy the load has drawn (imported)
// since the connection started, on the meter's own time base.
#pragma once

#include <QString>

#include "elidedLabel.h"
#include "energy.h"
#include "meterData.h"

class EnergyLabel : public ElidedLabel {
  Q_OBJECT

 public:
  explicit EnergyLabel(QWidget* parent = nullptr);

  EnergyTotals totals() const { return energy_.totals(); }

 public slots:
  // A new connection starts again from zero; the total of the last one stays until then.
  void connectionStarted(const QString& portName);
  void addReading(const meterData& reading);

 private:
  void showTotal();

  EnergyIntegrator energy_;
};
