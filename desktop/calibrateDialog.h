// Meter > Calibrate…: the calibration of link/'s library as a dialog on the connection the
// window has: the reference entered, the meter's readings averaged, the errors before and
// after, the record written and read back, or the meter put back to its built-in constants.
// It works only from what the connected meter says now: the constants are read at each
// connect, after a lost line comes back, and before each Measure and Write; a plan is dropped
// when the connection changes; the average starts again when the line drops or the load moves.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QTimer>
#include <optional>

#include "calibrateChecks.h"
#include "calibrationPlan.h"
#include "meterData.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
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
  const std::optional<calibration::Averages>& before() const { return before_; }
  const std::optional<calibration::Averages>& after() const { return after_; }
  bool planned() const { return planned_.has_value(); }

  // A measurement fails after this long without a result frame; a command after this long
  // without its reply.
  static constexpr int kFrameWaitMs = 8000;
  static constexpr int kReplyWaitMs = 4000;

  // The widgets a user works (object names as shown).
  QLineEdit* volts = nullptr;         // "volts"
  QLineEdit* amps = nullptr;          // "amps"
  QLineEdit* degrees = nullptr;       // "degrees"
  QLabel* voltsProblem = nullptr;     // "voltsProblem": why the field's text is not taken
  QLabel* ampsProblem = nullptr;      // "ampsProblem"
  QLabel* degreesProblem = nullptr;   // "degreesProblem"
  QLineEdit* intervals = nullptr;     // "intervals"
  QLabel* intervalsProblem = nullptr;  // "intervalsProblem"
  QPushButton* measure = nullptr;     // "measure"
  QPushButton* write = nullptr;       // "write"
  QPushButton* reset = nullptr;       // "reset"
  QProgressBar* progress = nullptr;   // "progress"
  QTableWidget* table = nullptr;      // "errors": V, I, P, Q, S by reference, before, after
  QLabel* constants = nullptr;        // "constants"
  QLabel* status = nullptr;           // "status"

 public slots:
  void addFrame(const QByteArray& frame);
  void takeReply(const QByteArray& bytes);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // calibrateForm.cpp: the widgets, the fields' checks, the figures shown.
  void buildForm();
  // What a read of the constants is for.
  enum class Then { Show, Measure, Write, Resume };
  void connectionChanged(bool connected);
  void lineReopened();
  void forget();
  void cancel();
  void startMeasuring(Phase phase);
  void finishMeasuring();
  void stopMeasuring(const QString& why);
  void writeRecord();
  void resetRecord();
  void send(calibration_line::Opcode op, const calibration::Constants* c, Phase phase);
  void readThen(Then then);
  void afterRead(const calibration::Reply& reply);
  void setStatus(const QString& text);
  void showConstants();
  void showErrors();
  void checkFields();
  void enableButtons();
  calibration::Reference reference() const;
  int intervalsWanted() const;

  Thread_McuComToolHandle* worker_;
  Phase phase_ = Phase::Idle;
  bool connected_ = false;
  bool fieldsOk_ = false;
  bool interrupted_ = false;  // a connection ended while a measurement or command ran
  uint64_t connection_ = 0;  // counts opens, reopens and ends of the line
  QTimer replyTimer_;  // a command's reply is awaited this long
  QTimer frameTimer_;  // the next frame of a measurement is awaited this long
  bool passOver_ = true;  // the next frame may hold an interval from before the load was set
  int restarts_ = 0;      // starts again of the running average because the load moved
  calibrate_checks::SteadyAverage average_;
  std::optional<calibration::Averages> before_, after_;
  std::optional<calibration::Reference> measuredAt_;
  std::optional<calibration::Constants> basis_;    // the constants the measurement ran with
  std::optional<calibration::Constants> planned_;
  std::optional<calibration::Reply> inUse_;
  Then then_ = Then::Show;
  Phase resume_ = Phase::Idle;  // the measurement a read after a reopen goes back to
};
