// acgate's faults that used to stop, leak or collide: a reading the MQTT library refuses, a
// power cut followed by a failed reservation, two gateways on one broker. Each with a real
// mosquitto and real simulated meters on ptys.
#include <sys/eventfd.h>
#include <unistd.h>

#include <QtTest>
#include <memory>
#include <mutex>

#include "broker.h"
#include "gateway.h"
#include "gatewayExpect.h"
#include "gatewayRun.h"
#include "mqttProbe.h"
#include "simMeter.h"

namespace {

constexpr int waitMs = 60000;
const QString prefix = QStringLiteral("acmeter");

// The newest seq of readings[] in the database, 0 when none.
qint64 newestStored(const QString& db, const QString& meter) {
  const QVector<StoredReading> rows = storedReadings(db, meter);
  return rows.isEmpty() ? 0 : rows.back().seq;
}

// acgate in this process (for meter ids the command line would refuse), its loop in a
// thread of its own (a QThread: its serial ports are Qt objects), its log kept.
class InProcessGateway {
 public:
  explicit InProcessGateway(GatewayOptions options) {
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    thread_.reset(QThread::create([this, options = std::move(options)]() mutable {
      Gateway gw(std::move(options), std::nullopt, [this](const std::string& line) {
        std::lock_guard lk(m_);
        log_ += QByteArray::fromStdString(line) + '\n';
      });
      std::string error;
      if (!gw.start(error)) {
        std::lock_guard lk(m_);
        log_ += "start failed: " + QByteArray::fromStdString(error) + '\n';
        return;
      }
      gw.run(stopFd_);
      gw.shutdown();
    }));
    thread_->start();
  }
  ~InProcessGateway() { stop(); }
  void stop() {
    if (!thread_ || stopFd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_->wait();
    ::close(stopFd_);
    stopFd_ = -1;
  }
  QByteArray log() {
    std::lock_guard lk(m_);
    return log_;
  }

 private:
  int stopFd_ = -1;
  std::unique_ptr<QThread> thread_;
  std::mutex m_;
  QByteArray log_;
};

}  // namespace

class GatewayFaultsTest : public QObject {
  Q_OBJECT

 private:
  FolderPerTest dir_;
  QString runtime() const { return dir_->runtime(); }
  QString db() const { return dir_->db(); }

 private slots:
  void init() { QVERIFY(dir_.renew()); }
  void cleanup() { dir_.remove(); }

