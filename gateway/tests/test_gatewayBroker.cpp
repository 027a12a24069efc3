// acgate between real simulated meters on ptys and a real mosquitto broker: topics, values,
// the database, a broker that goes away, a gateway that is killed, a meter that is killed.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <cmath>
#include <map>
#include <memory>

#include "broker.h"
#include "gatewayExpect.h"
#include "gatewayRun.h"
#include "mqttProbe.h"
#include "simMeter.h"

namespace {

constexpr int waitMs = 60000;
const QString prefix = QStringLiteral("acmeter");

struct Load {
  QString name;
  double irms;
  double phase;  // degrees the current lags
};

QStringList loadArgs(const Load& l) {
  return {QStringLiteral("--vrms"), QStringLiteral("230"), QStringLiteral("--irms"), QString::number(l.irms),
          QStringLiteral("--phase"), QString::number(l.phase)};
}

QString availability(const QString& meter) { return prefix + QLatin1Char('/') + meter + QStringLiteral("/availability"); }

// A broker that keeps sessions and retained messages across a restart, and a subscriber
// whose session it keeps: what is published while the subscriber reconnects waits for it.
Broker::Config keepsSessions() {
  Broker::Config c;
  c.persistent = true;
  return c;
}

MqttProbe::Options sessionKept() {
  MqttProbe::Options o;
  o.clientId = QStringLiteral("acgate-test-probe");
  return o;
}

qint64 newestSeq(const MqttProbe& probe, const QString& meter) {
  qint64 n = 0;
  for (qint64 s : seqs(probe.states(prefix, meter))) n = std::max(n, s);
  return n;
}

}  // namespace

class GatewayBrokerTest : public QObject {
  Q_OBJECT

 private:
  FolderPerTest dir_;
  QString runtime() const { return dir_->runtime(); }
  QString db() const { return dir_->db(); }
  QStringList gatewayArgs(const Broker& broker, const QStringList& meters) const {
    return QStringList{QStringLiteral("--db"), db(), QStringLiteral("--mqtt"),
                       QStringLiteral("127.0.0.1:%1").arg(broker.port())} +
           meters;
  }
  std::unique_ptr<SimMeter> startSim(const Load& l) {
    auto sim = std::make_unique<SimMeter>(runtime(), l.name);
    if (!sim->start(loadArgs(l))) qWarning() << sim->error();
    return sim;
  }

 private slots:
  void init() { QVERIFY(dir_.renew()); }
  void cleanup() { dir_.remove(); }

  void threeMetersGoToTheirTopicsAndTheDatabase() {
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());

