// acgate set up as an installation runs it: a configuration file of three meters, each with
// a setting of its own (a 10 s interval, import-positive power, a reversed sensor), real
// simulated meters on ptys, a real mosquitto and a real prometheus; then SIGHUP with one
// meter added and one removed.
#include <signal.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <memory>

#include "broker.h"
#include "frame.h"
#include "gatewayExpect.h"
#include "gatewayRun.h"
#include "mqttProbe.h"
#include "reading.h"
#include "prometheusServer.h"
#include "simMeter.h"

namespace {

constexpr int waitMs = 60000;
const QString prefix = QStringLiteral("acmeter");

double num(const QJsonObject& s, const char* key) { return s.value(QLatin1String(key)).toDouble(); }

QByteArray meterTable(const QString& name, const QByteArray& extra) {
  return "[[meter]]\nport = \"sim:" + name.toUtf8() + "\"\n" + extra + "\n";
}

bool writeConfig(const QString& path, const QByteArray& text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// Every seq from 1 to the newest arrived in order; QoS 1 may repeat one. Empty when it holds.
QString contiguous(const QVector<QJsonObject>& states) {
  qint64 newest = 0;
  for (const QJsonObject& s : states) {
    const qint64 seq = seqOf(s);
    if (seq == newest + 1) newest = seq;
    else if (seq > newest) return QStringLiteral("seq %1 came after %2").arg(seq).arg(newest);
  }
  return newest > 0 ? QString() : QStringLiteral("nothing arrived");
}

}  // namespace

class GatewayInstallTest : public QObject {
  Q_OBJECT

 private slots:
  void threeConfiguredMetersThenAReload() {
    TestFolder dir;
    QVERIFY(dir.valid());
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());

    std::map<QString, std::unique_ptr<SimMeter>> sims;
    for (const auto& [name, irms] : {std::pair{QStringLiteral("kitchen"), 5.0}, std::pair{QStringLiteral("bench"), 2.0},
                                     std::pair{QStringLiteral("garage"), 3.0}, std::pair{QStringLiteral("shed"), 1.0}}) {
      sims[name] = std::make_unique<SimMeter>(dir.runtime(), name);
      QVERIFY2(sims[name]->start({QStringLiteral("--vrms"), QStringLiteral("230"), QStringLiteral("--irms"),
                                  QString::number(irms), QStringLiteral("--phase"), QStringLiteral("25.842")}),
               qPrintable(sims[name]->error()));
    }
    const QString config = dir.path(QStringLiteral("acgate.toml"));
    const QByteArray head = "topic_prefix = \"acmeter\"\ndiscovery_prefix = \"ha\"\n\n";
    const QByteArray kitchen = meterTable(QStringLiteral("kitchen"), "name = \"Kitchen\"\ninterval = 10");
    const QByteArray bench = meterTable(QStringLiteral("bench"), "power_sign = \"import_positive\"");
    QVERIFY(writeConfig(config, head + kitchen + bench + meterTable(QStringLiteral("garage"), "reversed = true")));

    const quint16 metricsPort = freeLoopbackPort();
    GatewayRun gw(dir.runtime());
    QVERIFY(gw.start({QStringLiteral("--config"), config, QStringLiteral("--db"), dir.db(), QStringLiteral("--mqtt"),
                      QStringLiteral("127.0.0.1:%1").arg(broker.port()), QStringLiteral("--metrics"),
                      QStringLiteral("127.0.0.1:%1").arg(metricsPort)}));
    PrometheusServer prometheus(QStringLiteral("127.0.0.1:%1").arg(metricsPort));
    QVERIFY2(prometheus.start(), qPrintable(prometheus.error()));

    // The first full interval of the kitchen meter, and some readings of the others.
    auto kitchenStates = [&] { return probe.states(prefix, QStringLiteral("kitchen")); };
    QVERIFY2(QTest::qWaitFor([&] { return kitchenStates().size() >= 2; }, waitMs), gw.log().constData());
    QVERIFY(probe.states(prefix, QStringLiteral("garage")).size() >= 5);

    // bench: the meter's own sign in the database, import positive on the broker.
    for (const QJsonObject& s : probe.states(prefix, QStringLiteral("bench"))) {
      QVERIFY(std::fabs(num(s, "power") - 230.0 * 2 * 0.9) < 10);
      QVERIFY(num(s, "reactive_power") > 0);
      QVERIFY(!s.contains(QStringLiteral("interval")));
    }
    QVERIFY(storedReadings(dir.db(), QStringLiteral("bench")).first().p < 0);
    // garage: the reversed sensor reads as a generator, stored and published so.
    double lastExport = 0;
    for (const QJsonObject& s : probe.states(prefix, QStringLiteral("garage"))) {
      QVERIFY(std::fabs(num(s, "power") - 230.0 * 3 * 0.9) < 15);
      QCOMPARE(num(s, "energy_import"), 0.0);
      QVERIFY(num(s, "energy_export") > lastExport);
      QCOMPARE(num(s, "reactive_energy_lagging"), 0.0);
      lastExport = num(s, "energy_export");
    }
    QVERIFY(storedReadings(dir.db(), QStringLiteral("garage")).first().p > 0);

