// acgate given bad things: garbage on a port, a database it cannot write, a broker that never
// answers, a simulated meter that is not there, a bad option. Each gets a clear message;
// nothing is lost and nothing crashes.
#include <QFile>
#include <QtTest>
#include <memory>
#include <random>

#include "broker.h"
#include "frameBytes.h"
#include "gatewayRun.h"
#include "mqttProbe.h"
#include "ptyPair.h"
#include "simMeter.h"

namespace {

constexpr int waitMs = 60000;

}  // namespace

class GatewayBadInputTest : public QObject {
  Q_OBJECT

 private:
  FolderPerTest dir_;
  QString runtime() const { return dir_->runtime(); }
  QString db() const { return dir_->db(); }

 private slots:
  void init() { QVERIFY(dir_.renew()); }
  void cleanup() { dir_.remove(); }

  void garbageOnAPortIsDroppedAndSaidSo() {
    Pty pty;
    const QString id = QFileInfo(pty.slavePath()).fileName();
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db(), pty.slavePath()}));
    QCOMPARE(pty.read(10000), QByteArray(1, char(0x22)));  // the start byte

    pty.write(QByteArray(39 * 10 + 10, 'x'));  // ten chunks and a piece
    QVERIFY2(gw.waitForLog("bytes arrive that are no frames"), gw.log().constData());
    QVERIFY(storedReadings(db()).isEmpty());

    // No pause is needed: the frame that follows is found among the bytes.
    const auto frame = exampleFrame().bytes();
    pty.write(QByteArray(reinterpret_cast<const char*>(frame.data()), frame.size()));
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(db()).size() == 1; }, waitMs), gw.log().constData());
    const StoredReading r = storedReadings(db()).front();
    QCOMPARE(r.meter, id);
    QCOMPARE(r.seq, qint64(1));
    QCOMPARE(r.vrms, 230.0);
    QCOMPARE(r.p, -1150.0);
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
  }

  // Garbage with header bytes in it, between two real frames: no reading of it is stored or
  // published, the totals take only the two frames, the refusals are said and counted, and a
  // frame split by a pause of 100 ms on the line is read whole.
  void garbageWithHeadersIsNoReading() {
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    Pty pty;
    const QString id = QFileInfo(pty.slavePath()).fileName();
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db(), QStringLiteral("--mqtt"),
                      QStringLiteral("127.0.0.1:%1").arg(broker.port()), pty.slavePath()}));
    QCOMPARE(pty.read(10000), QByteArray(1, char(0x22)));
    const auto bytesOf = [](const RawFrame& f) {
      const auto b = f.bytes();
      return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
    };
    const QByteArray first = bytesOf(exampleFrame());
    pty.write(first);
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(db()).size() == 1; }, waitMs), gw.log().constData());

    std::mt19937 rng(24);
    std::uniform_int_distribution<int> byte(0, 255);
    QByteArray garbage;
    for (int i = 0; i < 20; ++i) garbage += QByteArray(39, char(0x80));
    for (int i = 0; i < 200; ++i) {
      garbage += char(0x80);
      for (int k = 0; k < 39; ++k) garbage += char(byte(rng));
    }
    for (int i = 0; i < 16384; ++i) garbage += char(byte(rng));
    pty.write(garbage);
    QVERIFY2(gw.waitForLog("frames rejected (the last: "), gw.log().constData());

    // The next frame, in two pieces 100 ms apart, as a USB adapter may deliver it.
    RawFrame next = exampleFrame();
    next.VRMS = 231 * 16384;
    const QByteArray second = bytesOf(next);
    pty.write(second.left(17));
    QTest::qWait(100);
    pty.write(second.mid(17));
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(db()).size() == 2; }, waitMs), gw.log().constData());
    QVERIFY(QTest::qWaitFor([&] { return probe.states(QStringLiteral("acmeter"), id).size() == 2; }, waitMs));
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QCOMPARE(gw.log().count("bytes arrive that are no frames"), 1);

    const QVector<StoredReading> rows = storedReadings(db());
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].vrms, 230.0);
    QCOMPARE(rows[1].vrms, 231.0);
    QCOMPARE(rows[1].seq, qint64(2));
    const QVector<QJsonObject> states = probe.states(QStringLiteral("acmeter"), id);
    QCOMPARE(states.size(), 2);
    // Two intervals of 1150 W (50 cycles at 50.00 Hz each) and nothing from the garbage.
    const double interval = 1150.0 / 3600.0 / 1000.0;  // kWh
    QVERIFY(qAbs(rows[0].energyImport - interval) < 1e-12);
    QVERIFY(qAbs(rows[1].energyImport - 2 * interval) < 1e-12);
    const StoredTotals totals = storedTotals(db(), id);
    QCOMPARE(totals.lastSeq, qint64(2));
    QCOMPARE(totals.energyImport, rows[1].energyImport);
    QCOMPARE(totals.energyExport, 0.0);
    // Every refusal is in the database once the gateway has stopped: 20 bursts at least.
    QVERIFY2(storedRejected(db(), id) >= 20, gw.log().constData());
  }

  void aDatabaseThatCannotBeWrittenStopsAtOnce_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    QTest::newRow("in a folder that does not exist") << QStringLiteral("no-such-folder/acmeter.sqlite")
                                                     << QStringLiteral("No such file or directory");
    QTest::newRow("a folder") << QStringLiteral(".") << QStringLiteral("Is a directory");
    QTest::newRow("below a file") << QStringLiteral("a-file/acmeter.sqlite") << QStringLiteral("Not a directory");
  }
  void aDatabaseThatCannotBeWrittenStopsAtOnce() {
    QFETCH(QString, path);
    QFETCH(QString, reason);
    QFile file(dir_->path(QStringLiteral("a-file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), dir_->path(path), QStringLiteral("sim:m1")}));
    QVERIFY(gw.waitForExit());
    QCOMPARE(gw.exitCode(), 1);
    QVERIFY2(gw.log().contains("cannot use the database: cannot open " + QFile::encodeName(dir_->path(path)) + ": " +
                               reason.toUtf8() + "\n"),
             gw.log().constData());
  }

  void aSecondGatewayOnOneDatabaseRefuses() {
    GatewayRun first(runtime());
    QVERIFY(first.start({QStringLiteral("--db"), db(), QStringLiteral("sim:m1")}));
    QVERIFY2(first.waitForLog("database " + QFile::encodeName(db()) + " open"), first.log().constData());
    GatewayRun second(runtime());
    QVERIFY(second.start({QStringLiteral("--db"), db(), QStringLiteral("sim:m2")}));
    QVERIFY(second.waitForExit());
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(second.log().contains("cannot use the database: " + QFile::encodeName(db()) +
                                   " is in use by another acgate (pid " + QByteArray::number(first.pid()) + ")\n"),
             second.log().constData());
    QVERIFY(first.running());
    QVERIFY(first.terminate());
    QCOMPARE(first.exitCode(), 0);
    // Once the first has ended, the database is free.
    GatewayRun third(runtime());
    QVERIFY(third.start({QStringLiteral("--db"), db(), QStringLiteral("sim:m2")}));
    QVERIFY2(third.waitForLog("database " + QFile::encodeName(db()) + " open"), third.log().constData());
    QVERIFY(third.terminate());
    QCOMPARE(third.exitCode(), 0);
  }

  void aBrokerThatNeverAnswersIsSaidAndReadingsAreKept_data() {
    QTest::addColumn<bool>("listening");
    QTest::newRow("a port that accepts and says nothing") << true;
    QTest::newRow("a port where nothing listens") << false;
  }
  void aBrokerThatNeverAnswersIsSaidAndReadingsAreKept() {
    QFETCH(bool, listening);
    SilentListener silent;
    const quint16 port = listening ? silent.port() : freeLoopbackPort();
    SimMeter sim(runtime(), QStringLiteral("m1"));
    QVERIFY2(sim.start({}), qPrintable(sim.error()));
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db(), QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(port),
                      QStringLiteral("sim:m1")}));
    const QByteArray said = listening ? "MQTT: no answer from 127.0.0.1:" + QByteArray::number(port) + " within 5 s"
                                      : "MQTT: cannot connect to 127.0.0.1:" + QByteArray::number(port) +
                                            ": Connection refused; trying again";
    QVERIFY2(gw.waitForLog(said), gw.log().constData());
    QVERIFY(QTest::qWaitFor([&] { return storedReadings(db()).size() >= 2; }, waitMs));
    for (const StoredReading& r : storedReadings(db())) QCOMPARE(r.published, 0);
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
  }

  void anUnknownSimulatedMeterIsSaidAndAwaited() {
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db(), QStringLiteral("sim:later")}));
    QVERIFY2(gw.waitForLog("meter later: no simulated meter \"later\" is published"), gw.log().constData());
    QVERIFY(gw.running());
    SimMeter sim(runtime(), QStringLiteral("later"));
    QVERIFY2(sim.start({}), qPrintable(sim.error()));
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(db(), QStringLiteral("later")).size() >= 1; }, waitMs),
             gw.log().constData());
    QVERIFY(gw.terminate());
  }

  void aBadOptionNamesItself() {
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db(), QStringLiteral("--mqtt-port"), QStringLiteral("1883"),
                      QStringLiteral("sim:m1")}));
    QVERIFY(gw.waitForExit());
    QCOMPARE(gw.exitCode(), 2);
    QVERIFY2(gw.log().contains("--mqtt-port"), gw.log().constData());
    QVERIFY(!QFile::exists(db()));
  }
};

QTEST_GUILESS_MAIN(GatewayBadInputTest)
#include "test_gatewayBadInput.moc"
