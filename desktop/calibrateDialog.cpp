#include "calibrateDialog.h"

#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>

#include "result_frame.h"
#include "threadMcu.h"

namespace cl = calibration_line;
namespace cc = calibrate_checks;

namespace {

// Starts again of one average because the load moved, before the measurement gives up.
constexpr int kMaxRestarts = 3;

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
  buildForm();

  for (QLineEdit* e : {volts, amps, degrees, intervals})
    connect(e, &QLineEdit::textChanged, this, &CalibrateDialog::checkFields);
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
  if (event->spontaneous()) return;  // the window system's (a minimized window restored): no new opening
  // Nothing from an earlier opening is shown again: the meter may be another one by now.
  interrupted_ = false;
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
  // Close stops what runs, and a reply that comes later is passed over; a window minimized
  // (the window system's hide) stops nothing.
  if (!event->spontaneous()) cancel();
  QDialog::hideEvent(event);
}

void CalibrateDialog::connectionChanged(bool on) {
  ++connection_;
  const bool wasBusy = phase_ != Phase::Idle;
  if (wasBusy) interrupted_ = true;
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
        setStatus(interrupted_ ? tr("The connection changed while the dialog worked: what ran is dropped. Enter the "
                                    "true load, apply it, and Measure.")
                               : tr("Enter the true load, apply it, and Measure."));
      }
      interrupted_ = false;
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

// ---- Measuring -----------------------------------------------------------------------------

void CalibrateDialog::startMeasuring(Phase phase) {
  phase_ = phase;
  passOver_ = true;
  restarts_ = 0;
  average_.clear();
  progress->setRange(0, intervalsWanted());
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
  if (average_.count() >= intervalsWanted()) finishMeasuring();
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
    setStatus(tr("The reference is far from what the meter reads: see the question."));
    enableButtons();
    const uint64_t at = connection_;
    QString question = QString::fromStdString(large);
    question[0] = question[0].toUpper();
    const auto answer = QMessageBox::question(
        this, tr("A large correction"),
        tr("%1.\n\nA reference this far from what the meter reads is more often a typing error or another load than "
           "a calibration. Use it anyway?")
            .arg(question),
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
