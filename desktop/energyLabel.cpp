#include "energyLabel.h"

EnergyLabel::EnergyLabel(QWidget* parent) : ElidedLabel(Qt::ElideRight, parent) {
  setObjectName(QStringLiteral("statusEnergy"));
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
  const QString text = tr("Imported: %1 kWh").arg(energy_.totals().importKWh, 0, 'f', 4);
  setText(text);
  setToolTip(text + tr("\nActive energy imported since Connect (View > Trend has all four totals)"));
}