    const QVector<Load> loads{{QStringLiteral("bench"), 5, 25.842},
                              {QStringLiteral("rack1"), 1, 0},
                              {QStringLiteral("rack2"), 10, -30}};
    std::vector<std::unique_ptr<SimMeter>> sims;
    QStringList meters;
    for (const Load& l : loads) {
      sims.push_back(startSim(l));
      QVERIFY(sims.back()->running());
      meters << QStringLiteral("sim:") + l.name;
    }
    GatewayRun gw(runtime());
    QVERIFY(gw.start(gatewayArgs(broker, meters)));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   return std::all_of(loads.begin(), loads.end(),
                                      [&](const Load& l) { return probe.states(prefix, l.name).size() >= 4; });
                 },
                 waitMs),
             gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gw.exitCode(), 0);

    for (const Load& l : loads) {
      const QVector<QJsonObject> states = probe.states(prefix, l.name);
      const QVector<StoredReading> rows = storedReadings(db(), l.name);
      QVERIFY(rows.size() >= states.size());
      const double phi = l.phase * M_PI / 180.0;
      double lastImport = 0, lastLagging = 0, lastLeading = 0;
      for (int i = 0; i < states.size(); ++i) {
        const QJsonObject& s = states[i];
        QCOMPARE(seqOf(s), qint64(i + 1));  // contiguous from 1
        // The meter's own numbers (its sign: a load drawing power reads negative).
        QVERIFY(std::fabs(s[QStringLiteral("voltage")].toDouble() - 230.0) < 0.2);
        QVERIFY(std::fabs(s[QStringLiteral("current")].toDouble() - l.irms) < 0.005 * l.irms + 0.005);
        QVERIFY(std::fabs(s[QStringLiteral("frequency")].toDouble() - 50.0) < 0.02);
        QVERIFY(std::fabs(s[QStringLiteral("power")].toDouble() + 230.0 * l.irms * std::cos(phi)) < 0.01 * 230 * l.irms);
        QVERIFY(std::fabs(s[QStringLiteral("reactive_power")].toDouble() + 230.0 * l.irms * std::sin(phi)) <
                0.01 * 230 * l.irms);
        QVERIFY(std::fabs(s[QStringLiteral("apparent_power")].toDouble() - 230.0 * l.irms) < 0.01 * 230 * l.irms);
        QVERIFY(std::fabs(s[QStringLiteral("power_factor")].toDouble() - std::cos(phi)) < 0.005);
        // Energies only grow, each in its own direction.
        const double import = s[QStringLiteral("energy_import")].toDouble();
        QVERIFY(import > lastImport);
        QCOMPARE(s[QStringLiteral("energy_export")].toDouble(), 0.0);
        const double lagging = s[QStringLiteral("reactive_energy_lagging")].toDouble();
        const double leading = s[QStringLiteral("reactive_energy_leading")].toDouble();
        QVERIFY(lagging >= lastLagging && leading >= lastLeading);
        if (l.phase > 0) QVERIFY(lagging > lastLagging);
        if (l.phase < 0) QVERIFY(leading > lastLeading);
        lastImport = import;
        lastLagging = lagging;
        lastLeading = leading;

        // The same reading in the database, acknowledged.
        const StoredReading& r = rows[i];
        QCOMPARE(r.seq, qint64(i + 1));
        QCOMPARE(r.time, s[QStringLiteral("time")].toString());
        QCOMPARE(r.vrms, s[QStringLiteral("voltage")].toDouble());
        QCOMPARE(r.irms, s[QStringLiteral("current")].toDouble());
        QCOMPARE(r.freq, s[QStringLiteral("frequency")].toDouble());
        QCOMPARE(r.p, s[QStringLiteral("power")].toDouble());
        QCOMPARE(r.q, s[QStringLiteral("reactive_power")].toDouble());
        QCOMPARE(r.s, s[QStringLiteral("apparent_power")].toDouble());
        QCOMPARE(r.pf, s[QStringLiteral("power_factor")].toDouble());
        QCOMPARE(r.energyImport, import);
        QCOMPARE(r.published, 1);
      }
      // Rows the broker never acknowledged were never marked so.
      for (int i = states.size(); i < rows.size(); ++i) QCOMPARE(rows[i].published, 0);
      const StoredTotals totals = storedTotals(db(), l.name);
      QVERIFY(totals.found);
      QCOMPARE(totals.lastSeq, rows.back().seq);
      QCOMPARE(totals.energyImport, rows.back().energyImport);
    }

    // What a newcomer (Home Assistant starting later) finds retained.
    MqttProbe later(broker.port());
    QVERIFY(later.waitSubscribed());
    for (const Load& l : loads) {
      QVERIFY(QTest::qWaitFor([&] { return later.last(availability(l.name)) == "offline"; }, waitMs));
      QVERIFY(later.on(availability(l.name)).back().retained);
      QSet<QString> devices;
      for (const ExpectedSensor& e : expectedSensors) {
        if (e.intervalOnly) continue;
        const QString topic = QStringLiteral("homeassistant/sensor/acmeter_%1/%2/config").arg(l.name, e.field);
        QVERIFY2(QTest::qWaitFor([&] { return !later.on(topic).isEmpty(); }, waitMs), qPrintable(topic));
        const MqttProbe::Message m = later.on(topic).back();
        QVERIFY(m.retained);
        QJsonParseError error{};
        const QJsonObject c = QJsonDocument::fromJson(m.payload, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(topic));
        QCOMPARE(c[QStringLiteral("device_class")].toString(), QString::fromLatin1(e.deviceClass));
        QCOMPARE(c[QStringLiteral("state_class")].toString(), QString::fromLatin1(e.stateClass));
        if (e.unit) QCOMPARE(c[QStringLiteral("unit_of_measurement")].toString(), QString::fromUtf8(e.unit));
        else QVERIFY(!c.contains(QStringLiteral("unit_of_measurement")));
        QCOMPARE(c[QStringLiteral("state_topic")].toString(), prefix + QLatin1Char('/') + l.name + QStringLiteral("/state"));
        QCOMPARE(c[QStringLiteral("availability_topic")].toString(), availability(l.name));
        QCOMPARE(c[QStringLiteral("value_template")].toString(), QStringLiteral("{{ value_json.%1 }}").arg(e.field));
        QCOMPARE(c[QStringLiteral("unique_id")].toString(), QStringLiteral("acmeter_%1_%2").arg(l.name, e.field));
        devices.insert(QString::fromUtf8(QJsonDocument(c[QStringLiteral("device")].toObject()).toJson()));
      }
      QCOMPARE(devices.size(), 1);  // one device per meter
    }
  }

  void everyReadingArrivesInOrderAfterTheBrokerWasAway() {
    Broker broker(keepsSessions());
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port(), sessionKept());
    QVERIFY(probe.waitSubscribed());

    const QVector<Load> loads{{QStringLiteral("m1"), 5, 25.842}, {QStringLiteral("m2"), 2, 0}};
    std::vector<std::unique_ptr<SimMeter>> sims;
    for (const Load& l : loads) sims.push_back(startSim(l));
    GatewayRun gw(runtime());
    QVERIFY(gw.start(gatewayArgs(broker, {QStringLiteral("sim:m1"), QStringLiteral("sim:m2")})));
    QVERIFY(QTest::qWaitFor([&] { return newestSeq(probe, QStringLiteral("m1")) >= 2 && newestSeq(probe, QStringLiteral("m2")) >= 2; }, waitMs));

    // Away for ten readings of each meter.
    QVERIFY(broker.stop());
    std::map<QString, qint64> atStop;
    for (const Load& l : loads) atStop[l.name] = storedReadings(db(), l.name).size();
    QVERIFY(QTest::qWaitFor(
        [&] {
          return std::all_of(loads.begin(), loads.end(), [&](const Load& l) {
            return storedReadings(db(), l.name).size() >= atStop[l.name] + 10;
          });
        },
        waitMs));
    QVERIFY(gw.waitForLog("lost"));
    const int logAtRestart = gw.log().size();
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    QVERIFY(gw.waitForLog("MQTT: connected", waitMs, logAtRestart));

    std::map<QString, qint64> backlog;
    for (const Load& l : loads) backlog[l.name] = storedReadings(db(), l.name).back().seq;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   return std::all_of(loads.begin(), loads.end(),
                                      [&](const Load& l) { return newestSeq(probe, l.name) >= backlog[l.name] + 1; });
                 },
                 waitMs),
             gw.log().constData());
    for (const Load& l : loads) {
      const QString broken = inOrderAtLeastOnce(seqs(probe.states(prefix, l.name)), 1, backlog[l.name] + 1);
      QVERIFY2(broken.isEmpty(), qPrintable(l.name + QStringLiteral(": ") + broken));
      // A repeat is the same reading.
      std::map<qint64, QJsonObject> first;
      for (const QJsonObject& s : probe.states(prefix, l.name)) {
        const auto [it, fresh] = first.emplace(seqOf(s), s);
        if (!fresh) QCOMPARE(s, it->second);
      }
    }
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
  }

  void aKilledGatewayPublishesItsBacklogAndGoesOn() {
    Broker broker(keepsSessions());
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port(), sessionKept());
    QVERIFY(probe.waitSubscribed());

    const Load load{QStringLiteral("m1"), 5, 25.842};
    auto sim = startSim(load);
    const QStringList args = gatewayArgs(broker, {QStringLiteral("sim:m1")});
    auto gw = std::make_unique<GatewayRun>(runtime());
    QVERIFY(gw->start(args));
    QVERIFY(QTest::qWaitFor([&] { return newestSeq(probe, load.name) >= 2; }, waitMs));

    // A backlog: the broker away, readings queue in the database; then the gateway dies.
    QVERIFY(broker.stop());
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto rows = storedReadings(db(), load.name);
          return std::count_if(rows.begin(), rows.end(), [](const StoredReading& r) { return r.published == 0; }) >= 4;
        },
        waitMs));
    gw->kill();
    const QDateTime killedAt = QDateTime::currentDateTimeUtc();
    const QVector<StoredReading> before = storedReadings(db(), load.name);
    // Committed as they came: what the kill cost is at most the last second.
    const QDateTime newest = QDateTime::fromString(before.back().time, Qt::ISODateWithMs);
    QVERIFY2(newest.msecsTo(killedAt) < 1500, qPrintable(before.back().time));

    QVERIFY2(broker.start(), qPrintable(broker.error()));
    gw = std::make_unique<GatewayRun>(runtime());
    QVERIFY(gw->start(args));
    QVERIFY(gw->waitForLog("readings go on from seq " + QByteArray::number(before.back().seq + 1)));
    const qint64 upTo = before.back().seq + 2;
    QVERIFY2(QTest::qWaitFor([&] { return newestSeq(probe, load.name) >= upTo; }, waitMs), gw->log().constData());
    const QString broken = inOrderAtLeastOnce(seqs(probe.states(prefix, load.name)), 1, upTo);
    QVERIFY2(broken.isEmpty(), qPrintable(broken));

    // seq and the totals go on: the first new reading adds its own interval to the totals.
    const QVector<StoredReading> after = storedReadings(db(), load.name);
    QVERIFY(after.size() > before.size());
    const StoredReading& next = after[before.size()];
    QCOMPARE(next.seq, before.back().seq + 1);
    const double seconds = 50.0 / next.freq;
    const double expected = before.back().energyImport + (-next.p) * seconds / 3.6e6;
    QVERIFY2(std::fabs(next.energyImport - expected) < 1e-12 * std::max(1.0, expected),
             qPrintable(QStringLiteral("%1 vs %2").arg(next.energyImport, 0, 'g', 17).arg(expected, 0, 'g', 17)));
    QVERIFY(next.lagging > before.back().lagging);
    // The backlog went out and is marked so.
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto rows = storedReadings(db(), load.name);
          return std::all_of(rows.begin(), rows.begin() + before.size(), [](const StoredReading& r) { return r.published == 1; });
        },
        waitMs));
    QVERIFY(gw->terminate());
    QCOMPARE(gw->exitCode(), 0);
    // The meter's totals row holds the newest reading's totals once the gateway has stopped.
    const QVector<StoredReading> last = storedReadings(db(), load.name);
    const StoredTotals totals = storedTotals(db(), load.name);
    QCOMPARE(totals.lastSeq, last.back().seq);
    QCOMPARE(totals.energyImport, last.back().energyImport);
    QCOMPARE(totals.lagging, last.back().lagging);
  }

  void everySimulatedMeterThatAppearsIsFollowed() {
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    GatewayRun gw(runtime());
    QVERIFY(gw.start(gatewayArgs(broker, {QStringLiteral("--all-sim")})));
    QVERIFY(gw.waitForLog("following every simulated meter"));
    auto sim = startSim({QStringLiteral("newcomer"), 3, 0});
    QVERIFY2(QTest::qWaitFor([&] { return newestSeq(probe, QStringLiteral("newcomer")) >= 2; }, waitMs),
             gw.log().constData());
    QCOMPARE(probe.last(availability(QStringLiteral("newcomer"))), QByteArray("online"));
    sim->kill();
    QVERIFY(QTest::qWaitFor([&] { return probe.last(availability(QStringLiteral("newcomer"))) == "offline"; }, waitMs));
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
  }

  void aKilledMeterGoesOfflineAndComesBack() {
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    const Load load{QStringLiteral("m1"), 5, 0};
    auto sim = startSim(load);
    GatewayRun gw(runtime());
    QVERIFY(gw.start(gatewayArgs(broker, {QStringLiteral("sim:m1")})));
    QVERIFY(QTest::qWaitFor([&] { return probe.last(availability(load.name)) == "online"; }, waitMs));
    QVERIFY(QTest::qWaitFor([&] { return newestSeq(probe, load.name) >= 1; }, waitMs));

    sim->kill();
    QVERIFY2(QTest::qWaitFor([&] { return probe.last(availability(load.name)) == "offline"; }, waitMs),
             gw.log().constData());
    const qint64 seen = newestSeq(probe, load.name);

    sim = startSim(load);
    QVERIFY(sim->running());
    QVERIFY2(QTest::qWaitFor([&] { return probe.last(availability(load.name)) == "online"; }, waitMs),
             gw.log().constData());
    QVERIFY(QTest::qWaitFor([&] { return newestSeq(probe, load.name) >= seen + 2; }, waitMs));
    QVERIFY(gw.log().contains("meter m1: line lost"));
    QVERIFY(gw.interrupt());  // Ctrl-C ends it as cleanly as SIGTERM
    QCOMPARE(gw.exitCode(), 0);
    QVERIFY(QTest::qWaitFor([&] { return probe.last(availability(load.name)) == "offline"; }, waitMs));
  }
};

QTEST_GUILESS_MAIN(GatewayBrokerTest)
#include "test_gatewayBroker.moc"
