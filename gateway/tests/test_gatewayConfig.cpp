// acgate's configuration file and what the settings do to its messages, without meters or
// broker: bad files named by file, line and key; the command line over the file; interval
// summaries; the power sign; the discovery configs' fields.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "configFile.h"
#include "gatewayExpect.h"
#include "intervalSummary.h"
#include "mqtt/haDiscovery.h"
#include "mqtt/stateMessage.h"
#include "gateway/options.h"

namespace {

ParseOutcome parse(const QStringList& args) { return parseArgs(args); }

QString writeFile(const QTemporaryDir& dir, const QByteArray& text) {
  const QString path = dir.filePath(QStringLiteral("acgate.toml"));
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(text);
  return path;
}

GatewayReading reading(uint64_t seq, int64_t ms, double p) {
  GatewayReading r;
  r.seq = seq;
  r.time = utcTime(ms);
  r.vrms = 230.0 + double(seq);
  r.irms = 2.0;
  r.freq = 50.0;
  r.p = p;
  r.q = -100.0;
  r.s = 500.0;
  r.pf = 0.9;
  r.energy = {0.01 * double(seq), 0.0, 0.001 * double(seq), 0.0};
  return r;
}

QJsonObject json(const std::string& text) { return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object(); }

const QByteArray goodFile = R"(# a rack of three
database = "/var/lib/acgate/acmeter.sqlite"
topic_prefix = "site"
discovery_prefix = "ha"
interval = 10
metrics = "127.0.0.1:9999"

[mqtt]
broker = "broker.lan"
user = "acgate"
password_file = "/run/credentials/acgate.service/mqtt-password"

[[meter]]
port = "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"
id = "kitchen"
name = "Kitchen"

[[meter]]
port = "sim:bench"
interval = 0
power_sign = "import_positive"

[[meter]]
port = "/dev/ttyUSB1"
reversed = true
)";

}  // namespace

class GatewayConfigTest : public QObject {
  Q_OBJECT

