#include "calibrateDialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cmath>

#include "frameCheck.h"
#include "result_frame.h"
#include "threadMcu.h"

namespace cl = calibration_line;
namespace cc = calibrate_checks;

namespace {

// Starts again of one average because the load moved, before the measurement gives up.
constexpr int kMaxRestarts = 3;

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

QLineEdit* field(QWidget* parent, const char* name, const char* value) {
  auto* e = new QLineEdit(QString::fromLatin1(value), parent);
  e->setObjectName(QString::fromLatin1(name));
  return e;
}

QLabel* problemLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setStyleSheet(QStringLiteral("color: #c0392b"));
  return l;
}

QString number(double v, int decimals) { return QString::number(v, 'f', decimals); }

std::string text(const QLineEdit* e) { return e->text().toStdString(); }

// The values of a frame at full precision, as the meter computed them.
calibration::Averages valuesOf(const QByteArray& bytes) {
  namespace rf = result_frame;
  const auto* f = reinterpret_cast<const uint8_t*>(bytes.constData());
  return {rf::scaled(f, rf::kVrms),          rf::scaled(f, rf::kIrms),          rf::scaled(f, rf::kActivePower),
          rf::scaled(f, rf::kReactivePower), rf::scaled(f, rf::kApparentPower), 1};
}

}  // namespace

CalibrateDialog::CalibrateDialog(Thread_McuComToolHandle* worker, QWidget* parent)
    : QDialog(parent), worker_(worker) {
  setObjectName(QStringLiteral("calibrateDialog"));
  setWindowTitle(tr("Calibrate the meter"));

  volts = field(this, "volts", "230");
  amps = field(this, "amps", "5");
  degrees = field(this, "degrees", "0");
  voltsProblem = problemLabel(this, "voltsProblem");
  ampsProblem = problemLabel(this, "ampsProblem");
  degreesProblem = problemLabel(this, "degreesProblem");
  intervals = new QSpinBox(this);
  intervals->setObjectName(QStringLiteral("intervals"));
  intervals->setRange(1, 600);
  intervals->setValue(10);
  auto* form = new QFormLayout;
  auto besideIt = [this](QLineEdit* e, const char* unit, QLabel* problem) {
    auto* row = new QHBoxLayout;
    e->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000.00000")) + 16);
    row->addWidget(e);
    row->addWidget(new QLabel(QString::fromUtf8(unit), this));
    row->addWidget(problem, 1);
    return row;
  };
  form->addRow(tr("Reference voltage"), besideIt(volts, "V", voltsProblem));
  form->addRow(tr("Reference current"), besideIt(amps, "A", ampsProblem));
  form->addRow(tr("Current lags by"), besideIt(degrees, "°", degreesProblem));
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
  resize(680, sizeHint().height());

  for (QLineEdit* e : {volts, amps, degrees}) connect(e, &QLineEdit::textChanged, this, &CalibrateDialog::checkFields);
  connect(measure, &QPushButton::clicked, this, [this] {
    checkFields();
    if (!fieldsOk_) return;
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
    // The constants come first: the new ones are worked out from them.
    readThen(Then::Measure);
  });
  connect(write, &QPushButton::clicked, this, &CalibrateDialog::writeRecord);
  connect(reset, &QPushButton::clicked, this, &CalibrateDialog::resetRecord);
  connect(closeButton, &QPushButton::clicked, this, &QDialog::close);
  connect(worker_, &Thread_McuComToolHandle::signalComFrame, this, &CalibrateDialog::addFrame, Qt::QueuedConnection);
  connect(worker_, &Thread_McuComToolHandle::signalCalibrationReply, this, &CalibrateDialog::takeReply,
          Qt::QueuedConnection);
  connect(worker_, &Thread_McuComToolHandle::signalComOpened, this, [this] { connectionChanged(true); },
          Qt::QueuedConnection);
  connect(worker_, &Thread_McuComToolHandle::signalComClosed, this, [this] { connectionChanged(false); },
          Qt::QueuedConnection);
  connect(worker_, &Thread_McuComToolHandle::signalComReopened, this, &CalibrateDialog::lineReopened,
          Qt::QueuedConnection);
  replyTimer_.setSingleShot(true);
  connect(&replyTimer_, &QTimer::timeout, this, [this] {
    const Phase was = phase_;
    phase_ = Phase::Idle;
    if (was == Phase::Writing || was == Phase::ReadingBack) {
      // Whether the meter took the record is not known: nothing shown may be taken for it.
      inUse_.reset();
      planned_.reset();
      showConstants();
      setStatus(tr("The meter did not answer after the write: whether it took the record is not known. Measure "
                   "again once it is back (it reads the constants first)."));
    } else {
      setStatus(tr("The meter did not answer: is it connected, with a firmware that knows the calibration commands?"));
    }
    enableButtons();
  });
  frameTimer_.setSingleShot(true);
  connect(&frameTimer_, &QTimer::timeout, this, [this] {
    const int seconds = kFrameWaitMs / 1000;
    if (phase_ == Phase::After)
      stopMeasuring(tr("The record was written and read back (counter %1), but no result frame came for %2 s: the "
                       "errors after are not measured. Measure again to see them.")
                        .arg(inUse_ ? inUse_->counter : 0)
                        .arg(seconds));
    else
      stopMeasuring(tr("No result frame from the meter for %1 s: the measurement is stopped. Is the meter connected "
                       "and sending?")
                        .arg(seconds));
  });
  connected_ = worker_->linkStatus().connected;
  showConstants();
  showErrors();
  checkFields();
}