  // A state topic the library refuses (a noncharacter in the meter id) blocks nothing: the
  // other meter's readings go out, the refused ones are said once and marked in the database.
  void aRefusedPublishBlocksNoOtherMeter() {
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    SimMeter bad(runtime(), QStringLiteral("m1")), good(runtime(), QStringLiteral("m2"));
    QVERIFY2(bad.start({}), qPrintable(bad.error()));
    QVERIFY2(good.start({}), qPrintable(good.error()));

    const std::string badId = "bad\xEF\xB7\x90";
    GatewayOptions o;
    o.db = db().toStdString();
    o.mqtt = BrokerAddress{"127.0.0.1", broker.port()};
    o.haDiscovery = false;
    MeterEntry bad1, good2;
    bad1.id = badId;
    bad1.simName = "m1";
    good2.id = good2.simName = "m2";
    o.meters = {bad1, good2};
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime()));
    InProcessGateway gw(o);
    const QString badMeter = QString::fromStdString(badId);
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   const QVector<StoredReading> rows = storedReadings(db(), badMeter);
                   return probe.states(prefix, QStringLiteral("m2")).size() >= 5 &&
                          std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.published == -1; }) >= 3;
                 },
                 waitMs),
             gw.log().constData());
    gw.stop();

    const QByteArray said = "meter " + QByteArray::fromStdString(badId) +
                            ": the MQTT library refuses its state message (Malformed UTF-8); seq 1 and any later "
                            "message it refuses stay in the database, marked published = -1\n";
    QCOMPARE(gw.log().count(said), 1);
    for (const StoredReading& r : storedReadings(db(), badMeter)) QCOMPARE(r.published, -1);
    const StoredTotals totals = storedTotals(db(), badMeter);
    QCOMPARE(totals.publishedSeq, totals.lastSeq);  // refused readings do not hold the others back
    const QVector<StoredReading> goodRows = storedReadings(db(), QStringLiteral("m2"));
    const qint64 sent = probe.states(prefix, QStringLiteral("m2")).size();
    QVERIFY(sent >= 5);
    for (int i = 0; i < sent; ++i) QCOMPARE(goodRows[i].published, 1);
    for (const auto& m : probe.messages()) QVERIFY2(!m.topic.startsWith(prefix + "/bad"), qPrintable(m.topic));
  }

  // After a power cut seq goes on past the reservation; published_seq follows. A reservation
  // that fails meanwhile holds readings back and then lets them all out, in order.
  void aPowerCutAndAFailedReservationLeaveNothingBehind() {
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    SimMeter sim(runtime(), QStringLiteral("fast"));
    QVERIFY2(sim.start({QStringLiteral("--fast")}), qPrintable(sim.error()));
    const QStringList args{QStringLiteral("--db"), db(), QStringLiteral("--mqtt"),
                           QStringLiteral("127.0.0.1:%1").arg(broker.port()), QStringLiteral("sim:fast")};
    {
      GatewayRun before(runtime());
      QVERIFY(before.start(args));
      QVERIFY2(QTest::qWaitFor([&] { return probe.states(prefix, QStringLiteral("fast")).size() >= 1000; }, waitMs),
               before.log().constData());
      QVERIFY(before.terminate());
    }
    const StoredTotals cut = storedTotals(db(), QStringLiteral("fast"));
    QVERIFY(cut.reservedSeq > cut.lastSeq);
    // The run ended with the system: still running, under another boot.
    QCOMPARE(alterDatabase(db(), QStringLiteral("UPDATE gateway_run SET running = 1, boot_id = 'before-the-cut'")),
             QString());

    GatewayRun gw(runtime());
    QVERIFY(gw.start(args));
    QVERIFY2(gw.waitForLog("readings go on from seq " + QByteArray::number(cut.reservedSeq + 1)), gw.log().constData());
    QVERIFY(gw.log().contains("the last run ended with the system"));
    // Every reservation fails until the trigger goes.
    QCOMPARE(alterDatabase(db(), QStringLiteral("CREATE TRIGGER refuse_reservations BEFORE UPDATE OF reserved_seq ON "
                                                "energy_totals WHEN NEW.reserved_seq > OLD.reserved_seq BEGIN "
                                                "SELECT RAISE(ABORT, 'no reservation today'); END")),
             QString());
    QVERIFY2(gw.waitForLog("no reservation today"), gw.log().constData());
    QVERIFY2(QTest::qWaitFor(
                 [&] { return newestStored(db(), "fast") > storedTotals(db(), QStringLiteral("fast")).reservedSeq; },
                 waitMs),
             gw.log().constData());
    QCOMPARE(alterDatabase(db(), QStringLiteral("DROP TRIGGER refuse_reservations")), QString());
    QVERIFY2(gw.waitForLog("database: the meters' records saved again"), gw.log().constData());

    QVERIFY(sim.terminate());
    // A line that ends has what it sent committed at once.
    QVERIFY2(gw.waitForLog("meter fast: offline"), gw.log().constData());
    const qint64 last = newestStored(db(), "fast");
    QVERIFY(last > cut.reservedSeq + 1);
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   const auto states = probe.states(prefix, QStringLiteral("fast"));
                   return !states.isEmpty() && seqOf(states.back()) == last;
                 },
                 waitMs),
             gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);

    QCOMPARE(gw.log().count("no reservation today"), 1);  // said once
    const StoredTotals after = storedTotals(db(), QStringLiteral("fast"));
    QCOMPARE(after.lastSeq, last);
    QCOMPARE(after.publishedSeq, last);
    for (const StoredReading& r : storedReadings(db(), QStringLiteral("fast"))) QCOMPARE(r.published, 1);
    const QString order = inOrderAtLeastOnce(seqs(probe.states(prefix, QStringLiteral("fast"))), cut.reservedSeq + 1, last);
    QVERIFY2(order.isEmpty(), qPrintable(order));
  }

  // Two gateways on one host, each with its database, keep their own client ids: the broker
  // closes neither's session.
  void twoGatewaysOnOneHostKeepTheirSessions() {
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    SimMeter a(runtime(), QStringLiteral("a")), b(runtime(), QStringLiteral("b"));
    QVERIFY2(a.start({}), qPrintable(a.error()));
    QVERIFY2(b.start({}), qPrintable(b.error()));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(broker.port());
    GatewayRun one(runtime()), two(runtime());
    QVERIFY(one.start({QStringLiteral("--db"), dir_->path("one.sqlite"), QStringLiteral("--mqtt"), address,
                       QStringLiteral("sim:a")}));
    QVERIFY(two.start({QStringLiteral("--db"), dir_->path("two.sqlite"), QStringLiteral("--mqtt"), address,
                       QStringLiteral("sim:b")}));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   return probe.states(prefix, QStringLiteral("a")).size() >= 5 &&
                          probe.states(prefix, QStringLiteral("b")).size() >= 5;
                 },
                 waitMs),
             one.log() + two.log());
    QVERIFY(one.terminate());
    QVERIFY(two.terminate());
    for (GatewayRun* gw : {&one, &two}) {
      QVERIFY2(!gw->log().contains("lost"), gw->log().constData());
      QCOMPARE(gw->exitCode(), 0);
    }
    QVERIFY2(!broker.log().contains("already connected"), broker.log().constData());
    // Each meter went online once (offline as its client connected, before its first frame,
    // and at the end).
    for (const QString& meter : {QStringLiteral("a"), QStringLiteral("b")}) {
      QStringList said;
      for (const auto& m : probe.on(prefix + '/' + meter + QStringLiteral("/availability")))
        said << QString::fromUtf8(m.payload);
      QCOMPARE(said.count(QStringLiteral("online")), 1);
      QCOMPARE(said.back(), QStringLiteral("offline"));
    }
  }
};

QTEST_GUILESS_MAIN(GatewayFaultsTest)
#include "test_gatewayFaults.moc"
