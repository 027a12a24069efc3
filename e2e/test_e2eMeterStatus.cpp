// Meter > About this meter… in acdesk's real window against acfront-sim on a real
// pseudo-terminal: the meter's status command answered and worded; the readings go on.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "deskSession.h"
#include "meterStatusDialog.h"
#include "simMeter.h"

namespace ms = meter_status;

namespace {
constexpr int kStepMs = 30000;  // a generous bound of behaviour, not a speed goal
}  // namespace

class MeterStatusTest : public QObject {
  Q_OBJECT

 private slots:
  void saysWhyTheMeterStartedAndWhatItLost() {
    DeskSession desk;
    SimMeter sim(desk.runtimeDir(), QStringLiteral("bench"));
    QVERIFY2(sim.start({"--fast"}), qPrintable(sim.error()));
    QVERIFY(desk.choose(sim.listed()));
    desk.clickConnect();
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount >= 1, kStepMs);

    QAction* action = desk.window->findChild<QAction*>(QStringLiteral("action_AboutMeter"));
    QVERIFY(action != nullptr);
    action->trigger();
    MeterStatusDialog* dialog = desk.ui->meterStatusDialog;
    QVERIFY(dialog != nullptr);
    QVERIFY(dialog->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(dialog->status().has_value(), kStepMs);
    QCOMPARE(dialog->status()->cause, uint8_t{ms::kPowerOn});
    QCOMPARE(dialog->status()->resets, uint16_t{0});
    QVERIFY2(dialog->report->text().startsWith(QStringLiteral("Last start: power-on, 0 reset(s) since power-on")),
             qPrintable(dialog->report->text()));
    QVERIFY2(dialog->report->text().contains(QStringLiteral("Last fault: none recorded")), qPrintable(dialog->report->text()));
    QVERIFY2(dialog->report->text().contains(QStringLiteral("Calibration writes: allowed")),
             qPrintable(dialog->report->text()));
    // The reply passed for no reading, and the readings go on.
    const uint64_t shown = desk.shownCount;
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount > shown, kStepMs);
    QVERIFY2(!desk.ui->statusLink->text().contains(QStringLiteral("rejected")), qPrintable(desk.ui->statusLink->text()));
    dialog->close();
  }

  void theWordingOfAFault() {
    ms::Status s;
    s.cause = ms::kFault;
    s.resets = 2;
    s.faultKind = ms::kHardFault;
    s.faultPc = 0x8A0;
    s.faultLr = 0xFFFFFFF9u;
    s.faultXpsr = 0x61000000u;
    s.changes = 1;
    s.losses[3] = 4;
    const QString text = MeterStatusDialog::describe(s);
    QVERIFY2(text.startsWith(QStringLiteral("Last start: fault, 2 reset(s) since power-on")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Last fault: HardFault at PC 0x000008a0 (LR 0xfffffff9, xPSR 0x61000000)")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Calibration writes: refused (jumper fitted)")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("4 serial overruns")), qPrintable(text));
  }
};

QTEST_MAIN(MeterStatusTest)
#include "test_e2eMeterStatus.moc"
