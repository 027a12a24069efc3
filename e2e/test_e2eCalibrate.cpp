// Meter > Calibrate… in acdesk's real window against acfront-sim with tolerances on a real
// pseudo-terminal: constants read, the readings averaged at the reference, the record
// written and read back, the errors after, and the reset to the factory constants.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>
#include <cmath>

#include "calibrateDialog.h"
#include "deskSession.h"
#include "simMeter.h"

namespace cl = calibration_line;

namespace {

// Generous bounds of behaviour, not speed goals.
constexpr int kStepMs = 30000;

// The error column of the "after" side for a row, per cent.
double afterError(const QTableWidget* t, int row) {
  QString text = t->item(row, 5) ? t->item(row, 5)->text() : QString();
  text.remove(QStringLiteral(" %"));
  bool ok = false;
  const double v = text.toDouble(&ok);
  return ok ? v : NAN;
}

}  // namespace

class CalibrateTest : public QObject {
  Q_OBJECT

 private slots:
  void calibrates_the_connected_meter_and_resets_it() {
    DeskSession desk;
    SimMeter sim(desk.runtimeDir(), QStringLiteral("bench"));
    const QString sector = desk.workDir() + QStringLiteral("/sector.bin");
    QVERIFY2(sim.start({"--fast", "--flash", sector, "--v-gain-error", "2", "--i-gain-error", "-3", "--i-phase-error",
                        "0.6"}),
             qPrintable(sim.error()));
    QVERIFY(desk.choose(sim.listed()));
    desk.clickConnect();
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount >= 1, kStepMs);

    QAction* action = desk.window->findChild<QAction*>(QStringLiteral("action_Calibrate"));
    QVERIFY(action != nullptr);
    action->trigger();
    CalibrateDialog* dialog = desk.ui->calibrateDialog;
    QVERIFY(dialog != nullptr);
    QVERIFY(dialog->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(dialog->inUse().has_value(), kStepMs);
    QCOMPARE(dialog->inUse()->source, uint8_t{cl::kBuiltIn});

    dialog->volts->setText(QStringLiteral("230"));
    dialog->amps->setText(QStringLiteral("5"));
    dialog->degrees->setText(QStringLiteral("0"));
    dialog->intervals->setText(QStringLiteral("5"));
    QVERIFY(!dialog->write->isEnabled());  // nothing worked out yet
    dialog->measure->click();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->write->isEnabled(), kStepMs);
    dialog->write->click();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->statusText().startsWith(QStringLiteral("Calibration record written and read back")),
                             kStepMs);
    QCOMPARE(dialog->inUse()->source, uint8_t{cl::kRecord});
    QCOMPARE(dialog->inUse()->counter, 1u);
    // V, I, P and S at the reference after the write (Q at power factor 1 has no relative error).
    for (int row : {0, 1, 2, 4}) {
      const double e = afterError(dialog->table, row);
      QVERIFY2(std::fabs(e) <= 0.05, qPrintable(QStringLiteral("row %1: %2 %").arg(row).arg(e)));
    }
    // The window went on showing readings, calibrated now: the replies passed for none.
    const uint64_t shown = desk.shownCount;
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount > shown, kStepMs);
    QVERIFY2(std::fabs(desk.shownNow().values[0] - 230.0) <= 0.05, qPrintable(QString::number(desk.shownNow().values[0])));
    QVERIFY2(!desk.ui->statusLink->text().contains(QStringLiteral("rejected")), qPrintable(desk.ui->statusLink->text()));

    // Reset to factory, confirmed in its question.
    QTimer::singleShot(200, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) box->button(QMessageBox::Yes)->click();
    });
    dialog->reset->click();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->statusText().startsWith(QStringLiteral("Calibration record erased")), kStepMs);
    QCOMPARE(dialog->inUse()->source, uint8_t{cl::kBuiltIn});
    dialog->close();
    QVERIFY(desk.close());
  }
};

QTEST_MAIN(CalibrateTest)
#include "test_e2eCalibrate.moc"
