// Meter > About this meter…: what the connected meter says of its own health (its status
// command): why it last started, the resets since its power-on, the last fault it recorded,
// how often its calibration changed, what it lost, and whether it takes calibration writes.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QTimer>
#include <optional>

#include "meter_status.h"

class QLabel;
class QPushButton;
class Thread_McuComToolHandle;

class MeterStatusDialog : public QDialog {
  Q_OBJECT

 public:
  explicit MeterStatusDialog(Thread_McuComToolHandle* worker, QWidget* parent = nullptr);

  // Asks the meter (also done each time the dialog is shown, and by the Refresh button).
  void ask();

  const std::optional<meter_status::Status>& status() const { return status_; }
  QLabel* report = nullptr;    // "report": the meter's answer, or why there is none
  QPushButton* refresh = nullptr;  // "refresh"

  // The answer as the dialog words it.
  static QString describe(const meter_status::Status& s);

 public slots:
  void takeReply(const QByteArray& bytes);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  static constexpr int kReplyWaitMs = 5000;  // the meter answers at the end of its interval (about 1 s)

  Thread_McuComToolHandle* worker_;
  QTimer replyTimer_;
  std::optional<meter_status::Status> status_;
};
