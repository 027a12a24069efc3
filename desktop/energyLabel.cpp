#include "energyLabel.h"

EnergyLabel::EnergyLabel(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("statusEnergy"));
  setToolTip(tr("Active energy imported since Connect (View > Trend has all four totals)"));
  showTotal();
}

void EnergyLabel::connectionStarted(const QString&) {
  energy_.reset();
  showTotal();
}

void EnergyLabel::addReading(const meterData& reading) {
  if (!reading.hasEntries) return;
  energy_.add(reading);
  showTotal();
}

void EnergyLabel::showTotal() {
  setText(tr("Imported: %1 kWh").arg(energy_.totals().importKWh, 0, 'f', 4));
}
