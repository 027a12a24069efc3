// The simulated meter on a real pseudo-terminal, read by acdesk's window: listing, start
// byte, the first reading, its values against the simulated load, and logged rows.
#include <QDateTime>
#include <QtTest>
#include <cmath>

#include "deskSession.h"
#include "simMeter.h"
#include "workbookRows.h"

namespace {

// 230 V, 5 A, 50 Hz, the current lagging by acos(0.9) = 25.842 degrees.
const QStringList kLoad = {"--vrms", "230", "--irms", "5", "--freq", "50", "--phase", "25.842"};
constexpr double kActive = 1035.0;    // W: 230 * 5 * 0.9
constexpr double kReactive = 501.28;  // var: 230 * 5 * sin(acos(0.9))

// Generous bounds of behaviour (about two intervals of 1 s), not speed goals.
constexpr int kFirstReadingMs = 2000 + 2000;

bool within(double value, double expected, double relative) {
  return std::fabs(value - expected) <= std::fabs(expected) * relative;
}

}  // namespace

class ReadingTest : public QObject {
  Q_OBJECT

 private slots:
  void listed_started_and_shown_as_the_load() {
    DeskSession desk;
    const QString txLog = desk.workDir() + QStringLiteral("/sent.bin");
    SimMeter sim(desk.runtimeDir(), QStringLiteral("bench"));
    QVERIFY2(sim.start(kLoad + QStringList{"--tx-log", txLog}), qPrintable(sim.error()));

    QVERIFY(desk.choose(sim.listed()));
    // The meter runs a whole interval before Connect and stays silent until the start byte.
    // A silence is what is looked for, so a span of time, just over one interval, is the step.
    QTest::qWait(1200);
    QCOMPARE(QFileInfo(txLog).size(), 0);
    desk.clickConnect();
    QTRY_COMPARE(desk.status(), QStringLiteral("Port bench open success!"));
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount >= 1, kFirstReadingMs);
    QVERIFY(QFileInfo(txLog).size() > 0);

    const Shown s = desk.shown.front();
    QCOMPARE(s.counter, uint64_t{1});
    const auto& v = s.values;
    qInfo("first reading: %.3f V, %.3f A, %.3f Hz, %.2f W, %.3f var, %.3f VA, PF %.3f", v[0], v[1], v[2], v[3], v[4],
          v[5], v[6]);
    QVERIFY2(within(v[0], 230.0, 0.001), qPrintable(QString::number(v[0])));
    QVERIFY2(within(v[1], 5.0, 0.001), qPrintable(QString::number(v[1])));
    QVERIFY2(std::fabs(v[2] - 50.0) <= 0.01, qPrintable(QString::number(v[2])));
    QVERIFY2(within(std::fabs(v[3]), kActive, 0.003), qPrintable(QString::number(v[3])));
    QVERIFY2(within(std::fabs(v[4]), kReactive, 0.005), qPrintable(QString::number(v[4])));
    QVERIFY2(std::fabs(v[6] - 0.9) <= 0.002, qPrintable(QString::number(v[6])));
    QVERIFY(v[5] > 0.0);

    // Logging is ticked just after a reading, so the next three are the logged ones
    // (readings come a second apart), and Disconnect follows the third at once.
    const uint64_t before = desk.shownCount;
    const QDateTime loggingFrom = QDateTime::currentDateTime().addSecs(-1);
    desk.clickLogging();
    QTRY_VERIFY_WITH_TIMEOUT(desk.shownCount >= before + 3, 3 * 2000);
    desk.clickDisconnect();
    QTRY_COMPARE(desk.status(), QStringLiteral("Connection terminated and data saved!"));
    QVERIFY(desk.counterText().isEmpty());
    QTRY_COMPARE(desk.workbooks().size(), 1);

    std::vector<Values> logged;
    for (std::size_t i = before; i < before + 3; ++i) logged.push_back(desk.shown[i].values);
    const WorkbookRows book = readWorkbook(desk.workDir() + QLatin1Char('/') + desk.workbooks().front());
    QVERIFY2(book.ok, qPrintable(book.error));
    QCOMPARE(book.header, (QStringList{"Vrms(V)", "Irms(A)", "freq(Hz)", "Pactive(W)", "Preactive(var)",
                                       "Papparent(VA)", "Pfactor(C)", "Time"}));
    QCOMPARE(rowsMismatch(book.rows, logged), QString());
    // Column H: the local time each reading came, in order, while logging was on.
    const QDateTime loggingTo = QDateTime::currentDateTime().addSecs(1);
    QDateTime previous = loggingFrom;
    for (const QString& t : book.times) {
      const QDateTime at = QDateTime::fromString(t, QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
      QVERIFY2(at.isValid() && at >= previous && at <= loggingTo, qPrintable(t));
      previous = at;
    }
    QVERIFY(desk.close());
    QVERIFY(sim.terminate());
    QCOMPARE(sim.exitCode(), 0);
  }
};

QTEST_MAIN(ReadingTest)
#include "test_e2eReading.moc"
