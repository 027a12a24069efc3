// The main window's status bar entry for the active energy the load has drawn (imported)
// since the connection started, on the meter's own time base, and beside it the meter's own
// import register once the meter has answered its register read (an older firmware never
// does).
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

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
  // A reply of the meter (any; a register reply is shown).
  void takeReply(const QByteArray& reply);

 public:
  // The register read's bytes, for the worker to send (at connect and once a minute).
  static QByteArray readCommand();

 private:
  void showTotal();

  EnergyIntegrator energy_;
  std::optional<double> meterKWh_;  // the meter's import register, kWh; none until it answers
  QString meterTip_;
};
