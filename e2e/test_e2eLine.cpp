// The line between the simulated meter and acdesk coming and going: a reconnect while the
// meter goes on sending, and the meter process killed and started again.
#include <QtTest>

#include "deskSession.h"
#include "simMeter.h"

namespace {

const QStringList kLoad = {"--vrms", "230", "--irms", "5", "--phase", "25.842"};
// Bounds of behaviour with a generous margin, not speed goals: an interval is 1 s.
constexpr int kTwoIntervalsMs = 2000 + 2000;
constexpr int kOneIntervalMs = 1000 + 1500;

}  // namespace

class LineTest : public QObject {
  Q_OBJECT

 private slots:
  void reconnect_goes_on_counting_and_realigns() {
    DeskSession desk;
    SimMeter sim(desk.runtimeDir(), QStringLiteral("bench"));
    QVERIFY2(sim.start(kLoad), qPrintable(sim.error()));
    QVERIFY(desk.choose(sim.listed()));
    desk.clickConnect();
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount >= 2, 2 * kTwoIntervalsMs);

    desk.clickDisconnect();
    QTRY_COMPARE(desk.status(), QStringLiteral("Connection terminated and data saved!"));
    const uint64_t last = desk.lastCounter;
    const uint64_t count = desk.shownCount;
    // Part of the scenario: the meter sends on into a line that nobody reads.
    QTest::qWait(2500);
    QCOMPARE(desk.shownCount, count);

    desk.clickConnect();
    QTRY_COMPARE(desk.status(), QStringLiteral("Port bench open success!"));
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount > count, kOneIntervalMs);
    QCOMPARE(desk.shown[count].counter, last + 1);
    QVERIFY(desk.countersInStep);
    QVERIFY(desk.shown[count].values[0] > 200.0);

    QVERIFY(desk.close());
    QVERIFY(sim.terminate());
  }

  void a_killed_meter_is_reported_and_a_new_one_read() {
    DeskSession desk;
    auto sim = std::make_unique<SimMeter>(desk.runtimeDir(), QStringLiteral("bench"));
    QVERIFY2(sim->start(kLoad), qPrintable(sim->error()));
    QVERIFY(desk.choose(sim->listed()));
    desk.clickConnect();
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount >= 1, kTwoIntervalsMs);

    sim->kill();
    QTRY_COMPARE(desk.status(), QStringLiteral("Can't receive data from MSP!"));
    // The window still answers, and the worker retries without repeating the text.
    QVERIFY(desk.window->isVisible());
    QTest::qWait(1500);
    QCOMPARE(desk.status(), QStringLiteral("Can't receive data from MSP!"));

    const uint64_t count = desk.shownCount;
    sim = std::make_unique<SimMeter>(desk.runtimeDir(), QStringLiteral("bench"));
    QVERIFY2(sim->start(kLoad), qPrintable(sim->error()));
    QVERIFY(desk.choose(sim->listed()));
    desk.clickConnect();
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount > count, kTwoIntervalsMs);
    QCOMPARE(desk.status(), QStringLiteral("Port bench open success!"));
    QVERIFY(desk.countersInStep);

    desk.clickDisconnect();
    QTRY_COMPARE(desk.status(), QStringLiteral("Connection terminated and data saved!"));
    QVERIFY(desk.close());
    QVERIFY(sim->terminate());
  }
};

QTEST_MAIN(LineTest)
#include "test_e2eLine.moc"
