#include "energyLabel.h"

#include "energy_line.h"

EnergyLabel::EnergyLabel(QWidget* parent) : ElidedLabel(Qt::ElideRight, parent) {
  setObjectName(QStringLiteral("statusEnergy"));
  showTotal();
}

void EnergyLabel::connectionStarted(const QString&) {
  energy_.reset();
  meterKWh_.reset();
  meterTip_.clear();
  showTotal();
}

void EnergyLabel::addReading(const meterData& reading) {
  if (!reading.hasEntries) return;
  energy_.add(reading);
  showTotal();
}

QByteArray EnergyLabel::readCommand() {
  uint8_t bytes[4 + energy_line::kResetBody];
  const uint8_t size = energy_line::encodeCommand(false, bytes);
  return QByteArray(reinterpret_cast<const char*>(bytes), size);
}

void EnergyLabel::takeReply(const QByteArray& reply) {
  energy_line::Reading r;
  if (reply.size() != calibration_line::kReplySize ||
      !energy_line::decodeReply(reinterpret_cast<const uint8_t*>(reply.constData()), &r)) {
    return;
  }
  const auto kWh = [&r](int k) { return static_cast<double>(r.units[k]) * energy_line::kRegisterWh / 1000.0; };
  meterKWh_ = kWh(energy_line::kImport);
  meterTip_ = tr("\nThe meter's own registers (kept across power cuts): imported %1 kWh, exported %2 kWh, "
                 "lagging %3 kvarh, leading %4 kvarh; %5 intervals since its start, %6 starts, %7 resets")
                  .arg(kWh(energy_line::kImport), 0, 'f', 6)
                  .arg(kWh(energy_line::kExport), 0, 'f', 6)
                  .arg(kWh(energy_line::kLagging), 0, 'f', 6)
                  .arg(kWh(energy_line::kLeading), 0, 'f', 6)
                  .arg(r.intervals)
                  .arg(r.starts)
                  .arg(r.resets);
  showTotal();
}

void EnergyLabel::showTotal() {
  const QString text = tr("Imported: %1 kWh").arg(energy_.totals().importKWh, 0, 'f', 4);
  setText(meterKWh_ ? text + tr(" (meter: %1 kWh)").arg(*meterKWh_, 0, 'f', 3) : text);
  setToolTip(text + tr("\nActive energy imported since Connect (View > Trend has all four totals)") + meterTip_);
}
