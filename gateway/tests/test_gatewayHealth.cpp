// The PostgreSQL sink's state where an operator looks: a real PostgreSQL stopped under a
// running acgate is said by the status topic and by /metrics (how long after the stop is
// printed), the backlog grows while it is away and drains when it is back; and the gateway's
// Home Assistant device carries the problem sensors.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <cmath>

#include "broker.h"
#include "gatewayRun.h"
#include "metricsScrape.h"
#include "mqttProbe.h"
#include "pgServer.h"
#include "simMeter.h"

namespace {

constexpr int waitMs = 60000;

}  // namespace

class GatewayHealthTest : public QObject {
  Q_OBJECT

 private slots:
  void aStoppedPostgresIsSeen() {
    TestFolder dir;
    QVERIFY(dir.valid());
    PgServer pg;
    QVERIFY2(pg.start(), qPrintable(pg.error()));
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    SimMeter sim(dir.runtime(), QStringLiteral("m1"));
    QVERIFY2(sim.start({QStringLiteral("--irms"), QStringLiteral("2")}), qPrintable(sim.error()));
    const quint16 port = freeLoopbackPort();
    GatewayRun gw(dir.runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), dir.db(), QStringLiteral("--mqtt"),
                      QStringLiteral("127.0.0.1:%1").arg(broker.port()), QStringLiteral("--metrics"),
                      QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--pg"), pg.conninfo(),
                      QStringLiteral("--pg-password-file"), pg.passwordFile(pg.password()), QStringLiteral("sim:m1")}));

    QString statusTopic;
    const auto status = [&] {
      if (statusTopic.isEmpty()) {
        for (const MqttProbe::Message& m : probe.messages()) {
          if (m.topic.startsWith(QStringLiteral("acmeter/gateway/")) && m.topic.endsWith(QStringLiteral("/status")))
            statusTopic = m.topic;
        }
      }
      return statusTopic.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(probe.last(statusTopic)).object();
    };
    const auto postgres = [&] { return status()[QStringLiteral("postgres")].toObject(); };
    const auto metric = [&](const char* name) { return metricValue(scrapeMetrics(port), QLatin1String(name)); };

    QVERIFY2(QTest::qWaitFor([&] { return postgres()[QStringLiteral("state")].toString() == QStringLiteral("connected"); },
                             waitMs),
             gw.log().constData());
    QVERIFY2(QTest::qWaitFor([&] { return metric("acmeter_postgres_connected") == 1; }, waitMs), gw.log().constData());
    QVERIFY(QTest::qWaitFor([&] { return metric("acmeter_postgres_backlog_readings") == 0; }, waitMs));
    QVERIFY(metric("acmeter_postgres_seconds_since_commit") <= 5);

    // The gateway's device in Home Assistant: problem sensors for the database and PostgreSQL.
    QVERIFY(QTest::qWaitFor(
        [&] {
          bool database = false, pgProblem = false, backlog = false;
          for (const MqttProbe::Message& m : probe.messages()) {
            const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
            if (m.topic.endsWith(QStringLiteral("/database/config")) && m.topic.startsWith(QStringLiteral("homeassistant/binary_sensor/")))
              database = o[QStringLiteral("device_class")].toString() == QStringLiteral("problem");
            if (m.topic.endsWith(QStringLiteral("/postgres/config")) && m.topic.startsWith(QStringLiteral("homeassistant/binary_sensor/")))
              pgProblem = o[QStringLiteral("device_class")].toString() == QStringLiteral("problem");
            if (m.topic.endsWith(QStringLiteral("/postgres_backlog/config"))) backlog = true;
          }
          return database && pgProblem && backlog;
        },
        waitMs));

    // PostgreSQL stops: the status topic and /metrics say so.
    QVERIFY2(pg.stop(), qPrintable(pg.error()));
    QElapsedTimer stopped;
    stopped.start();
    qint64 statusMs = -1, metricsMs = -1;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   if (statusMs < 0 && postgres()[QStringLiteral("state")].toString().startsWith(QStringLiteral("failing: ")))
                     statusMs = stopped.elapsed();
                   if (metricsMs < 0 && metric("acmeter_postgres_connected") == 0) metricsMs = stopped.elapsed();
                   return statusMs >= 0 && metricsMs >= 0;
                 },
                 waitMs),
             gw.log().constData());
    qInfo("a stopped PostgreSQL: said by the status topic %lld ms and by /metrics %lld ms after the stop",
          static_cast<long long>(statusMs), static_cast<long long>(metricsMs));
    QVERIFY2(QTest::qWaitFor([&] { return postgres()[QStringLiteral("backlog")].toInt() >= 2; }, waitMs),
             qPrintable(QJsonDocument(postgres()).toJson()));
    QVERIFY(QTest::qWaitFor([&] { return metric("acmeter_postgres_backlog_readings") >= 2; }, waitMs));
    QVERIFY(QTest::qWaitFor([&] { return metric("acmeter_postgres_seconds_since_commit") >= 3; }, waitMs));

    // Back: connected again, the backlog gone.
    QVERIFY2(pg.start(), qPrintable(pg.error()));
    QVERIFY2(QTest::qWaitFor([&] { return metric("acmeter_postgres_connected") == 1; }, waitMs), gw.log().constData());
    QVERIFY(QTest::qWaitFor([&] { return metric("acmeter_postgres_backlog_readings") == 0; }, waitMs));
    QVERIFY(QTest::qWaitFor(
        [&] {
          const QJsonObject p = postgres();
          return p[QStringLiteral("state")].toString() == QStringLiteral("connected") &&
                 p[QStringLiteral("backlog")].toInt() <= 2;
        },
        waitMs));
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
  }
};

QTEST_GUILESS_MAIN(GatewayHealthTest)
#include "test_gatewayHealth.moc"
