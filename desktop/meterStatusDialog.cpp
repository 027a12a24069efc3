#include "meterStatusDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "calibration_line.h"
#include "result_frame.h"
#include "threadMcu.h"

namespace cl = calibration_line;
namespace ms = meter_status;

MeterStatusDialog::MeterStatusDialog(Thread_McuComToolHandle* worker, QWidget* parent)
    : QDialog(parent), worker_(worker) {
  setObjectName(QStringLiteral("meterStatusDialog"));
  setWindowTitle(tr("About this meter"));
  report = new QLabel(this);
  report->setObjectName(QStringLiteral("report"));
  report->setTextInteractionFlags(Qt::TextSelectableByMouse);
  report->setMinimumWidth(420);
  refresh = new QPushButton(tr("&Refresh"), this);
  refresh->setObjectName(QStringLiteral("refresh"));
  auto* closeButton = new QPushButton(tr("Close"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(refresh);
  buttons->addWidget(closeButton);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(report);
  layout->addLayout(buttons);

  connect(refresh, &QPushButton::clicked, this, &MeterStatusDialog::ask);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::close);
  connect(worker_, &Thread_McuComToolHandle::signalCalibrationReply, this, &MeterStatusDialog::takeReply,
          Qt::QueuedConnection);
  replyTimer_.setSingleShot(true);
  connect(&replyTimer_, &QTimer::timeout, this, [this] {
    report->setText(tr("The meter did not answer: is it connected, with a firmware that knows the status command?"));
  });
}

void MeterStatusDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ask();
}

void MeterStatusDialog::ask() {
  if (!worker_->linkStatus().connected) {
    report->setText(tr("Not connected: connect to the meter first."));
    return;
  }
  uint8_t bytes[cl::kMaxCommandSize];
  const uint8_t size = cl::encodeCommand(cl::kStatus, nullptr, bytes);
  QByteArray out(reinterpret_cast<const char*>(bytes), size);
  report->setText(tr("Asking the meter…"));
  worker_->sendToMeter(out);
  replyTimer_.start(kReplyWaitMs);
}

void MeterStatusDialog::takeReply(const QByteArray& bytes) {
  ms::Status s;
  if (bytes.size() != cl::kReplySize || !ms::decode(reinterpret_cast<const uint8_t*>(bytes.constData()), &s)) return;
  replyTimer_.stop();
  status_ = s;
  report->setText(describe(s));
}

QString MeterStatusDialog::describe(const ms::Status& s) {
  const auto hex = [](uint32_t v) { return QStringLiteral("0x%1").arg(v, 8, 16, QLatin1Char('0')); };
  QString text = tr("Last start: %1, %n reset(s) since power-on", nullptr, s.resets)
                     .arg(QString::fromLatin1(ms::causeName(s.cause)));
  text += QLatin1Char('\n');
  if (s.faultKind == ms::kNoFault) {
    text += tr("Last fault: none recorded");
  } else {
    text += tr("Last fault: %1 at PC %2 (LR %3, xPSR %4)")
                .arg(QString::fromLatin1(ms::faultName(s.faultKind)), hex(s.faultPc), hex(s.faultLr), hex(s.faultXpsr));
  }
  text += QLatin1Char('\n') + tr("Calibration changed %n time(s)", nullptr, static_cast<int>(s.changes));
  text += QLatin1Char('\n') + tr("Calibration writes: %1").arg(s.flags & ms::kFlagWriteEnabled ? tr("allowed")
                                                                                                 : tr("refused (jumper fitted)"));
  text += QLatin1Char('\n') + tr("Supply: %1").arg(s.flags & ms::kFlagSupplyLow ? tr("low") : tr("normal"));
  text += QLatin1Char('\n') + tr("Lost since start: %1 intervals skipped, %2 not sent, %3 ADC overruns, %4 serial overruns, "
                                 "%5 framing errors")
                                  .arg(s.losses[0])
                                  .arg(s.losses[1])
                                  .arg(s.losses[2])
                                  .arg(s.losses[3])
                                  .arg(s.losses[4]);
  return text;
}