// ---- The connection ------------------------------------------------------------------------

void CalibrateDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Nothing from an earlier opening is shown again: the meter may be another one by now.
  cancel();
  forget();
  connected_ = worker_->linkStatus().connected;
  if (connected_)
    readConstants();
  else
    setStatus(tr("Not connected: connect to the meter first."));
  enableButtons();
}

void CalibrateDialog::hideEvent(QHideEvent* event) {
  cancel();  // Close stops what runs; a reply that comes later is passed over
  QDialog::hideEvent(event);
}

void CalibrateDialog::connectionChanged(bool on) {
  ++connection_;
  const bool wasBusy = phase_ != Phase::Idle;
  cancel();
  forget();
  connected_ = on;
  if (!on) {
    setStatus(wasBusy ? tr("The connection ended: what ran is stopped. Connect to the meter again.")
                      : tr("Not connected: connect to the meter first."));
  } else if (isVisible()) {
    readConstants();
  }
  enableButtons();
}

void CalibrateDialog::lineReopened() {
  ++connection_;
  if (!isVisible()) return;
  if (phase_ == Phase::Before || phase_ == Phase::After) {
    // Frames from before the drop and after it are never averaged together, and the meter
    // that came back must still have the constants the measurement ran with.
    frameTimer_.stop();
    resume_ = phase_;
    readThen(Then::Resume);
  } else if (phase_ == Phase::Idle) {
    readThen(Then::Show);
  }
  // A command in flight: its reply may be lost with the line, and its timer says so.
}

void CalibrateDialog::forget() {
  inUse_.reset();
  basis_.reset();
  planned_.reset();
  before_.reset();
  after_.reset();
  measuredAt_.reset();
  showConstants();
  showErrors();
  checkFields();
}

void CalibrateDialog::cancel() {
  replyTimer_.stop();
  frameTimer_.stop();
  phase_ = Phase::Idle;
  then_ = Then::Show;
  average_.clear();
  progress->setValue(0);
}

// ---- The fields ----------------------------------------------------------------------------

calibration::Reference CalibrateDialog::reference() const {
  return {cc::parseDecimal(text(volts)).value_or(0), cc::parseDecimal(text(amps)).value_or(0),
          cc::parseDecimal(text(degrees)).value_or(0)};
}

