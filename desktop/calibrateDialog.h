// Meter > Calibrate…: the calibration of link/'s library as a dialog on the connection the
// window has: the reference entered, the meter's readings averaged, the errors before and
// after, the record written and read back, or the meter put back to its built-in constants.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QTimer>
#include <optional>

#include "calibrationPlan.h"
#include "meterData.h"

class QDoubleSpinBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;
class Thread_McuComToolHandle;

class CalibrateDialog : public QDialog {
  Q_OBJECT

 public:
  CalibrateDialog(Thread_McuComToolHandle* worker, QWidget* parent = nullptr);

  // Asks the meter for the constants it uses (also done each time the dialog is shown).
  void readConstants();

  // What the dialog is doing, for its status line and for tests.
  enum class Phase { Idle, Reading, Before, Writing, ReadingBack, After, Resetting };
  Phase phase() const { return phase_; }
  QString statusText() const;
  const std::optional<calibration::Reply>& inUse() const { return inUse_; }

  // The widgets a user works (object names as shown).
  QDoubleSpinBox* volts = nullptr;    // "volts"
  QDoubleSpinBox* amps = nullptr;     // "amps"
  QDoubleSpinBox* degrees = nullptr;  // "degrees"
  QSpinBox* intervals = nullptr;      // "intervals"
  QPushButton* measure = nullptr;     // "measure"
  QPushButton* write = nullptr;       // "write"
  QPushButton* reset = nullptr;       // "reset"
  QProgressBar* progress = nullptr;   // "progress"
  QTableWidget* table = nullptr;      // "errors": V, I, P, Q, S by reference, before, after
  QLabel* constants = nullptr;        // "constants"
  QLabel* status = nullptr;           // "status"

 public slots:
  void addReading(const meterData& reading);
  void takeReply(const QByteArray& bytes);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void startMeasuring(Phase phase);
  void finishMeasuring();
  void writeRecord();
  void resetRecord();
  void send(calibration_line::Opcode op, const calibration::Constants* c, Phase phase);
  void setStatus(const QString& text);
  void showConstants();
  void showErrors();
  void enableButtons();
  calibration::Reference reference() const;

  Thread_McuComToolHandle* worker_;
  Phase phase_ = Phase::Idle;
  QTimer replyTimer_;  // a command's reply is awaited this long
  int taken_ = -1;     // readings taken into the average; -1: the one in progress is passed over
  calibration::Averages sum_;
  std::optional<calibration::Averages> before_, after_;
  std::optional<calibration::Reference> measuredAt_;
  std::optional<calibration::Constants> planned_;
  std::optional<calibration::Reply> inUse_;
  bool pendingMeasure_ = false;  // Measure waits for the constants in use
};
