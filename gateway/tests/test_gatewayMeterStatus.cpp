// The meter's own status (its status command) in the gateway's status message: a simulated
// meter answers with its reset cause and resets, which the gateway publishes beside the meter.
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "broker.h"
#include "gatewayRun.h"
#include "mqttProbe.h"
#include "simMeter.h"

namespace {
constexpr int waitMs = 60000;
}  // namespace

class GatewayMeterStatusTest : public QObject {
  Q_OBJECT

 private:
  FolderPerTest dir_;
  QString runtime() const { return dir_->runtime(); }

 private slots:
  void init() { QVERIFY(dir_.renew()); }
  void cleanup() { dir_.remove(); }

  void theMetersResetCauseIsPublished() {
    Broker broker;
    QVERIFY(broker.start());
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    SimMeter sim(runtime(), QStringLiteral("m1"));
    QVERIFY2(sim.start({}), qPrintable(sim.error()));
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), dir_->path(QStringLiteral("acmeter.sqlite")), QStringLiteral("--mqtt"),
                      QStringLiteral("127.0.0.1:%1").arg(broker.port()), QStringLiteral("sim:m1")}));
    const auto meter = [&] {
      for (const MqttProbe::Message& m : probe.messages()) {
        if (m.topic.contains(QStringLiteral("/gateway/")) && m.topic.endsWith(QStringLiteral("/status")))
          return QJsonDocument::fromJson(probe.last(m.topic)).object()[QStringLiteral("meters")].toObject()
              [QStringLiteral("m1")].toObject();
      }
      return QJsonObject();
    };
    QVERIFY2(QTest::qWaitFor([&] { return meter().contains(QStringLiteral("reset_cause")); }, waitMs),
             gw.log().constData());
    QCOMPARE(meter()[QStringLiteral("reset_cause")].toString(), QStringLiteral("power-on"));
    QCOMPARE(meter()[QStringLiteral("resets")].toInt(), 0);
    QCOMPARE(meter()[QStringLiteral("state")].toString(), QStringLiteral("online"));
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    // The reply's bytes are no noise: nothing said of bytes that are no frames.
    QVERIFY2(!gw.log().contains("no frames"), gw.log().constData());
  }
};

QTEST_GUILESS_MAIN(GatewayMeterStatusTest)
#include "test_gatewayMeterStatus.moc"
