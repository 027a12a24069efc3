#include "calibrateDialog.h"

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>

#include "threadMcu.h"

namespace cl = calibration_line;

namespace {

constexpr int kReplyWaitMs = 4000;

struct Row {
  const char* name;
  const char* unit;
  double calibration::Averages::*field;
};
constexpr Row kRows[] = {{"V", "V", &calibration::Averages::v},
                         {"I", "A", &calibration::Averages::i},
                         {"P", "W", &calibration::Averages::p},
                         {"Q", "var", &calibration::Averages::q},
                         {"S", "VA", &calibration::Averages::s}};

QDoubleSpinBox* spin(QWidget* parent, const char* name, double lo, double hi, double value, int decimals,
                     const char* suffix) {
  auto* s = new QDoubleSpinBox(parent);
  s->setObjectName(QString::fromLatin1(name));
  s->setRange(lo, hi);
  s->setDecimals(decimals);
  s->setValue(value);
  s->setSuffix(QString::fromUtf8(suffix));
  return s;
}

QString number(double v, int decimals) { return QString::number(v, 'f', decimals); }

}  // namespace

CalibrateDialog::CalibrateDialog(Thread_McuComToolHandle* worker, QWidget* parent)
    : QDialog(parent), worker_(worker) {
  setObjectName(QStringLiteral("calibrateDialog"));
  setWindowTitle(tr("Calibrate the meter"));

  volts = spin(this, "volts", 1, 1000, 230, 3, " V");
  amps = spin(this, "amps", 0.001, 1000, 5, 4, " A");
  degrees = spin(this, "degrees", -90, 90, 0, 2, " °");
  intervals = new QSpinBox(this);
  intervals->setObjectName(QStringLiteral("intervals"));
  intervals->setRange(1, 600);
  intervals->setValue(10);
  auto* form = new QFormLayout;
  form->addRow(tr("Reference voltage"), volts);
  form->addRow(tr("Reference current"), amps);
  form->addRow(tr("Current lags by"), degrees);
  form->addRow(tr("Intervals averaged"), intervals);

  constants = new QLabel(this);
  constants->setObjectName(QStringLiteral("constants"));
  constants->setTextInteractionFlags(Qt::TextSelectableByMouse);
  progress = new QProgressBar(this);
  progress->setObjectName(QStringLiteral("progress"));
  progress->setRange(0, 10);
  progress->setValue(0);

  table = new QTableWidget(5, 6, this);
  table->setObjectName(QStringLiteral("errors"));
  table->setHorizontalHeaderLabels({tr("Unit"), tr("Reference"), tr("Before"), tr("Error"), tr("After"), tr("Error")});
  QStringList names;
  for (const Row& r : kRows) names << QString::fromLatin1(r.name);
  table->setVerticalHeaderLabels(names);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table->setMinimumHeight(table->verticalHeader()->length() + table->horizontalHeader()->height() + 4);

  measure = new QPushButton(tr("&Measure"), this);
  measure->setObjectName(QStringLiteral("measure"));
  write = new QPushButton(tr("&Write to meter"), this);
  write->setObjectName(QStringLiteral("write"));
  reset = new QPushButton(tr("&Reset to factory"), this);
  reset->setObjectName(QStringLiteral("reset"));
  auto* closeButton = new QPushButton(tr("Close"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(measure);
  buttons->addWidget(write);
  buttons->addWidget(reset);
  buttons->addStretch(1);
  buttons->addWidget(closeButton);

  status = new QLabel(this);
  status->setObjectName(QStringLiteral("status"));
  status->setWordWrap(true);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(constants);
  layout->addWidget(progress);
  layout->addWidget(table);
  layout->addWidget(status);
  layout->addLayout(buttons);
  resize(640, sizeHint().height());

  connect(measure, &QPushButton::clicked, this, [this] { startMeasuring(Phase::Before); });
  connect(write, &QPushButton::clicked, this, &CalibrateDialog::writeRecord);
  connect(reset, &QPushButton::clicked, this, &CalibrateDialog::resetRecord);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::close);
  connect(worker_, &Thread_McuComToolHandle::signalComData, this, &CalibrateDialog::addReading, Qt::QueuedConnection);
  connect(worker_, &Thread_McuComToolHandle::signalCalibrationReply, this, &CalibrateDialog::takeReply,
          Qt::QueuedConnection);
  replyTimer_.setSingleShot(true);
  connect(&replyTimer_, &QTimer::timeout, this, [this] {
    phase_ = Phase::Idle;
    setStatus(tr("The meter did not answer: is it connected, with a firmware that knows the calibration commands?"));
    enableButtons();
  });
  showConstants();
  enableButtons();
}

void CalibrateDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (phase_ == Phase::Idle) readConstants();
}