 private slots:
  void aBadFileNamesFileLineAndKey_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("said");  // after "PATH:"
    QTest::newRow("not TOML") << QByteArray("interval = 10\nbroker =\n") << "2: Error while parsing";
    QTest::newRow("unknown key") << QByteArray("\n\nintervall = 10\n") << "3: intervall: not a setting here";
    QTest::newRow("unknown key of a meter")
        << QByteArray("[[meter]]\nport = \"sim:a\"\nfriendly = \"A\"\n") << "3: meter[1].friendly: not a setting here";
    QTest::newRow("interval a string") << QByteArray("interval = \"10\"\n") << "1: interval: must be a whole number";
    QTest::newRow("interval negative") << QByteArray("interval = -1\n") << "1: interval: must be a whole number";
    QTest::newRow("interval too long") << QByteArray("interval = 86401\n") << "1: interval: must be a whole number";
    QTest::newRow("meter without port") << QByteArray("[[meter]]\nid = \"a\"\n") << "1: meter[1].port: missing";
    QTest::newRow("bad sim name") << QByteArray("[[meter]]\nport = \"sim:a/b\"\n") << "2: meter[1].port:";
    QTest::newRow("bad id") << QByteArray("[[meter]]\nport = \"sim:a\"\nid = \"a/b\"\n")
                            << "3: meter[1].id: the name holds a '/'";
    QTest::newRow("same id twice") << QByteArray("[[meter]]\nport = \"sim:a\"\n[[meter]]\nport = \"/dev/x\"\nid = \"a\"\n")
                                   << "3: meter[2].id: a second meter with the id \"a\"";
    QTest::newRow("ids that differ in case")
        << QByteArray("[[meter]]\nport = \"sim:a\"\nid = \"House\"\n[[meter]]\nport = \"/dev/x\"\nid = \"house\"\n")
        << "4: meter[2].id: the meter \"House\" differs from it only in case";
    QTest::newRow("NUL in a name") << QByteArray("[[meter]]\nport = \"sim:a\"\nname = \"A\\u0000B\"\n")
                                   << "3: meter[1].name: it holds a NUL";
    QTest::newRow("override in a name") << QByteArray("[[meter]]\nport = \"sim:a\"\nname = \"A\\u202EB\"\n")
                                        << "3: meter[1].name: it holds the bidirectional control U+202E";
    QTest::newRow("override in an id") << QByteArray("[[meter]]\nport = \"sim:a\"\nid = \"A\\u2067B\"\n")
                                       << "3: meter[1].id: it holds the bidirectional control U+2067";
    QTest::newRow("same port twice")
        << QByteArray("[[meter]]\nport = \"/dev/x\"\n[[meter]]\nport = \"/dev/x\"\nid = \"b\"\n")
        << "4: meter[2].port: a second meter on /dev/x";
    QTest::newRow("bad power sign") << QByteArray("[[meter]]\nport = \"sim:a\"\npower_sign = \"positive\"\n")
                                    << "3: meter[1].power_sign: \"positive\" is neither";
    QTest::newRow("reversed not a flag") << QByteArray("[[meter]]\nport = \"sim:a\"\nreversed = \"yes\"\n")
                                         << "3: meter[1].reversed: must be true or false";
    QTest::newRow("meter a table") << QByteArray("[meter]\nport = \"sim:a\"\n") << "1: meter: must be tables";
    QTest::newRow("mqtt not a table") << QByteArray("mqtt = \"localhost\"\n") << "1: mqtt: must be a table";
    QTest::newRow("bad broker port") << QByteArray("[mqtt]\nbroker = \"b:99999\"\n") << "2: mqtt.broker: bad port '99999'";
    QTest::newRow("empty database") << QByteArray("database = \"\"\n") << "1: database: must not be empty";
    QTest::newRow("wildcard prefix") << QByteArray("topic_prefix = \"a/#\"\n") << "1: topic_prefix: the prefix holds a '#', a wildcard";
    QTest::newRow("discovery prefix with slash at the end")
        << QByteArray("discovery_prefix = \"ha/\"\n") << "1: discovery_prefix: the prefix has an empty topic level";
    QTest::newRow("bad metrics address") << QByteArray("metrics = \"::1\"\n") << "1: metrics: write an IPv6 address";
  }
  void aBadFileNamesFileLineAndKey() {
    QFETCH(QByteArray, file);
    QFETCH(QString, said);
    QTemporaryDir dir;
    const QString path = writeFile(dir, file);
    const ParseOutcome o = parse({QStringLiteral("--config"), path, QStringLiteral("sim:z")});
    QVERIFY(!o.options);
    QCOMPARE(o.exitCode, 2);
    const QString message = QString::fromStdString(o.message);
    QVERIFY2(message.startsWith(path + QLatin1Char(':') + said), qPrintable(message));
  }

  void aFileThatCannotBeReadSaysSo() {
    const ParseOutcome o = parse({QStringLiteral("--config"), QStringLiteral("/no/such/acgate.toml")});
    QVERIFY(!o.options);
    QCOMPARE(o.exitCode, 2);
    QCOMPARE(o.message, std::string("/no/such/acgate.toml: cannot be read: No such file or directory"));
  }

  void theFileSetsEverythingAndTheCommandLineOverridesIt() {
    QTemporaryDir dir;
    const QString path = writeFile(dir, goodFile);
    ParseOutcome o = parse({QStringLiteral("--config"), path});
    QVERIFY2(o.options, o.message.c_str());
    const GatewayOptions& g = *o.options;
    QCOMPARE(g.configFile, path.toStdString());
    QCOMPARE(g.db, std::string("/var/lib/acgate/acmeter.sqlite"));
    QCOMPARE(g.topic, std::string("site"));
    QCOMPARE(g.discoveryPrefix, std::string("ha"));
    QCOMPARE(g.interval, 10u);
    QCOMPARE(g.metrics->host, std::string("127.0.0.1"));
    QCOMPARE(g.metrics->port, uint16_t(9999));
    QCOMPARE(g.mqtt->host, std::string("broker.lan"));
    QCOMPARE(g.mqtt->port, uint16_t(1883));
    QCOMPARE(g.mqttUser, std::string("acgate"));
    QCOMPARE(g.meters.size(), std::size_t(3));
    QCOMPARE(g.meters[0].id, std::string("kitchen"));
    QCOMPARE(g.meters[0].name, std::string("Kitchen"));
    QCOMPARE(g.intervalOf(g.meters[0]), 10u);
    QCOMPARE(g.meters[1].id, std::string("bench"));
    QCOMPARE(g.intervalOf(g.meters[1]), 0u);
    QVERIFY(g.meters[1].powerSign == PowerSign::ImportPositive);
    QCOMPARE(g.meters[2].id, std::string("ttyUSB1"));
    QVERIFY(g.meters[2].reversed);
    QVERIFY(!g.meters[0].reversed && g.meters[0].powerSign == PowerSign::Meter);

    o = parse({QStringLiteral("--config"), path, QStringLiteral("--db"), QStringLiteral("/tmp/other.sqlite"),
               QStringLiteral("--interval"), QStringLiteral("60"), QStringLiteral("--mqtt"), QStringLiteral("b2:1884"),
               QStringLiteral("--topic"), QStringLiteral("t2"), QStringLiteral("--no-ha-discovery"), QStringLiteral("sim:extra")});
    QVERIFY2(o.options, o.message.c_str());
    QCOMPARE(o.options->db, std::string("/tmp/other.sqlite"));
    QCOMPARE(o.options->interval, 60u);
    QCOMPARE(o.options->intervalOf(o.options->meters[1]), 0u);  // its own setting stays
    QCOMPARE(o.options->mqtt->host, std::string("b2"));
    QCOMPARE(o.options->mqttUser, std::string("acgate"));
    QCOMPARE(o.options->topic, std::string("t2"));
    QVERIFY(!o.options->haDiscovery);
    QCOMPARE(o.options->meters.size(), std::size_t(4));
    QCOMPARE(o.options->meters[3].id, std::string("extra"));

    o = parse({QStringLiteral("--config"), path, QStringLiteral("sim:kitchen")});
    QVERIFY(!o.options);
    QVERIFY2(o.message.find("a second meter with the id \"kitchen\"") != std::string::npos, o.message.c_str());
  }

  void theSampleBesideTheUnitLoads() {
    const ParseOutcome o = parse({QStringLiteral("--config"), QStringLiteral(AC_SAMPLE_CONFIG)});
    QVERIFY2(o.options, o.message.c_str());
    QCOMPARE(o.options->meters.size(), std::size_t(2));
    QCOMPARE(o.options->intervalOf(o.options->meters[1]), 60u);
    QVERIFY(o.options->meters[1].reversed);
  }

  // A mean has the decimals of the frame's own field, not the float noise of the division.
  void anIntervalsMeansHaveTheFramesResolution() {
    const int64_t start = 1798106400000;
    const double v[3] = {229.997, 230.001, 230.003}, i[3] = {0.1, 0.2, 0.3}, p[3] = {-1000.01, -1000.02, -1000.04};
    const double q[3] = {-485.271, -485.272, -485.274}, pf[3] = {0.906, 0.907, 0.909};
    IntervalSummary sum;
    for (int k = 0; k < 3; ++k) {
      GatewayReading r = reading(uint64_t(k + 1), start + 1000 * k, p[k]);
      r.vrms = v[k];
      r.irms = i[k];
      r.freq = 49.999 + 0.001 * k;
      r.q = q[k];
      r.s = 1148.2 + 0.001 * k;
      r.pf = pf[k];
      sum.add(r, IntervalSummary::slotOf(r, 10));
    }
    const StateValues m = sum.take(10);
    QCOMPARE(m.values.vrms, 230.0);
    QCOMPARE(m.values.irms, 0.2);
    QCOMPARE(m.values.freq, 50.0);
    QCOMPARE(m.values.p, -1000.02);
    QCOMPARE(m.values.q, -485.272);
    QCOMPARE(m.values.s, 1148.201);
    QCOMPARE(m.values.pf, 0.907);
    std::string text;
    stateJson(m, text);
    QVERIFY2(text.find("\"power\":-1000.02,") != std::string::npos, text.c_str());
    QVERIFY2(text.find("\"current\":0.2,") != std::string::npos, text.c_str());
  }

  void anIntervalCarriesMeansExtremesCountAndTheLastReading() {
    const int64_t start = 1798106400000;  // 10:00:00.000, the start of a 10 s slot
    std::vector<GatewayReading> rs = {reading(7, start + 100, -1000), reading(8, start + 1100, -1200),
                                      reading(9, start + 9999, -800), reading(10, start + 10000, -5)};
    IntervalSummary sum;
    QCOMPARE(IntervalSummary::slotOf(rs[0], 10), IntervalSummary::slotOf(rs[2], 10));
    QVERIFY(IntervalSummary::slotOf(rs[3], 10) != IntervalSummary::slotOf(rs[2], 10));
    for (int i = 0; i < 3; ++i) sum.add(rs[i], IntervalSummary::slotOf(rs[i], 10));
    QCOMPARE(sum.endMs(10), start + 10000);
    StateValues v = sum.take(10);
    QVERIFY(sum.empty());
    QCOMPARE(v.firstSeq, uint64_t(7));
    QCOMPARE(v.values.seq, uint64_t(9));
    QCOMPARE(v.count, 3u);
    QCOMPARE(v.values.p, -1000.0);
    QCOMPARE(v.values.vrms, 238.0);
    QCOMPARE(v.pMin, -1200.0);
    QCOMPARE(v.pMax, -800.0);
    QCOMPARE(v.values.energy, rs[2].energy);
    QCOMPARE(QByteArray(v.values.time.data(), 24), QByteArray(rs[2].time.data(), 24));

    std::string text;
    stateJson(v, text);
    const QJsonObject o = json(text);
    QCOMPARE(o["interval"].toInt(), 10);
    QCOMPARE(o["readings"].toInt(), 3);
    QCOMPARE(o["seq"].toInt(), 9);
    QCOMPARE(o["power_min"].toDouble(), -1200.0);
    QCOMPARE(o["energy_import"].toDouble(), 0.09);

    applyPowerSign(v, PowerSign::ImportPositive);
    QCOMPARE(v.values.p, 1000.0);
    QCOMPARE(v.values.q, 100.0);
    QCOMPARE(v.pMin, 800.0);
    QCOMPARE(v.pMax, 1200.0);
    QCOMPARE(v.values.energy, rs[2].energy);  // energies are not signed
    QCOMPARE(msSinceEpoch(utcTime(start + 9999)), start + 9999);
  }

  // The fields Home Assistant's MQTT sensor takes, as the README's table lists them.
  void theDiscoveryConfigsCarryTodaysFields() {
    MeterEntry m;
    m.id = "kitchen";
    m.name = "Kitchen";
    const DiscoveryContext c{"ha", "site", "gw1", "0.1"};
    const std::vector<DiscoveryConfig> configs = discoveryConfigs(c, m, 10);
    QCOMPARE(configs.size(), std::size_t(13));  // with the interval's power minimum and maximum
    QCOMPARE(discoveryConfigs(c, m, 0).size(), std::size_t(11));
    QCOMPARE(discoveryTopics(c, m.id).size(), std::size_t(13));
    QCOMPARE(configs[0].topic, std::string("ha/sensor/site_kitchen/voltage/config"));
    const QJsonObject v = json(configs[0].payload);
    QCOMPARE(v["default_entity_id"].toString(), QString("sensor.site_kitchen_voltage"));
    QVERIFY(!v.contains("object_id"));
    QCOMPARE(v["expire_after"].toInt(), 30);
    QCOMPARE(v["availability_topic"].toString(), QString("site/kitchen/availability"));
    QCOMPARE(v["origin"].toObject()["name"].toString(), QString("acgate"));
    QCOMPARE(v["origin"].toObject()["sw_version"].toString(), QString("0.1"));
    const QJsonObject device = v["device"].toObject();
    QCOMPARE(device["name"].toString(), QString("Kitchen"));
    QCOMPARE(device["model"].toString(), QString("acfront"));
    QCOMPARE(device["manufacturer"].toString(), QString("acmeter"));
    QCOMPARE(device["sw_version"].toString(), QString("0.1"));
    QCOMPARE(device["via_device"].toString(), QString("site_gateway_gw1"));

    for (std::size_t i = 0; i < configs.size(); ++i) {
      const QJsonObject o = json(configs[i].payload);
      const ExpectedSensor& e = expectedSensors[i];
      QCOMPARE(o["value_template"].toString(), QStringLiteral("{{ value_json.%1 }}").arg(e.field));
      QCOMPARE(o["device_class"].toString(), QString(e.deviceClass));
      QCOMPARE(o.contains("unit_of_measurement"), e.unit != nullptr);
      if (e.unit != nullptr) QCOMPARE(o["unit_of_measurement"].toString(), QString(e.unit));
      QCOMPARE(o["state_class"].toString(), QString(e.stateClass));
    }

    // Five diagnostic sensors and the database's problem sensor; with PostgreSQL its backlog
    // and its problem sensor too.
    const std::vector<DiscoveryConfig> gateway = gatewayDiscoveryConfigs(c);
    QCOMPARE(gateway.size(), std::size_t(6));
    QCOMPARE(gateway[5].topic, std::string("ha/binary_sensor/site_gateway_gw1/database/config"));
    const QJsonObject database = json(gateway[5].payload);
    QCOMPARE(database["device_class"].toString(), QString("problem"));
    QCOMPARE(database["default_entity_id"].toString(), QString("binary_sensor.site_gateway_gw1_database"));
    QCOMPARE(database["value_template"].toString(),
             QString("{{ 'OFF' if value_json.database_state == 'ok' else 'ON' }}"));
    DiscoveryContext withPg = c;
    withPg.postgres = true;
    const std::vector<DiscoveryConfig> fleet = gatewayDiscoveryConfigs(withPg);
    QCOMPARE(fleet.size(), std::size_t(8));
    QCOMPARE(fleet[6].topic, std::string("ha/sensor/site_gateway_gw1/postgres_backlog/config"));
    QCOMPARE(fleet[7].topic, std::string("ha/binary_sensor/site_gateway_gw1/postgres/config"));
    QCOMPARE(json(fleet[7].payload)["device_class"].toString(), QString("problem"));
    QVERIFY(json(fleet[7].payload)["value_template"].toString().contains("value_json.postgres.state != 'connected'"));
    for (const DiscoveryConfig& d : fleet) QCOMPARE(json(d.payload)["entity_category"].toString(), QString("diagnostic"));
    for (const DiscoveryConfig& d : gateway) {
      const QJsonObject o = json(d.payload);
      QCOMPARE(o["entity_category"].toString(), QString("diagnostic"));
      QCOMPARE(o["state_topic"].toString(), QString("site/gateway/gw1/status"));
      QCOMPARE(o["availability_template"].toString(), QString("{{ value_json.state }}"));
      QCOMPARE(o["device"].toObject()["identifiers"].toArray().first().toString(), QString("site_gateway_gw1"));
    }
    QCOMPARE(gateway[0].topic, std::string("ha/sensor/site_gateway_gw1/backlog/config"));
  }
};

QTEST_GUILESS_MAIN(GatewayConfigTest)
#include "test_gatewayConfig.moc"
