// The totals follow the meter's energy registers: acgate stopped while a --fast meter runs on
// for far more than 10 minutes of its time, then started again, publishes the meter's
// register and never a lower total.
#include <QRegularExpression>
#include <QtTest>

#include "gatewayRun.h"
#include "simMeter.h"

namespace {
constexpr int waitMs = 60000;
constexpr double kUnitKWh = 1e-6;  // one register unit, 1 mWh
}  // namespace

class GatewayRegistersTest : public QObject {
  Q_OBJECT

 private:
  FolderPerTest dir_;
  QString runtime() const { return dir_->runtime(); }
  QStringList args() const { return {QStringLiteral("--db"), dir_->db(), QStringLiteral("sim:m1")}; }

  // The register the log says acgate followed: Wh imported and the meter's intervals.
  static bool followed(const QByteArray& log, double& wh, qint64& intervals) {
    const QRegularExpression re(QStringLiteral("follow the meter's energy registers \\(([0-9.]+) Wh imported, [0-9.]+ "
                                               "exported, ([0-9]+) intervals\\)"));
    const QRegularExpressionMatch m = re.match(QString::fromUtf8(log));
    if (!m.hasMatch()) return false;
    wh = m.captured(1).toDouble();
    intervals = m.captured(2).toLongLong();
    return true;
  }

 private slots:
  void init() { QVERIFY(dir_.renew()); }
  void cleanup() { dir_.remove(); }

  void anOutageOfTheGatewayLosesNoEnergy() {
    SimMeter sim(runtime(), QStringLiteral("m1"));
    QVERIFY2(sim.start({QStringLiteral("--fast")}), qPrintable(sim.error()));
    double wh1 = 0, wh2 = 0;
    qint64 intervals1 = 0, intervals2 = 0;
    {
      GatewayRun gw(runtime());
      QVERIFY(gw.start(args()));
      QVERIFY2(QTest::qWaitFor([&] { return followed(gw.log(), wh1, intervals1); }, waitMs), gw.log().constData());
      QVERIFY2(QTest::qWaitFor([&] { return storedReadings(dir_->db(), QStringLiteral("m1")).size() >= 200; }, waitMs),
               gw.log().constData());
      QVERIFY(gw.terminate());
    }
    const QVector<StoredReading> before = storedReadings(dir_->db(), QStringLiteral("m1"));
    QVERIFY(!before.isEmpty());
    // The outage: nobody reads the meter, which runs on (a --fast meter some thousands of
    // intervals a second); its length is checked below from the meter's own count.
    QTest::qWait(1000);
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args()));
    QVERIFY2(QTest::qWaitFor([&] { return followed(gw.log(), wh2, intervals2); }, waitMs), gw.log().constData());
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(dir_->db(), QStringLiteral("m1")).size() >= before.size() + 50; },
                             waitMs),
             gw.log().constData());
    QVERIFY(gw.terminate());
    const QVector<StoredReading> rows = storedReadings(dir_->db(), QStringLiteral("m1"));

    const double watts = -before.last().p;  // the simulated load: 230 V, 5 A, PF 1
    QVERIFY2(watts > 1000, qPrintable(QString::number(watts)));
    // More than 10 minutes of the meter's time without acgate.
    const qint64 outage = intervals2 - intervals1 - (rows.size() - before.size());
    QVERIFY2(outage >= 600, qPrintable(QString::number(outage)));
    // The register holds the meter's energy of the whole run: its intervals at the load's power,
    // within one interval's energy (the first interval, from the start to the 50th crossing,
    // is shorter).
    QVERIFY2(std::fabs(wh2 - watts * static_cast<double>(intervals2) / 3600.0) < watts / 3600.0,
             qPrintable(QString::number(wh2)));
    // Totals never fall; the first reading after the register's read is the register and that
    // reading's interval, within one register unit.
    double last = 0.0;
    bool jumped = false;
    for (const StoredReading& r : rows) {
      QVERIFY2(r.energyImport >= last, qPrintable(QString::number(r.seq)));
      last = r.energyImport;
      if (!jumped && r.seq > before.last().seq && r.energyImport >= wh2 / 1000.0 - kUnitKWh) {
        jumped = true;
        const double expected = wh2 / 1000.0 + -r.p / 3600.0 / 1000.0;
        QVERIFY2(std::fabs(r.energyImport - expected) <= kUnitKWh,
                 qPrintable(QStringLiteral("%1 against %2").arg(r.energyImport, 0, 'f', 9).arg(expected, 0, 'f', 9)));
      }
    }
    QVERIFY(jumped);
    qInfo("outage %lld intervals; register %.3f Wh over %lld intervals; last total %.6f kWh", outage, wh2, intervals2,
          last);
    QVERIFY2(last >= wh2 / 1000.0, qPrintable(QString::number(last, 'f', 9)));
  }
};

QTEST_GUILESS_MAIN(GatewayRegistersTest)
#include "test_gatewayRegisters.moc"