calibration::Reference CalibrateDialog::reference() const {
  return {volts->value(), amps->value(), degrees->value()};
}

QString CalibrateDialog::statusText() const { return status->text(); }

void CalibrateDialog::setStatus(const QString& text) { status->setText(text); }

void CalibrateDialog::enableButtons() {
  const bool idle = phase_ == Phase::Idle;
  measure->setEnabled(idle);
  write->setEnabled(idle && planned_.has_value());
  reset->setEnabled(idle);
  volts->setEnabled(idle);
  amps->setEnabled(idle);
  degrees->setEnabled(idle);
  intervals->setEnabled(idle);
}

void CalibrateDialog::send(cl::Opcode op, const calibration::Constants* c, Phase phase) {
  if (!worker_->linkStatus().connected) {
    setStatus(tr("Not connected: connect to the meter first."));
    phase_ = Phase::Idle;
    enableButtons();
    return;
  }
  uint8_t bytes[cl::kMaxCommandSize];
  const uint8_t size = cl::encodeCommand(op, c, bytes);
  // The start byte first: a meter that was silent starts sending the frames to average.
  QByteArray out(1, static_cast<char>(result_frame::kStartByte));
  out.append(reinterpret_cast<const char*>(bytes), size);
  phase_ = phase;
  enableButtons();
  worker_->sendToMeter(out);
  replyTimer_.start(kReplyWaitMs);
}

void CalibrateDialog::readConstants() { send(cl::kRead, nullptr, Phase::Reading); }

void CalibrateDialog::showConstants() {
  if (!inUse_) {
    constants->setText(tr("Constants in use: not read yet"));
    return;
  }
  const calibration::Constants& c = inUse_->constants;
  const QString source = inUse_->source == cl::kRecord
                             ? tr("the meter's calibration record (counter %1)").arg(inUse_->counter)
                             : tr("the built-in ones");
  constants->setText(tr("Constants in use: %1\nvoltage 0x%2, current 0x%3, active power 0x%4, reactive power 0x%5, "
                        "phase %6°")
                         .arg(source)
                         .arg(c.voltageSF, 8, 16, QLatin1Char('0'))
                         .arg(c.currentSF, 8, 16, QLatin1Char('0'))
                         .arg(c.activePowerSF, 8, 16, QLatin1Char('0'))
                         .arg(c.reactivePowerSF, 8, 16, QLatin1Char('0'))
                         .arg(calibration::phaseDegrees(c.phaseCorrection), 0, 'f', 4));
}

void CalibrateDialog::startMeasuring(Phase phase) {
  if (phase == Phase::Before) {
    std::string why;
    if (!calibration::stepFor(reference(), why)) {
      setStatus(QString::fromStdString(why));
      return;
    }
    before_.reset();
    after_.reset();
    planned_.reset();
    measuredAt_ = reference();
    showErrors();
    if (!inUse_) {
      // The constants come first: the new ones are worked out from them.
      send(cl::kRead, nullptr, Phase::Reading);
      pendingMeasure_ = true;
      return;
    }
  }
  phase_ = phase;
  taken_ = -1;
  sum_ = {};
  progress->setRange(0, intervals->value());
  progress->setValue(0);
  setStatus(phase == Phase::Before ? tr("Averaging the readings at the reference…")
                                   : tr("Written and read back; averaging the readings with the new constants…"));
  enableButtons();
}

void CalibrateDialog::addReading(const meterData& r) {
  if (phase_ != Phase::Before && phase_ != Phase::After) return;
  if (!r.hasEntries) return;
  if (++taken_ == 0) return;  // may hold an interval from before the load was set
  sum_.v += r.Vrms;
  sum_.i += r.Irms;
  sum_.p += r.Pactive;
  sum_.q += r.Preactive;
  sum_.s += r.Papparent;
  progress->setValue(taken_);
  if (taken_ >= intervals->value()) finishMeasuring();
}

void CalibrateDialog::finishMeasuring() {
  const double n = taken_;
  calibration::Averages a{sum_.v / n, sum_.i / n, sum_.p / n, sum_.q / n, sum_.s / n, taken_};
  const Phase was = phase_;
  phase_ = Phase::Idle;
  if (was == Phase::After) {
    after_ = a;
    showErrors();
    setStatus(tr("Calibration record written and read back (counter %1).").arg(inUse_ ? inUse_->counter : 0));
    enableButtons();
    return;
  }
  before_ = a;
  showErrors();
  std::string why;
  planned_ = calibration::plan(*measuredAt_, a, inUse_->constants, why);
  if (planned_) {
    setStatus(tr("The new constants are worked out: Write to meter stores them."));
  } else {
    setStatus(tr("Nothing to write: %1").arg(QString::fromStdString(why)));
  }
  enableButtons();
}