    // kitchen: the interval's readings, all within one 10 s slot of the clock, summarised.
    const QVector<QJsonObject> summaries = kitchenStates();
    const QVector<StoredReading> rows = storedReadings(dir.db(), QStringLiteral("kitchen"));
    qint64 before = 0;
    for (const QJsonObject& s : summaries) {
      QCOMPARE(num(s, "interval"), 10.0);
      const qint64 last = seqOf(s);
      if (last <= before) continue;  // a repeat (QoS 1)
      const qint64 count = static_cast<qint64>(num(s, "readings"));
      QCOMPARE(last - count, before);  // follows the message before, none left out
      before = last;
      QVERIFY(count >= 1 && count <= 11);
      double sumP = 0, minP = 1e9, maxP = -1e9, sumV = 0;
      QSet<qint64> slotsSeen;
      for (qint64 seq = last - count + 1; seq <= last; ++seq) {
        const StoredReading& r = rows.at(static_cast<int>(seq - 1));
        QCOMPARE(r.seq, seq);
        sumP += r.p;
        sumV += r.vrms;
        minP = std::min(minP, r.p);
        maxP = std::max(maxP, r.p);
        UtcTime t{};
        std::copy_n(r.time.toLatin1().constData(), t.size(), t.begin());
        slotsSeen.insert(msSinceEpoch(t) / 10000);
      }
      QCOMPARE(slotsSeen.size(), 1);
      // The means, to the decimals of their fields in the frame.
      QCOMPARE(num(s, "power"), roundDecimals(sumP / double(count), 2));
      QCOMPARE(num(s, "voltage"), roundDecimals(sumV / double(count), 3));
      QCOMPARE(num(s, "power_min"), minP);
      QCOMPARE(num(s, "power_max"), maxP);
      const StoredReading& end = rows.at(static_cast<int>(last - 1));
      QCOMPARE(num(s, "energy_import"), end.energyImport);
      QCOMPARE(s.value(QStringLiteral("time")).toString(), end.time);
    }

    // Discovery as configured: the kitchen's name, its interval's sensors and expiry.
    const QJsonObject kitchenVoltage =
        QJsonDocument::fromJson(probe.last(QStringLiteral("ha/sensor/acmeter_kitchen/voltage/config"))).object();
    QCOMPARE(kitchenVoltage[QStringLiteral("device")].toObject()[QStringLiteral("name")].toString(), QString("Kitchen"));
    QCOMPARE(kitchenVoltage[QStringLiteral("expire_after")].toInt(), 30);
    QVERIFY(!probe.last(QStringLiteral("ha/sensor/acmeter_kitchen/power_max/config")).isEmpty());
    QVERIFY(probe.on(QStringLiteral("ha/sensor/acmeter_bench/power_max/config")).isEmpty());
    QVERIFY(!probe.last(QStringLiteral("ha/sensor/acmeter_garage/energy_export/config")).isEmpty());

    // The gateway's status, retained, naming its meters.
    QString statusTopic;
    for (const MqttProbe::Message& m : probe.messages()) {
      if (m.topic.startsWith(prefix + QStringLiteral("/gateway/")) && m.topic.endsWith(QStringLiteral("/status")))
        statusTopic = m.topic;
    }
    QVERIFY2(!statusTopic.isEmpty(), "no status");
    QVERIFY(QTest::qWaitFor(
        [&] {
          const QJsonObject st = QJsonDocument::fromJson(probe.last(statusTopic)).object();
          return st[QStringLiteral("connected_meters")].toInt() == 3;
        },
        waitMs));
    const QJsonObject status = QJsonDocument::fromJson(probe.last(statusTopic)).object();
    QCOMPARE(status[QStringLiteral("state")].toString(), QString("online"));
    QCOMPARE(status[QStringLiteral("database")].toString(), dir.db());
    QCOMPARE(status[QStringLiteral("meters")].toObject().keys(),
             (QStringList{QStringLiteral("bench"), QStringLiteral("garage"), QStringLiteral("kitchen")}));

    // Prometheus scraped acgate: the kitchen's energy as the database has it at that reading.
    QVERIFY2(QTest::qWaitFor([&] { return prometheus.value(QStringLiteral("acmeter_energy_import_kwh_total{meter=\"kitchen\"}")) > 0; },
                             waitMs),
             qPrintable(prometheus.error()));
    const double scraped = prometheus.value(QStringLiteral("acmeter_energy_import_kwh_total{meter=\"kitchen\"}"));
    const QVector<StoredReading> kitchenRows = storedReadings(dir.db(), QStringLiteral("kitchen"));
    QVERIFY(std::any_of(kitchenRows.begin(), kitchenRows.end(),
                        [&](const StoredReading& r) { return std::fabs(r.energyImport - scraped) < 1e-12; }));
    QVERIFY(prometheus.value(QStringLiteral("acmeter_power_watts{meter=\"bench\"}")) > 0);       // import positive
    QVERIFY(prometheus.value(QStringLiteral("acmeter_energy_export_kwh_total{meter=\"garage\"}")) > 0);  // reversed
    QCOMPARE(prometheus.value(QStringLiteral("acmeter_gateway_broker_connected")), 1.0);