void CalibrateDialog::checkFields() {
  calibration::Constants c;
  if (inUse_) {
    c = inUse_->constants;
  } else {
    // Until the meter has said which it uses, the built-in full scale.
    const FrameCalibration builtIn = FrameCalibration::builtIn();
    c.voltageSF = builtIn.voltageSF;
    c.currentSF = builtIn.currentSF;
  }
  const cc::FullScale fs = cc::fullScale(c);
  const std::string problems[] = {cc::voltsProblem(text(volts), fs), cc::ampsProblem(text(amps), fs),
                                  cc::degreesProblem(text(degrees))};
  QLabel* labels[] = {voltsProblem, ampsProblem, degreesProblem};
  fieldsOk_ = true;
  for (int k = 0; k < 3; ++k) {
    labels[k]->setText(QString::fromStdString(problems[k]));
    if (!problems[k].empty()) fieldsOk_ = false;
  }
  enableButtons();
}

void CalibrateDialog::enableButtons() {
  const bool idle = phase_ == Phase::Idle && connected_;
  measure->setEnabled(idle && fieldsOk_);
  write->setEnabled(idle && planned_.has_value());
  reset->setEnabled(idle);
  volts->setEnabled(idle);
  amps->setEnabled(idle);
  degrees->setEnabled(idle);
  intervals->setEnabled(idle);
}

QString CalibrateDialog::statusText() const { return status->text(); }

void CalibrateDialog::setStatus(const QString& text) { status->setText(text); }

// ---- Commands ------------------------------------------------------------------------------