void CalibrateDialog::showErrors() {
  const calibration::Reference ref = measuredAt_.value_or(reference());
  const calibration::Averages exact = calibration::expected(ref);
  for (int k = 0; k < 5; ++k) {
    const Row& row = kRows[k];
    const double want = exact.*row.field;
    const bool relative = row.field != &calibration::Averages::q || std::fabs(want) >= 0.1 * exact.s;
    auto cell = [&](int column, const QString& text) {
      auto* item = new QTableWidgetItem(text);
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      table->setItem(k, column, item);
    };
    cell(0, QString::fromLatin1(row.unit));
    cell(1, number(want, 3));
    const std::optional<calibration::Averages>* sides[] = {&before_, &after_};
    for (int side = 0; side < 2; ++side) {
      const auto& m = *sides[side];
      cell(2 + 2 * side, m ? number((*m).*row.field, 3) : QString());
      cell(3 + 2 * side, m && relative ? number(calibration::errorPct((*m).*row.field, want), 4) + QStringLiteral(" %")
                                       : QString());
    }
  }
}

void CalibrateDialog::writeRecord() {
  if (!planned_) return;
  send(cl::kWrite, &*planned_, Phase::Writing);
  setStatus(tr("Writing the calibration record…"));
}

void CalibrateDialog::resetRecord() {
  const auto answer = QMessageBox::question(
      this, tr("Reset to factory"),
      tr("Erase the meter's calibration record? It then uses its built-in constants."));
  if (answer != QMessageBox::Yes) return;
  before_.reset();
  after_.reset();
  planned_.reset();
  showErrors();
  send(cl::kReset, nullptr, Phase::Resetting);
  setStatus(tr("Erasing the calibration record…"));
}

void CalibrateDialog::takeReply(const QByteArray& bytes) {
  cl::Reply reply;
  if (bytes.size() != cl::kReplySize || !cl::decodeReply(reinterpret_cast<const uint8_t*>(bytes.constData()), &reply))
    return;
  const Phase was = phase_;
  const bool expected = (was == Phase::Reading && reply.opcode == cl::kRead) ||
                        (was == Phase::Writing && reply.opcode == cl::kWrite) ||
                        (was == Phase::ReadingBack && reply.opcode == cl::kRead) ||
                        (was == Phase::Resetting && reply.opcode == cl::kReset);
  if (!expected) return;
  replyTimer_.stop();
  inUse_ = reply;
  showConstants();
  phase_ = Phase::Idle;
  if (reply.status != cl::kDone) {
    switch (reply.status) {
      case cl::kFlashFailed:
        setStatus(tr("The meter's flash did not take the record: it keeps the constants it had."));
        break;
      case cl::kScaleOutOfWindow:
        setStatus(tr("The meter refused the constants (a scale factor more than 30 % from its built-in one); "
                     "nothing changed."));
        break;
      case cl::kPhaseOutOfWindow:
        setStatus(tr("The meter refused the constants (a phase correction beyond 10 degrees); nothing changed."));
        break;
      case cl::kPowerOutOfWindow:
        setStatus(tr("The meter refused the constants (a power factor that does not follow from the voltage and "
                     "current factors); nothing changed."));
        break;
      default: setStatus(tr("The meter refused the constants; nothing changed.")); break;
    }
    enableButtons();
    return;
  }
  switch (was) {
    case Phase::Reading:
      if (pendingMeasure_) {
        pendingMeasure_ = false;
        startMeasuring(Phase::Before);
        return;
      }
      setStatus(tr("Enter the true load, apply it, and Measure."));
      break;
    case Phase::Writing:
      send(cl::kRead, nullptr, Phase::ReadingBack);
      setStatus(tr("Reading the record back…"));
      return;
    case Phase::ReadingBack:
      if (reply.source != cl::kRecord || !planned_ || !(reply.constants == *planned_)) {
        setStatus(tr("Read back, the meter does not use the constants written."));
        break;
      }
      planned_.reset();
      startMeasuring(Phase::After);
      return;
    case Phase::Resetting:
      setStatus(reply.source == cl::kBuiltIn ? tr("Calibration record erased: the meter uses its built-in constants.")
                                             : tr("The meter still uses a calibration record."));
      break;
    default:
      break;
  }
  enableButtons();
}
