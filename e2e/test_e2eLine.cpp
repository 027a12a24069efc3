// The line between the simulated meter and acdesk coming and going: a reconnect while the
// meter goes on sending, and the meter process killed and started again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QtTest>
#include <vector>

#include "deskSession.h"
#include "simMeter.h"

namespace {

const QStringList kLoad = {"--vrms", "230", "--irms", "5", "--phase", "25.842"};
// Bounds of behaviour with a generous margin, not speed goals: an interval is 1 s.
constexpr int kTwoIntervalsMs = 2000 + 2000;
constexpr int kOneIntervalMs = 1000 + 1500;

// Waits until the worker has made `count` more attempts to reopen its lost port (one a
// second), and the window has taken what the worker said meanwhile.
bool reopenAttempts(DeskSession& desk, uint64_t count) {
  const auto attempts = [&] { return desk.ui->thread_McuComToolHandle->linkStatus().reopenAttempts; };
  const uint64_t from = attempts();
  const bool made = QTest::qWaitFor([&] { return attempts() >= from + count; }, 30000);
  QCoreApplication::processEvents();
  return made;
}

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
    QTRY_COMPARE(desk.status(), QStringLiteral("Connection terminated!"));  // nothing logged, no file
    const uint64_t last = desk.lastCounter;
    const uint64_t count = desk.shownCount;
    // Part of the scenario: the meter sends on into a line that nobody reads. Its frames are
    // lost unseen there (no event to wait on), and that none is shown is an absence: a span of
    // time, about two of the meter's intervals, is what this step is.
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
    QVERIFY(reopenAttempts(desk, 2));
    QCOMPARE(desk.status(), QStringLiteral("Can't receive data from MSP!"));

    const uint64_t count = desk.shownCount;
    sim = std::make_unique<SimMeter>(desk.runtimeDir(), QStringLiteral("bench"));
    QVERIFY2(sim->start(kLoad), qPrintable(sim->error()));
    QVERIFY(desk.choose(sim->listed()));
    desk.clickConnect();
    // A new simulator's first frame, as at the start of the first test: the start-up of a
    // process on a busy machine comes on top of the interval.
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount > count, 2 * kTwoIntervalsMs);
    QCOMPARE(desk.status(), QStringLiteral("Port bench open success!"));
    QVERIFY(desk.countersInStep);

    desk.clickDisconnect();
    QTRY_COMPARE(desk.status(), QStringLiteral("Connection terminated!"));  // nothing logged, no file
    QVERIFY(desk.close());
    QVERIFY(sim->terminate());
  }

  // The kernel gives a dead meter's pty number to the next pty opened anywhere; the worker
  // retrying the lost port must not open that one through the link left behind.
  void a_dead_meters_link_leads_nowhere() {
    DeskSession desk;
    SimMeter sim(desk.runtimeDir(), QStringLiteral("bench"));
    QVERIFY2(sim.start(kLoad), qPrintable(sim.error()));
    QVERIFY(desk.choose(sim.listed()));
    desk.clickConnect();
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount >= 1, kTwoIntervalsMs);
    const QString deadDevice = QFileInfo(sim.link()).symLinkTarget();
    sim.kill();
    QTRY_COMPARE(desk.status(), QStringLiteral("Can't receive data from MSP!"));

    // Another program's ptys, until one has the dead meter's number (the lowest free one).
    std::vector<int> others;
    int taker = -1;
    for (int k = 0; k < 16 && taker < 0; ++k) {
      const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
      QVERIFY(fd >= 0 && grantpt(fd) == 0 && unlockpt(fd) == 0);
      others.push_back(fd);
      if (QString::fromLocal8Bit(ptsname(fd)) == deadDevice) taker = fd;
    }
    const auto closeOthers = qScopeGuard([&] {
      for (int fd : others) close(fd);
    });
    if (taker < 0) QSKIP("the dead meter's pty number went to another program");
    QVERIFY(QFileInfo(sim.link()).exists());  // the link leads to a device again

    // Part of the scenario: two of the worker's reopen attempts, a second apart.
    QVERIFY(reopenAttempts(desk, 2));
    char byte = 0;
    QCOMPARE(read(taker, &byte, 1), ssize_t{-1});  // nothing was written to it
    QCOMPARE(desk.status(), QStringLiteral("Can't receive data from MSP!"));

    desk.clickDisconnect();
    QTRY_COMPARE(desk.ui->comboBox_McuPortSelection->findText(sim.listed()), -1);
    QVERIFY(desk.close());
  }
};

QTEST_MAIN(LineTest)
#include "test_e2eLine.moc"
