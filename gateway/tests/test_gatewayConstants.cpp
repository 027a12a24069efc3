// Where a meter's constants come from, as acgate reads them from the meter and publishes them:
// the status topic, the meter's Home Assistant diagnostic sensor and /metrics; and the one
// line said when a meter that had a calibration record comes back on its built-in constants.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>
#include <array>

#include "broker.h"
#include "calibration_line.h"
#include "gatewayRun.h"
#include "mqttProbe.h"
#include "simMeter.h"
#include "user_config.h"

namespace {

constexpr int waitMs = 60000;
namespace cl = calibration_line;

// The two calibration sectors with one record of the built-in constants, counter `counter`.
bool writeSectors(const QString& path, uint32_t counter) {
  std::array<uint8_t, 2048> sectors;
  sectors.fill(0xFF);
  uint32_t words[cl::kRecordWords];
  cl::encodeRecord({EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF,
                    EM_CAL_PHASE_CORRECTION},
                   counter, words);
  for (uint32_t k = 0; k < cl::kRecordWords; ++k) cl::putWord(sectors.data() + 4 * k, words[k]);
  QFile f(path);
  return f.open(QIODevice::WriteOnly) &&
         f.write(reinterpret_cast<const char*>(sectors.data()), sectors.size()) == static_cast<qint64>(sectors.size());
}

// The body of GET /metrics.
QByteArray scrape(quint16 port) {
  QTcpSocket s;
  s.connectToHost(QStringLiteral("127.0.0.1"), port);
  if (!s.waitForConnected(5000)) return {};
  s.write("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  QByteArray got;
  while (s.waitForReadyRead(5000)) got += s.readAll();
  got += s.readAll();
  return got;
}

}  // namespace

class GatewayConstantsTest : public QObject {
  Q_OBJECT

  FolderPerTest dir_;
  QString runtime() const { return dir_->runtime(); }

 private slots:
  void init() { QVERIFY(dir_.renew()); }
  void cleanup() { dir_.remove(); }

  void theConstantsInUseArePublished() {
    Broker broker;
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttProbe probe(broker.port());
    QVERIFY(probe.waitSubscribed());
    const QString flash = dir_->path(QStringLiteral("flash"));
    QVERIFY(writeSectors(flash, 5));
    auto sim = std::make_unique<SimMeter>(runtime(), QStringLiteral("cal"));
    QVERIFY2(sim->start({QStringLiteral("--flash"), flash}), qPrintable(sim->error()));
    const quint16 metricsPort = freeLoopbackPort();
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), dir_->db(), QStringLiteral("--mqtt"),
                      QStringLiteral("127.0.0.1:%1").arg(broker.port()), QStringLiteral("--metrics"),
                      QStringLiteral("127.0.0.1:%1").arg(metricsPort), QStringLiteral("sim:cal")}));
    const auto constants = [&] {
      for (const MqttProbe::Message& m : probe.messages()) {
        if (m.topic.contains(QStringLiteral("/gateway/")) && m.topic.endsWith(QStringLiteral("/status"))) {
          const QJsonObject meter =
              QJsonDocument::fromJson(probe.last(m.topic)).object()[QStringLiteral("meters")].toObject()[QStringLiteral("cal")].toObject();
          return meter[QStringLiteral("constants")].toString(QStringLiteral("(none)"));
        }
      }
      return QStringLiteral("(no status)");
    };
    QVERIFY2(QTest::qWaitFor([&] { return constants() == QStringLiteral("record 5"); }, waitMs),
             qPrintable(constants() + "\n" + gw.log()));
    QVERIFY2(QTest::qWaitFor([&] { return scrape(metricsPort).contains("acmeter_calibration_record{meter=\"cal\"} 5"); },
                             waitMs),
             scrape(metricsPort).constData());
    // The meter's diagnostic sensor reads it from the status topic.
    const QJsonObject sensor =
        QJsonDocument::fromJson(probe.last(QStringLiteral("homeassistant/sensor/acmeter_cal/calibration/config"))).object();
    QCOMPARE(sensor[QStringLiteral("entity_category")].toString(), QStringLiteral("diagnostic"));
    QVERIFY(sensor[QStringLiteral("state_topic")].toString().endsWith(QStringLiteral("/status")));
    QCOMPARE(sensor[QStringLiteral("value_template")].toString(),
             QStringLiteral("{{ (value_json.meters[\"cal\"] | default({})).constants | default('not told') }}"));

    // The meter comes back with its sectors erased: on the built-in constants, said once.
    QVERIFY(sim->terminate());
    QVERIFY(QFile::remove(flash));
    sim = std::make_unique<SimMeter>(runtime(), QStringLiteral("cal"));
    QVERIFY2(sim->start({QStringLiteral("--flash"), flash}), qPrintable(sim->error()));
    QVERIFY2(QTest::qWaitFor([&] { return constants() == QStringLiteral("built-in"); }, waitMs),
             qPrintable(constants() + "\n" + gw.log()));
    QVERIFY2(gw.waitForLog("meter cal: runs on its built-in constants now; it had calibration record 5 before"),
             gw.log().constData());
    QVERIFY2(QTest::qWaitFor([&] { return scrape(metricsPort).contains("acmeter_calibration_record{meter=\"cal\"} 0"); },
                             waitMs),
             scrape(metricsPort).constData());
    const int said = static_cast<int>(gw.log().count("runs on its built-in constants now"));
    QCOMPARE(said, 1);
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QCOMPARE(static_cast<int>(gw.log().count("runs on its built-in constants now")), 1);
    QVERIFY(!gw.log().contains("frames rejected"));
  }
};

QTEST_GUILESS_MAIN(GatewayConstantsTest)
#include "test_gatewayConstants.moc"
