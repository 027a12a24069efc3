// Meter > Calibrate… in acdesk's real window (offscreen) against acfront-sim on real ptys:
// the reference fields refuse what they cannot take beside the field, and the dialog works
// only from what the connected meter says now (connects, switches, a meter killed and
// started again, a meter that goes silent, Close, a reopen).
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>
#include <cmath>
#include <memory>

#include "calibrateDialog.h"
#include "result_frame.h"
#include "threadMcu.h"
#include "simMeter.h"
#include "window_session.h"

namespace cl = calibration_line;

namespace {

// Generous bounds of behaviour, not speed goals.
constexpr int kStepMs = 30000;

const QStringList kBoard = {"--v-gain-error", "2", "--i-gain-error", "-3", "--i-phase-error", "0.6"};

double errorIn(const QTableWidget* t, int row, int column) {
  QString text = t->item(row, column) ? t->item(row, column)->text() : QString();
  text.remove(QStringLiteral(" %"));
  bool ok = false;
  const double v = text.toDouble(&ok);
  return ok ? v : NAN;
}

// Clicks `button` of the next question box that comes up (within the step's bound).
void answerNextQuestion(QMessageBox::StandardButton button) {
  auto* timer = new QTimer;
  auto* deadline = new QElapsedTimer;
  deadline->start();
  QObject::connect(timer, &QTimer::timeout, [timer, deadline, button] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr && deadline->elapsed() < kStepMs) return;
    if (box != nullptr) box->button(button)->click();
    timer->deleteLater();
    delete deadline;
  });
  timer->start(20);
}

// Types `text` into a field as a user does: all selected, the keys, Tab out of it.
void type(QLineEdit* field, const QString& text) {
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, text);
  emit field->editingFinished();
}

}  // namespace

class CalibrateDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<Session> s;
  std::unique_ptr<SimMeter> m1, m2;

  bool startMeter(std::unique_ptr<SimMeter>& m, const QString& name, QStringList args) {
    m = std::make_unique<SimMeter>(s->runtime.path(), name);
    if (!m->start(args)) {
      qWarning("%s", qPrintable(m->error()));
      return false;
    }
    return true;
  }
  bool connectTo(const SimMeter& m) {
    if (!QTest::qWaitFor([&] { return s->ui->comboBox_McuPortSelection->findText(m.listed()) >= 0; }, kStepMs))
      return false;
    s->ui->comboBox_McuPortSelection->setCurrentText(m.listed());
    s->ui->pushButton_McuUartOpen->click();
    // "Simulated meter (m1)": the port is named m1.
    const QString name = m.listed().section(QLatin1Char('('), 1).chopped(1);
    const QString opened = QStringLiteral("Port ") + name + QStringLiteral(" open success!");
    if (QTest::qWaitFor([&] { return s->status() == opened; }, kStepMs)) return true;
    qWarning("status: %s", qPrintable(s->status()));
    return false;
  }
  CalibrateDialog* open() {
    s->window->findChild<QAction*>(QStringLiteral("action_Calibrate"))->trigger();
    return s->ui->calibrateDialog;
  }
  // Measure at the reference typed, and wait for the dialog to finish it.
  bool measureAt(CalibrateDialog* d, const char* volts, const char* amps, const char* degrees, int intervals) {
    d->volts->setText(QString::fromLatin1(volts));
    d->amps->setText(QString::fromLatin1(amps));
    d->degrees->setText(QString::fromLatin1(degrees));
    d->intervals->setText(QString::number(intervals));
    if (!d->measure->isEnabled()) return false;
    d->measure->click();
    return QTest::qWaitFor([&] { return d->phase() == CalibrateDialog::Phase::Idle && d->before().has_value(); },
                           kStepMs);
  }

 private slots:
  void init() { s = std::make_unique<Session>(); }
  void cleanup() {
    s.reset();
    m1.reset();
    m2.reset();
  }

  // 95 in "Current lags by" became 9.00 degrees, 1e9 became 19 A, 60 A was taken on an
  // 18.8 A full scale, 0 or -230 V went back to the old value, all without a word.
  void the_fields_refuse_what_they_cannot_take_beside_the_field() {
    QVERIFY(startMeter(m1, "m1", {"--fast"}));
    QVERIFY(connectTo(*m1));
    CalibrateDialog* d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    QVERIFY(d->measure->isEnabled());

    type(d->degrees, QStringLiteral("95"));
    QCOMPARE(d->degrees->text(), QStringLiteral("95"));
    QVERIFY2(d->degreesProblem->text().contains(QStringLiteral("-80 to 80")), qPrintable(d->degreesProblem->text()));
    QVERIFY(d->degreesProblem->isVisible());
    QVERIFY(!d->measure->isEnabled());
    type(d->degrees, QStringLiteral("0"));
    QCOMPARE(d->degreesProblem->text(), QString());

    type(d->amps, QStringLiteral("1e9"));
    QCOMPARE(d->amps->text(), QStringLiteral("1e9"));
    QVERIFY2(d->ampsProblem->text().contains(QStringLiteral("decimal number")), qPrintable(d->ampsProblem->text()));
    type(d->amps, QStringLiteral("60"));
    QCOMPARE(d->amps->text(), QStringLiteral("60"));
    QVERIFY2(d->ampsProblem->text().contains(QStringLiteral("at most 18.78")), qPrintable(d->ampsProblem->text()));
    QVERIFY(!d->measure->isEnabled());
    type(d->amps, QStringLiteral("0x10"));
    QVERIFY(d->ampsProblem->text().contains(QStringLiteral("decimal number")));
    type(d->amps, QStringLiteral("5"));
    QCOMPARE(d->ampsProblem->text(), QString());

    for (const QString& bad : {QStringLiteral("0"), QStringLiteral("-230")}) {
      type(d->volts, bad);
      QCOMPARE(d->volts->text(), bad);
      QCOMPARE(d->voltsProblem->text(), QStringLiteral("above 0 V"));
      QVERIFY(!d->measure->isEnabled());
    }
    type(d->volts, QStringLiteral("230"));
    QVERIFY(d->measure->isEnabled());

    for (const QString& bad : {QStringLiteral("0"), QStringLiteral("601"), QStringLiteral("2.5")}) {
      type(d->intervals, bad);
      QCOMPARE(d->intervals->text(), bad);
      QCOMPARE(d->intervalsProblem->text(), QStringLiteral("a whole number of intervals from 1 to 600"));
      QVERIFY(!d->measure->isEnabled());
    }
    type(d->intervals, QStringLiteral("10"));
    QVERIFY(d->measure->isEnabled());
    d->close();
  }

  // 5.75 A typed for a 5 A load was written; a lab asks first.
  void a_reference_far_from_what_the_meter_reads_is_asked_about() {
    QVERIFY(startMeter(m1, "m1", {"--fast", "--irms", "5"}));
    QVERIFY(connectTo(*m1));
    CalibrateDialog* d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    answerNextQuestion(QMessageBox::No);
    QVERIFY(measureAt(d, "230", "5.75", "0", 3));
    QVERIFY2(d->statusText().startsWith(QStringLiteral("Nothing to write: the meter reads a current of")),
             qPrintable(d->statusText()));
    QVERIFY(!d->planned());
    QVERIFY(!d->write->isEnabled());

    answerNextQuestion(QMessageBox::No);
    QVERIFY(measureAt(d, "230", "5", "9", 3));  // 9 degrees typed for a 0 degree load
    QVERIFY2(d->statusText().contains(QStringLiteral("degrees behind the voltage")), qPrintable(d->statusText()));
    QVERIFY(!d->planned());

    answerNextQuestion(QMessageBox::Yes);
    QVERIFY(measureAt(d, "230", "5.75", "0", 3));
    QVERIFY2(d->planned(), qPrintable(d->statusText()));
    QVERIFY(d->write->isEnabled());
    d->close();
  }

  // Opened while not connected it showed the last meter's constants, and after connecting to
  // another meter wrote a record built from them.
  void opened_while_not_connected_it_shows_nothing_and_reads_the_meter_connected_later() {
    const QString flash = s->work.path() + QStringLiteral("/m1.bin");
    QVERIFY(startMeter(m1, "m1", QStringList{"--fast", "--flash", flash} + kBoard));
    QVERIFY(startMeter(m2, "m2", {"--fast"}));
    QVERIFY(connectTo(*m1));
    CalibrateDialog* d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    QVERIFY(measureAt(d, "230", "5", "0", 3));
    QVERIFY(d->planned());
    d->write->click();
    QTRY_VERIFY_WITH_TIMEOUT(d->statusText().startsWith(QStringLiteral("Calibration record written and read back")),
                             kStepMs);
    d->close();
    s->ui->pushButton_McuUartClose->click();
    QTRY_VERIFY_WITH_TIMEOUT(!s->ui->thread_McuComToolHandle->linkStatus().connected, kStepMs);

    d = open();
    QVERIFY(!d->inUse().has_value());
    QCOMPARE(d->constants->text(), QStringLiteral("Constants in use: not read yet"));
    QVERIFY(!d->before().has_value() && !d->after().has_value());
    QCOMPARE(d->table->item(0, 2)->text(), QString());
    for (QWidget* w : std::initializer_list<QWidget*>{d->measure, d->write, d->reset, d->volts, d->amps, d->degrees})
      QVERIFY(!w->isEnabled());
    QVERIFY2(d->statusText().startsWith(QStringLiteral("Not connected")), qPrintable(d->statusText()));

    QVERIFY(connectTo(*m2));
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    QCOMPARE(d->inUse()->source, uint8_t{cl::kBuiltIn});  // m2's, not m1's record
    QVERIFY(d->measure->isEnabled());
    QVERIFY(!d->write->isEnabled());
    d->close();
  }

  // Switching meters with it open undid a calibration: the plan of one meter went to another.
  void switching_meters_drops_what_was_measured_on_the_first() {
    QVERIFY(startMeter(m1, "m1", QStringList{"--fast"} + kBoard));
    QVERIFY(startMeter(m2, "m2", {"--fast", "--flash", s->work.path() + QStringLiteral("/m2.bin")}));
    // The list is watched while no port is open: both meters in it first.
    QTRY_VERIFY_WITH_TIMEOUT(s->ui->comboBox_McuPortSelection->findText(m2->listed()) >= 0, kStepMs);
    QVERIFY(connectTo(*m1));
    CalibrateDialog* d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    QVERIFY(measureAt(d, "230", "5", "0", 3));
    QVERIFY(d->planned());
    QVERIFY(d->write->isEnabled());

    QVERIFY(connectTo(*m2));
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    QVERIFY(!d->planned());
    QVERIFY(!d->write->isEnabled());
    QVERIFY(!d->before().has_value());
    d->close();
  }

  // Measure at a meter that stops sending waited at 0 % for ever.
  void a_meter_that_goes_silent_stops_the_measurement_with_a_message() {
    QVERIFY(startMeter(m1, "m1", {}));  // real time: a frame a second
    QVERIFY(connectTo(*m1));
    CalibrateDialog* d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    d->intervals->setText(QStringLiteral("30"));
    d->measure->click();
    QTRY_VERIFY_WITH_TIMEOUT(d->progress->value() >= 1, kStepMs);
    m1->kill();
    QTRY_VERIFY_WITH_TIMEOUT(d->phase() == CalibrateDialog::Phase::Idle, CalibrateDialog::kFrameWaitMs + kStepMs);
    QVERIFY2(d->statusText().startsWith(QStringLiteral("No result frame from the meter for 8 s")),
             qPrintable(d->statusText()));
    QCOMPARE(d->progress->value(), 0);
    QVERIFY(!d->before().has_value());
    d->close();
  }

  // A meter killed during averaging and started again at another load gave an average of
  // 3 readings at 5 A and 7 at 4.5 A.
  void a_meter_started_again_at_another_load_starts_the_average_again() {
    QVERIFY(startMeter(m1, "m1", {"--irms", "5"}));
    QVERIFY(connectTo(*m1));
    CalibrateDialog* d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    d->amps->setText(QStringLiteral("4.75"));  // within 10 % of both loads: no question
    d->intervals->setText(QStringLiteral("4"));
    d->measure->click();
    QTRY_VERIFY_WITH_TIMEOUT(d->progress->value() >= 2, kStepMs);
    m1->kill();
    QVERIFY(startMeter(m1, "m1", {"--irms", "4.5"}));
    QTRY_VERIFY_WITH_TIMEOUT(d->phase() == CalibrateDialog::Phase::Idle, 2 * kStepMs);
    QVERIFY2(d->before().has_value(), qPrintable(d->statusText()));
    QCOMPARE(d->before()->intervals, 4);
    QVERIFY2(std::fabs(d->before()->i - 4.5) < 0.01, qPrintable(QString::number(d->before()->i)));
    d->close();
  }

  // A plan is for the constants it was worked out from: a meter that comes back on the same
  // line with others (restarted with another record) has it dropped before any Write.
  void a_meter_back_with_other_constants_drops_the_plan() {
    const QString recorded = s->work.path() + QStringLiteral("/recorded.bin");
    QVERIFY(startMeter(m2, "m2", QStringList{"--fast", "--flash", recorded} + kBoard));
    QVERIFY(connectTo(*m2));
    CalibrateDialog* d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    QVERIFY(measureAt(d, "230", "5", "0", 2));
    d->write->click();
    QTRY_VERIFY_WITH_TIMEOUT(d->statusText().startsWith(QStringLiteral("Calibration record written and read back")),
                             kStepMs);
    d->close();
    s->ui->pushButton_McuUartClose->click();
    QVERIFY(m2->terminate());

    const QString empty = s->work.path() + QStringLiteral("/m1.bin");
    QVERIFY(startMeter(m1, "m1", QStringList{"--fast", "--flash", empty} + kBoard));
    QVERIFY(connectTo(*m1));
    d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    QCOMPARE(d->inUse()->source, uint8_t{cl::kBuiltIn});
    QVERIFY(measureAt(d, "230", "5", "0", 2));
    QVERIFY(d->planned());
    m1->kill();
    QVERIFY(startMeter(m1, "m1", QStringList{"--fast", "--flash", recorded} + kBoard));
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value() && d->inUse()->source == cl::kRecord, kStepMs);
    QVERIFY(!d->planned());
    QVERIFY(!d->write->isEnabled());
    QVERIFY2(d->statusText().startsWith(QStringLiteral("The meter's constants are not those Measure worked from")),
             qPrintable(d->statusText()));
    d->close();
  }

  // A meter lost after Write left "averaging…" at 0 %.
  void a_meter_lost_after_the_write_leaves_nothing_waiting() {
    QVERIFY(startMeter(m1, "m1", QStringList{"--flash", s->work.path() + QStringLiteral("/m1.bin")} + kBoard));
    QVERIFY(connectTo(*m1));
    CalibrateDialog* d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    QVERIFY(measureAt(d, "230", "5", "0", 2));
    QVERIFY(d->planned());
    d->intervals->setText(QStringLiteral("30"));
    d->write->click();
    QTRY_VERIFY_WITH_TIMEOUT(d->phase() == CalibrateDialog::Phase::After, kStepMs);
    m1->kill();
    QTRY_VERIFY_WITH_TIMEOUT(d->phase() == CalibrateDialog::Phase::Idle, CalibrateDialog::kFrameWaitMs + kStepMs);
    QVERIFY2(d->statusText().contains(QStringLiteral("the errors after are not measured")),
             qPrintable(d->statusText()));
    QVERIFY(!d->statusText().contains(QStringLiteral("averaging")));
    d->close();
  }

  // Close did not cancel, and a later reopen showed another meter's figures.
  void close_stops_what_runs_and_a_reopen_shows_nothing_of_before() {
    QVERIFY(startMeter(m1, "m1", {}));
    QVERIFY(startMeter(m2, "m2", {"--fast", "--vrms", "220"}));
    QTRY_VERIFY_WITH_TIMEOUT(s->ui->comboBox_McuPortSelection->findText(m2->listed()) >= 0, kStepMs);
    QVERIFY(connectTo(*m1));
    CalibrateDialog* d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    d->intervals->setText(QStringLiteral("30"));
    d->measure->click();
    QTRY_VERIFY_WITH_TIMEOUT(d->phase() == CalibrateDialog::Phase::Before, kStepMs);
    d->close();
    QCOMPARE(d->phase(), CalibrateDialog::Phase::Idle);
    QCOMPARE(d->progress->value(), 0);

    QVERIFY(connectTo(*m2));
    d = open();
    QVERIFY(!d->before().has_value());
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    QCOMPARE(d->phase(), CalibrateDialog::Phase::Idle);
    QVERIFY(!d->before().has_value());
    QCOMPARE(d->table->item(0, 2)->text(), QString());
    d->close();
  }

  // The dialog averaged the window's readings, rounded to 3 decimals: I -0.085 % was left at
  // 0.5 A where accal's record gives 0.000 %.
  void the_frames_own_values_are_averaged() {
    const QString flash = s->work.path() + QStringLiteral("/m1.bin");
    QVERIFY(startMeter(m1, "m1", QStringList{"--fast", "--irms", "0.5", "--flash", flash} + kBoard));
    QVERIFY(connectTo(*m1));
    CalibrateDialog* d = open();
    QTRY_VERIFY_WITH_TIMEOUT(d->inUse().has_value(), kStepMs);
    QVERIFY(measureAt(d, "230", "0.5", "0", 5));
    QVERIFY2(d->planned(), qPrintable(d->statusText()));
    d->write->click();
    QTRY_VERIFY_WITH_TIMEOUT(d->statusText().startsWith(QStringLiteral("Calibration record written and read back")),
                             kStepMs);
    for (int row : {0, 1, 2, 4}) {
      const double e = errorIn(d->table, row, 5);
      QVERIFY2(std::fabs(e) <= 0.01, qPrintable(QStringLiteral("row %1: %2 %").arg(row).arg(e)));
    }
    // What the meter sends with the record, at full precision, as accal reads it.
    double sum[3] = {};
    int frames = 0;
    const auto c = QObject::connect(s->ui->thread_McuComToolHandle.get(), &Thread_McuComToolHandle::signalComFrame,
                                    [&](const QByteArray& f) {
                                      const auto* b = reinterpret_cast<const uint8_t*>(f.constData());
                                      sum[0] += result_frame::scaled(b, result_frame::kVrms);
                                      sum[1] += result_frame::scaled(b, result_frame::kIrms);
                                      sum[2] += result_frame::scaled(b, result_frame::kActivePower);
                                      ++frames;
                                    });
    QTRY_VERIFY_WITH_TIMEOUT(frames >= 5, kStepMs);
    QObject::disconnect(c);
    const double want[3] = {230.0, 0.5, -115.0};
    for (int k = 0; k < 3; ++k) {
      const double e = (sum[k] / frames - want[k]) / want[k] * 100.0;
      QVERIFY2(std::fabs(e) <= 0.01, qPrintable(QStringLiteral("V, I, P [%1]: %2 %").arg(k).arg(e)));
    }
    d->close();
  }
};

QTEST_MAIN(CalibrateDialogTest)
#include "test_calibrateDialog.moc"