    // Reload: garage goes, shed comes, bench gets a name, kitchen stays as it is.
    const int logFrom = gw.log().size();
    const QByteArray reloaded = head + kitchen +
                                meterTable(QStringLiteral("bench"), "power_sign = \"import_positive\"\nname = \"Bench\"") +
                                meterTable(QStringLiteral("shed"), {});
    QVERIFY(writeConfig(config, reloaded));
    QCOMPARE(::kill(static_cast<pid_t>(gw.pid()), SIGHUP), 0);
    QVERIFY2(gw.waitForLog("reload: 1 meters added, 1 removed, 1 changed", waitMs, logFrom), gw.log().constData());
    QVERIFY(QTest::qWaitFor(
        [&] {
          const QJsonObject c =
              QJsonDocument::fromJson(probe.last(QStringLiteral("ha/sensor/acmeter_bench/voltage/config"))).object();
          return c[QStringLiteral("device")].toObject()[QStringLiteral("name")].toString() == QStringLiteral("Bench");
        },
        waitMs));
    const int kitchenBefore = kitchenStates().size();
    QVERIFY2(QTest::qWaitFor([&] { return kitchenStates().size() >= kitchenBefore + 2; }, waitMs), gw.log().constData());
    QVERIFY(probe.states(prefix, QStringLiteral("shed")).size() >= 3);
    // Its retained availability cleared, not left `offline` for good.
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto said = probe.on(prefix + QStringLiteral("/garage/availability"));
          return !said.isEmpty() && said.back().payload.isEmpty();
        },
        waitMs));
    for (const char* field : {"voltage", "power", "energy_export", "power_max"})
      QCOMPARE(probe.last(QStringLiteral("ha/sensor/acmeter_garage/%1/config").arg(QLatin1String(field))), QByteArray());
    const int garageCount = probe.states(prefix, QStringLiteral("garage")).size();

    // A file that fails keeps everything running.
    const int badFrom = gw.log().size();
    QVERIFY(writeConfig(config, head + "[[meter]]\nport = \"sim:bench\"\nreversed = 1\n"));
    QCOMPARE(::kill(static_cast<pid_t>(gw.pid()), SIGHUP), 0);
    QVERIFY2(gw.waitForLog("meter[1].reversed: must be true or false; the running configuration stays", waitMs, badFrom),
             gw.log().constData());
    const int benchBefore = probe.states(prefix, QStringLiteral("bench")).size();
    QVERIFY(QTest::qWaitFor([&] { return probe.states(prefix, QStringLiteral("bench")).size() >= benchBefore + 2; }, waitMs));

    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QCOMPARE(probe.states(prefix, QStringLiteral("garage")).size(), garageCount);  // none after it went
    // No reading of the meters that stayed was lost over the reloads.
    QVERIFY2(contiguous(probe.states(prefix, QStringLiteral("bench"))).isEmpty(),
             qPrintable(contiguous(probe.states(prefix, QStringLiteral("bench")))));
    QCOMPARE(QJsonDocument::fromJson(probe.last(statusTopic)).object()[QStringLiteral("state")].toString(),
             QString("offline"));

    // Started again: the kitchen's interval that the stop cut short is summed with the
    // readings after the start (or goes out alone when the slot is over), never twice.
    QVERIFY(writeConfig(config, reloaded));
    const int beforeRestart = kitchenStates().size();
    QVERIFY(gw.start({QStringLiteral("--config"), config, QStringLiteral("--db"), dir.db(), QStringLiteral("--mqtt"),
                      QStringLiteral("127.0.0.1:%1").arg(broker.port())}));
    QVERIFY2(QTest::qWaitFor([&] { return kitchenStates().size() >= beforeRestart + 2; }, waitMs), gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    qint64 covered = 0;
    for (const QJsonObject& s : kitchenStates()) {
      if (seqOf(s) <= covered) continue;  // a repeat
      QCOMPARE(seqOf(s) - static_cast<qint64>(num(s, "readings")), covered);
      covered = seqOf(s);
    }
    QVERIFY2(contiguous(probe.states(prefix, QStringLiteral("bench"))).isEmpty(),
             qPrintable(contiguous(probe.states(prefix, QStringLiteral("bench")))));

    // A newcomer finds no config of the removed meter, and the others'.
    MqttProbe later(broker.port());
    QVERIFY(later.waitSubscribed());
    QVERIFY(QTest::qWaitFor([&] { return !later.on(QStringLiteral("ha/sensor/acmeter_shed/voltage/config")).isEmpty(); },
                            waitMs));
    for (const MqttProbe::Message& m : later.messages()) {
      QVERIFY2(!m.topic.startsWith(QStringLiteral("ha/")) || !m.topic.contains(QStringLiteral("_garage/")), qPrintable(m.topic));
      QVERIFY2(m.topic != prefix + QStringLiteral("/garage/availability"), m.payload.constData());
    }
  }
};

QTEST_GUILESS_MAIN(GatewayInstallTest)
#include "test_gatewayInstall.moc"