void CalibrateDialog::send(cl::Opcode op, const calibration::Constants* c, Phase phase) {
  if (!connected_ || !worker_->linkStatus().connected) {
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

void CalibrateDialog::readConstants() { readThen(Then::Show); }

void CalibrateDialog::readThen(Then then) {
  then_ = then;
  send(cl::kRead, nullptr, Phase::Reading);
}

void CalibrateDialog::afterRead(const calibration::Reply& reply) {
  const bool sameBasis = basis_ && reply.constants == *basis_;
  switch (then_) {
    case Then::Show:
      if (planned_ && !sameBasis) {
        planned_.reset();
        setStatus(tr("The meter's constants are not those Measure worked from any more: Measure again."));
      } else if (!planned_) {
        setStatus(tr("Enter the true load, apply it, and Measure."));
      }
      break;
    case Then::Measure:
      basis_ = reply.constants;
      startMeasuring(Phase::Before);
      return;
    case Then::Write:
      if (!planned_ || !sameBasis) {
        planned_.reset();
        setStatus(tr("Nothing written: the meter's constants are not those Measure worked from (another meter, or "
                     "its record changed). Measure again."));
        break;
      }
      send(cl::kWrite, &*planned_, Phase::Writing);
      setStatus(tr("Writing the calibration record…"));
      return;
    case Then::Resume:
      if (!sameBasis) {
        planned_.reset();
        stopMeasuring(tr("The line came back with a meter on other constants than the measurement ran with: the "
                         "measurement is stopped. Measure again."));
        return;
      }
      startMeasuring(resume_);
      setStatus(tr("The line came back: averaging again from the start…"));
      return;
  }
  enableButtons();
}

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

// ---- Measuring -----------------------------------------------------------------------------

void CalibrateDialog::startMeasuring(Phase phase) {
  phase_ = phase;
  passOver_ = true;
  restarts_ = 0;
  average_.clear();
  progress->setRange(0, intervals->value());
  progress->setValue(0);
  setStatus(phase == Phase::Before ? tr("Averaging the readings at the reference…")
                                   : tr("Written and read back; averaging the readings with the new constants…"));
  frameTimer_.start(kFrameWaitMs);
  enableButtons();
}

void CalibrateDialog::addFrame(const QByteArray& bytes) {
  if (phase_ != Phase::Before && phase_ != Phase::After) return;
  if (bytes.size() != static_cast<int>(result_frame::kSize)) return;
  frameTimer_.start(kFrameWaitMs);
  if (passOver_) {
    passOver_ = false;  // may hold an interval from before the load was set
    return;
  }
  if (average_.add(valuesOf(bytes)) == cc::SteadyAverage::Took::Restarted) {
    progress->setValue(0);
    const QString moved = QStringLiteral("%1 %2 %").arg(QString::fromStdString(average_.changed()))
                              .arg(average_.changedPct(), 0, 'f', 3);
    if (++restarts_ > kMaxRestarts) {
      stopMeasuring(tr("The load does not hold steady (%1 against the frames before): the measurement is stopped. "
                       "Measure again once it does.")
                        .arg(moved));
      return;
    }
    setStatus(tr("The load changed (%1 against the frames before): averaging again from the start…").arg(moved));
    return;
  }
  progress->setValue(average_.count());
  if (average_.count() >= intervals->value()) finishMeasuring();
}

void CalibrateDialog::stopMeasuring(const QString& why) {
  frameTimer_.stop();
  phase_ = Phase::Idle;
  average_.clear();
  progress->setValue(0);
  setStatus(why);
  enableButtons();
}

void CalibrateDialog::finishMeasuring() {
  frameTimer_.stop();
  const calibration::Averages a = average_.mean();
  average_.clear();
  const Phase was = phase_;
  phase_ = Phase::Idle;
  if (was == Phase::After) {
    after_ = a;
    showErrors();
    QString text = tr("Calibration record written and read back (counter %1).").arg(inUse_ ? inUse_->counter : 0);
    const std::string worse = before_ ? cc::worseAfter(*measuredAt_, *before_, a) : std::string();
    if (!worse.empty()) text += tr(" Worse after than before: %1.").arg(QString::fromStdString(worse));
    setStatus(text);
    enableButtons();
    return;
  }
  before_ = a;
  showErrors();
  const std::string large = cc::largeCorrection(*measuredAt_, a);
  if (!large.empty()) {
    enableButtons();
    const uint64_t at = connection_;
    const auto answer = QMessageBox::question(
        this, tr("A large correction"),
        tr("%1.\n\nA reference this far from what the meter reads is more often a typing error or another load than "
           "a calibration. Use it anyway?")
            .arg(QString::fromStdString(large)),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // The question waited: the line, the dialog or the meter may have changed meanwhile.
    if (connection_ != at || !isVisible() || phase_ != Phase::Idle || !before_ || !basis_) return;
    if (answer != QMessageBox::Yes) {
      setStatus(tr("Nothing to write: %1. Check the reference and the load, and Measure again.")
                    .arg(QString::fromStdString(large)));
      enableButtons();
      return;
    }
  }
  std::string why;
  planned_ = calibration::plan(*measuredAt_, a, *basis_, why);
  if (planned_) {
    const std::string worse = cc::worseAfter(*measuredAt_, a, cc::predicted(a, *basis_, *planned_));
    if (!worse.empty()) {
      planned_.reset();
      why = "the new constants would leave an error larger than before (" + worse + ")";
    }
  }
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

// ---- Writing and resetting -------------------------------------------------------------------

void CalibrateDialog::writeRecord() {
  if (!planned_) return;
  // The constants again first: the record is worked out from those Measure ran with.
  readThen(Then::Write);
  setStatus(tr("Reading the constants in use before the write…"));
}

void CalibrateDialog::resetRecord() {
  const uint64_t at = connection_;
  const auto answer = QMessageBox::question(
      this, tr("Reset to factory"),
      tr("Erase the meter's calibration record? It then uses its built-in constants."));
  if (answer != QMessageBox::Yes || connection_ != at || !connected_ || phase_ != Phase::Idle) return;
  before_.reset();
  after_.reset();
  planned_.reset();
  basis_.reset();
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
  checkFields();  // the full scale comes from these constants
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
      afterRead(reply);
      return;
    case Phase::Writing:
      send(cl::kRead, nullptr, Phase::ReadingBack);
      setStatus(tr("Reading the record back…"));
      return;
    case Phase::ReadingBack:
      if (reply.source != cl::kRecord || !planned_ || !(reply.constants == *planned_)) {
        setStatus(tr("Read back, the meter does not use the constants written."));
        break;
      }
      // The errors after are measured with the constants written.
      basis_ = *planned_;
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
