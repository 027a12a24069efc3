// acgate's parts without meters or broker: the command line, the messages it publishes and
// its database.
#include <sys/acl.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <tuple>
#include <cerrno>
#include <cmath>
#include <limits>

#include <unistd.h>

#include "broker.h"
#include "frameBytes.h"
#include "gatewayStatus.h"
#include "gatewayExpect.h"
#include "meterLink.h"
#include "mqtt/haDiscovery.h"
#include "mqtt/stateMessage.h"
#include "gateway/options.h"
#include "prometheus/metrics.h"
#include "ptyPair.h"
#include "store.h"
#include "user_config.h"

namespace {

ParseOutcome parse(const QStringList& args) { return parseArgs(args); }

GatewayReading reading(uint64_t seq, double p) {
  GatewayReading r;
  r.seq = seq;
  r.time = utcTime(1798106400123 + static_cast<int64_t>(seq) * 1000);
  r.vrms = 230.0;
  r.irms = 5.0;
  r.freq = 50.0;
  r.p = p;
  r.q = -200.0;
  r.s = 1167.26;
  r.pf = 0.985;
  r.energy = {0.001 * static_cast<double>(seq), 0.0, 0.0002 * static_cast<double>(seq), 0.0};
  return r;
}

}  // namespace

class GatewayPartsTest : public QObject {
  Q_OBJECT

 private slots:
  void aBadCommandLineNamesWhatIsWrong_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("said");
    QTest::newRow("unknown option") << QStringList{"--bogus", "sim:a"} << "--bogus";
    QTest::newRow("value missing") << QStringList{"sim:a", "--db"} << "--db";
    QTest::newRow("port not a number") << QStringList{"--mqtt", "broker:x", "sim:a"} << "--mqtt: bad port 'x'";
    QTest::newRow("port 0") << QStringList{"--mqtt", "broker:0", "sim:a"} << "--mqtt: bad port '0'";
    QTest::newRow("port too big") << QStringList{"--mqtt", "broker:65536", "sim:a"} << "--mqtt: bad port '65536'";
    QTest::newRow("empty port") << QStringList{"--mqtt", "broker:", "sim:a"} << "--mqtt: bad port ''";
    QTest::newRow("IPv6 without brackets") << QStringList{"--mqtt", "::1", "sim:a"} << "--mqtt: write an IPv6 address in brackets";
    QTest::newRow("no host") << QStringList{"--mqtt", ":1883", "sim:a"} << "--mqtt: no host";
    QTest::newRow("wildcard in prefix") << QStringList{"--topic", "site/+", "sim:a"} << "--topic";
    QTest::newRow("password file without user") << QStringList{"--mqtt", "b", "--mqtt-password-file", "f", "sim:a"}
                                                 << "--mqtt-password-file requires --mqtt-user";
    QTest::newRow("user without broker") << QStringList{"--mqtt-user", "u", "sim:a"} << "--mqtt-user requires --mqtt";
    QTest::newRow("user without password file") << QStringList{"--mqtt", "b", "--mqtt-user", "u", "sim:a"}
                                                << "--mqtt-user requires --mqtt-password-file";
    QTest::newRow("CA without broker") << QStringList{"--mqtt-cafile", "ca.pem", "sim:a"} << "--mqtt-cafile requires --mqtt";
    QTest::newRow("no meter") << QStringList{"--db", "x.sqlite"} << "no meter";
    QTest::newRow("empty sim name") << QStringList{"sim:"} << "METER sim:: the name is empty";
    QTest::newRow("wildcard in a meter") << QStringList{"sim:a#"} << "METER sim:a#";
    QTest::newRow("interval over a day") << QStringList{"--interval", "86401", "sim:a"} << "--interval: 86401 s is longer than a day";
    QTest::newRow("interval negative") << QStringList{"--interval", "-5", "sim:a"} << "--interval";
    QTest::newRow("metrics port") << QStringList{"--metrics", "127.0.0.1:0", "sim:a"} << "--metrics: bad port '0'";
    QTest::newRow("discovery prefix") << QStringList{"--discovery-prefix", "$SYS", "sim:a"} << "--discovery-prefix: the prefix starts with '$'";
    QTest::newRow("config file missing") << QStringList{"--config", "/no/acgate.toml"} << "/no/acgate.toml: cannot be read: No such file or directory";
    QTest::newRow("the same meter twice") << QStringList{"sim:a", "/dev/a"} << "a second meter with the id \"a\"";
    QTest::newRow("meters that differ in case") << QStringList{"sim:House", "/dev/house"} << "differs from it only in case";
    QTest::newRow("override in a meter") << QStringList{QString::fromUtf8("/dev/a\u202Eb")} << "U+202E";
    QTest::newRow("C1 control in a meter") << QStringList{"sim:a" + QString(QChar(0x85))}
                                           << "holds the bytes 0xC2 0x85, which MQTT refuses in a topic";
    QTest::newRow("noncharacter in a meter") << QStringList{"/dev/tty" + QString(QChar(0xFDD0))}
                                             << "METER /dev/tty\uFDD0: the name holds the bytes 0xEF 0xB7 0x90";
    QTest::newRow("one Home Assistant id") << QStringList{"sim:a.b", "sim:a_b"}
                                           << "METER sim:a_b: its Home Assistant id \"a_b\" is that of the meter \"a.b\"";
    QTest::newRow("one Home Assistant id, space") << QStringList{"sim:a.b", "sim:a b"} << "\"a_b\"";
    QTest::newRow("very long prefix") << QStringList{"--topic", QString(70000, 'p'), "sim:a"}
                                      << "--topic: the prefix is longer than 128 bytes";
    QTest::newRow("empty level in prefix") << QStringList{"--topic", "two//slash", "sim:a"} << "--topic: the prefix has an empty topic level";
    QTest::newRow("space in prefix") << QStringList{"--topic", "sp ace", "sim:a"} << "--topic: the prefix holds a space";
    QTest::newRow("broker's prefix") << QStringList{"--topic", "$SYS", "sim:a"} << "--topic: the prefix starts with '$'";
  }
  void aBadCommandLineNamesWhatIsWrong() {
    QFETCH(QStringList, args);
    QFETCH(QString, said);
    const ParseOutcome o = parse(args);
    QVERIFY(!o.options);
    QCOMPARE(o.exitCode, 2);
    QVERIFY2(QString::fromStdString(o.message).contains(said), o.message.c_str());
  }

  void aGoodCommandLine() {
    const ParseOutcome o = parse({"--db", "/var/lib/acgate/m.sqlite", "--mqtt", "[::1]", "--mqtt-cafile", "ca.pem",
                                  "--topic", "site/rack1", "--no-ha-discovery", "--all-sim", "/dev/serial/by-id/usb-FT-if00",
                                  "sim:bench"});
    QVERIFY2(o.options, o.message.c_str());
    const GatewayOptions& g = *o.options;
    QCOMPARE(g.db, std::string("/var/lib/acgate/m.sqlite"));
    QCOMPARE(g.mqtt->host, std::string("::1"));
    QCOMPARE(g.mqtt->port, uint16_t(8883));  // the TLS port when TLS is asked for
    QCOMPARE(g.topic, std::string("site/rack1"));
    QVERIFY(!g.haDiscovery);
    QVERIFY(g.allSim);
    QCOMPARE(g.meters.size(), std::size_t(2));
    QCOMPARE(g.meters[0].id, std::string("usb-FT-if00"));
    QCOMPARE(g.meters[0].device, std::string("/dev/serial/by-id/usb-FT-if00"));
    QCOMPARE(g.meters[1].id, std::string("bench"));
    QCOMPARE(g.meters[1].simName, std::string("bench"));

    const ParseOutcome d = parse({"--all-sim"});
    QVERIFY(d.options);
    QCOMPARE(d.options->db, std::string("./acmeter.sqlite"));
    QCOMPARE(d.options->topic, std::string("acmeter"));
    QVERIFY(!d.options->mqtt);
    QVERIFY(d.options->haDiscovery);
    QCOMPARE(parse({"--mqtt", "broker", "sim:a"}).options->mqtt->port, uint16_t(1883));
    QCOMPARE(parse({"--mqtt", "broker:1884", "sim:a"}).options->mqtt->port, uint16_t(1884));
    QCOMPARE(parse({"--mqtt", "[fe80::1]:1885", "sim:a"}).options->mqtt->host, std::string("fe80::1"));
    const ParseOutcome help = parse({"--help"});
    QCOMPARE(help.exitCode, 0);
    for (const char* option : {"--all-sim", "--db", "--mqtt", "--topic", "--mqtt-user", "--mqtt-password-file",
                               "--mqtt-cafile", "--no-ha-discovery", "METER"})
      QVERIFY2(help.message.find(option) != std::string::npos, option);
  }

  void thePasswordIsTheFilesFirstLine() {
    QTemporaryDir dir;
    const QString path = dir.filePath("pw");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("s3cret word\r\nsecond line\n");
    f.close();
    QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    std::string error;
    QCOMPARE(readPasswordFile(path.toStdString(), error).value(), std::string("s3cret word"));
    QVERIFY(!readPasswordFile(dir.filePath("none").toStdString(), error));
    QVERIFY(error.find("cannot read") != std::string::npos);
  }

  // A systemd credential is root's with an ACL entry for the service's user, which shows the
  // ACL's mask as group bits: that user may read it; any other user or group may not.
  void aSecretMayBeSharedOnlyWithThisUserThroughAnAcl_data() {
    QTest::addColumn<QString>("acl");
    QTest::addColumn<bool>("accepted");
    const QString self = QString::number(::geteuid());
    QTest::newRow("this user") << "u::rw-,u:" + self + ":r--,g::---,m::r--,o::---" << true;
    QTest::newRow("another user") << "u::rw-,u:" + QString::number(::geteuid() + 4242) + ":r--,g::---,m::r--,o::---"
                                  << false;
    QTest::newRow("a group") << "u::rw-,u:" + self + ":r--,g::---,g:4242:r--,m::r--,o::---" << false;
    QTest::newRow("the file's group") << "u::rw-,u:" + self + ":r--,g::r--,m::r--,o::---" << false;
    QTest::newRow("masked away") << "u::rw-,u:" + QString::number(::geteuid() + 4242) + ":r--,g::r--,m::---,o::---"
                                 << true;
  }
  void aSecretMayBeSharedOnlyWithThisUserThroughAnAcl() {
    QFETCH(QString, acl);
    QFETCH(bool, accepted);
    QTemporaryDir dir;
    const QString path = dir.filePath("credential");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("s3cret\n");
    f.close();
    acl_t entries = acl_from_text(acl.toUtf8().constData());
    QVERIFY(entries != nullptr);
    const int set = acl_set_file(path.toUtf8().constData(), ACL_TYPE_ACCESS, entries);
    acl_free(entries);
    if (set != 0 && errno == EOPNOTSUPP) QSKIP("the temporary folder's file system has no ACLs");
    QCOMPARE(set, 0);
    std::string error;
    QCOMPARE(readPasswordFile(path.toStdString(), error).has_value(), accepted);
    if (!accepted) QVERIFY2(error.find("can be read or changed by other users") != std::string::npos, error.c_str());
  }

  void utcTimeHasMilliseconds_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("epoch") << qint64(0) << "1970-01-01T00:00:00.000Z";
    QTest::newRow("christmas") << qint64(1798106400123) << "2026-12-24T10:00:00.123Z";
    QTest::newRow("last ms of a year") << qint64(1798761599999) << "2026-12-31T23:59:59.999Z";
    QTest::newRow("leap day") << qint64(1709164800007) << "2024-02-29T00:00:00.007Z";
  }
  void utcTimeHasMilliseconds() {
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    const UtcTime t = utcTime(ms);
    QCOMPARE(QString::fromLatin1(t.data(), int(t.size())), text);
  }

  void theStateMessageIsJsonWithTheValuesAsTheyCame() {
    GatewayReading r = reading(42, -1035.05);
    r.q = -0.0;  // a negative zero stays one
    r.energy.exportKWh = 1234567.000001;
    std::string json;
    stateJson(r, json);
    QJsonParseError error{};
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(o.keys().size(), 13);
    QCOMPARE(o["time"].toString(), QString("2026-12-24T10:00:42.123Z"));
    QCOMPARE(o["seq"].toDouble(), 42.0);
    QCOMPARE(o["voltage"].toDouble(), 230.0);
    QCOMPARE(o["power"].toDouble(), -1035.05);
    QVERIFY(json.find("\"reactive_power\":-0,") != std::string::npos);
    QCOMPARE(o["power_factor"].toDouble(), 0.985);
    QCOMPARE(o["energy_import"].toDouble(), 0.042);
    QCOMPARE(o["energy_export"].toDouble(), 1234567.000001);
    QCOMPARE(o["reactive_energy_lagging"].toDouble(), r.energy.laggingKvarh);
    QCOMPARE(o["reactive_energy_leading"].toDouble(), 0.0);
    // The order of the fields as documented.
    QVERIFY(json.rfind("{\"time\":", 0) == 0);
    QVERIFY(json.find("\"seq\":42,\"voltage\":230,\"current\":5,\"frequency\":50,\"power\":-1035.05,") != std::string::npos);

    r.vrms = std::numeric_limits<double>::quiet_NaN();
    stateJson(r, json);
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(json)).object()["voltage"].type(), QJsonValue::Null);
  }

  void discoveryIdsAreMadeSafe() {
    MeterEntry m;
    m.id = "meter.a\"b";
    const std::vector<DiscoveryConfig> configs = discoveryConfigs({"homeassistant", "site/rack 1", "gw", "0.1"}, m, 0);
    QCOMPARE(configs.size(), std::size_t(11));
    QCOMPARE(configs[0].topic, std::string("homeassistant/sensor/site_rack_1_meter_a_b/voltage/config"));
    QJsonParseError error{};
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(configs[0].payload), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(o["state_topic"].toString(), QString("site/rack 1/meter.a\"b/state"));
    QCOMPARE(o["unique_id"].toString(), QString("site_rack_1_meter_a_b_voltage"));
    QCOMPARE(o["device"].toObject()["identifiers"].toArray().first().toString(), QString("site_rack_1_meter_a_b"));
    QCOMPARE(o["default_entity_id"].toString(), QString("sensor.site_rack_1_meter_a_b_voltage"));
  }

  // A database of the layout before (readings a table keyed by (meter, seq) with a published
  // column) is upgraded in place: the same rows through the view, refused ones as runs, what
  // was marked beyond published_seq taken in (a meter without a record gets one).
  void aDatabaseOfTheLayoutBeforeIsUpgraded() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("acmeter.sqlite").toStdString();
    {
      sqlite::Database old(path);
      old.exec(R"sql(
CREATE TABLE readings(meter TEXT NOT NULL, seq INTEGER NOT NULL, time_utc TEXT NOT NULL,
  vrms REAL, irms REAL, freq REAL, p REAL, q REAL, s REAL, pf REAL, published INTEGER NOT NULL DEFAULT 0,
  energy_import REAL, energy_export REAL, reactive_energy_lagging REAL, reactive_energy_leading REAL,
  PRIMARY KEY (meter, seq)) WITHOUT ROWID;
CREATE TABLE energy_totals(meter TEXT PRIMARY KEY, last_seq INTEGER NOT NULL, time_utc TEXT,
  energy_import REAL NOT NULL, energy_export REAL NOT NULL, reactive_energy_lagging REAL NOT NULL,
  reactive_energy_leading REAL NOT NULL, published_seq INTEGER NOT NULL DEFAULT 0, reserved_seq INTEGER NOT NULL DEFAULT 0);
INSERT INTO readings VALUES('b', 1, '2026-12-24T10:00:00.000Z', 230, 1, 50, -230, 0, 230, 1, 1, 0.5, 0, 0, 0);
INSERT INTO readings VALUES('a', 1, '2026-12-24T10:00:00.100Z', 230, 1, 50, -230, 0, 230, 1, 1, 0.1, 0, 0, 0);
INSERT INTO readings VALUES('a', 2, '2026-12-24T10:00:01.100Z', 230, 1, 50, -230, 0, 230, 1, -1, 0.2, 0, 0, 0);
INSERT INTO readings VALUES('a', 3, '2026-12-24T10:00:02.100Z', 230, 1, 50, -230, 0, 230, 1, 1, 0.3, 0, 0, 0);
INSERT INTO readings VALUES('a', 4, '2026-12-24T10:00:03.100Z', 230, 1, 50, -230, 0, 230, 1, 0, 0.4, 0, 0, 0);
INSERT INTO energy_totals VALUES('a', 2, '2026-12-24T10:00:01.100Z', 0.2, 0, 0, 0, 1, 700);
)sql");
    }
    {
      ReadingStore store(path);
      const ReadingStore::MeterRecord a = store.meterRecord("a");
      QCOMPARE(a.lastSeq, uint64_t(4));  // the newest reading, ahead of the record
      QCOMPARE(a.energy.importKWh, 0.4);
      QCOMPARE(a.publishedSeq, uint64_t(3));  // marked up to 3 (2 refused)
      QCOMPARE(a.reservedSeq, uint64_t(700));
      std::vector<GatewayReading> out;
      store.unpublished("a", 0, 4, 10, out);  // the refused one is not sent again
      QCOMPARE(out.size(), std::size_t(3));
      QCOMPARE(out[1].seq, uint64_t(3));
    }
    sqlite::Database d(path);
    sqlite::Statement rows = d.prepare("SELECT meter, seq, published, energy_import FROM readings ORDER BY meter, seq");
    const std::vector<std::tuple<std::string, int64_t, int64_t, double>> expected{
        {"a", 1, 1, 0.1}, {"a", 2, -1, 0.2}, {"a", 3, 1, 0.3}, {"a", 4, 0, 0.4}, {"b", 1, 1, 0.5}};
    for (const auto& [meter, seq, published, energy] : expected) {
      QVERIFY(rows.step());
      QCOMPARE(rows.text(0), meter);
      QCOMPARE(rows.int64(1), seq);
      QCOMPARE(rows.int64(2), published);
      QCOMPARE(rows.real(3), energy);
    }
    QVERIFY(!rows.step());
    sqlite::Statement kind = d.prepare("SELECT type FROM sqlite_master WHERE name = 'readings'");
    QVERIFY(kind.step());
    QCOMPARE(kind.text(0), std::string("view"));
  }

  void theStoreKeepsReadingsTotalsAndWhatWasPublished() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("acmeter.sqlite").toStdString();
    {
      ReadingStore store(path);
      QCOMPARE(store.meterRecord("a").lastSeq, uint64_t(0));
      std::vector<ReadingStore::Row> rows;
      for (uint64_t s = 1; s <= 5; ++s) rows.push_back({"a", reading(s, -100.0 * double(s))});
      rows.push_back({"b", reading(1, -1.0)});
      store.write(rows, {});
      // Acknowledgements are published_seq's; what the MQTT library refused is kept as runs.
      store.write({}, {{"a", 1, 2, ReadingStore::refused}, {"a", 4, 4, ReadingStore::refused}});

      std::vector<GatewayReading> out;
      store.unpublished("a", 0, 100, 10, out);
      QCOMPARE(out.size(), std::size_t(2));
      QCOMPARE(out[0].seq, uint64_t(3));
      QCOMPARE(out[1].seq, uint64_t(5));
      QCOMPARE(out[1].p, -500.0);
      QCOMPARE(QByteArray(out[1].time.data(), int(out[1].time.size())), QByteArray(reading(5, 0).time.data(), 24));
      QCOMPARE(out[1].energy, reading(5, 0).energy);
      out.clear();
      store.unpublished("a", 3, 4, 10, out);  // above one seq, up to another
      QCOMPARE(out.size(), std::size_t(0));
      store.unpublished("a", 0, 100, 1, out);  // at most `limit`
      QCOMPARE(out.size(), std::size_t(1));

      // A batch that cannot be written whole writes nothing.
      QVERIFY_EXCEPTION_THROWN(store.write({{"b", reading(2, -2.0)}, {"b", reading(1, -1.0)}}, {{"a", 3, 3}}),
                               sqlite::Error);
      out.clear();
      store.unpublished("b", 0, 100, 10, out);
      QCOMPARE(out.size(), std::size_t(1));
      QCOMPARE(store.meterRecord("b").lastSeq, uint64_t(1));
      out.clear();
      store.unpublished("a", 0, 100, 10, out);
      QCOMPARE(out.size(), std::size_t(2));
    }
    // Opened again: seq and totals go on from the newest reading, ahead of the saved record.
    ReadingStore again(path);
    ReadingStore::MeterRecord a = again.meterRecord("a");
    QCOMPARE(a.lastSeq, uint64_t(5));
    QCOMPARE(a.energy, reading(5, 0).energy);
    QCOMPARE(again.meterRecord("b").lastSeq, uint64_t(1));
    ReadingStore::MeterRecord saved{"a", 3, reading(3, 0).time, reading(3, 0).energy, 2, 700};
    again.saveMeters({saved});
    a = again.meterRecord("a");
    QCOMPARE(a.lastSeq, uint64_t(5));
    QCOMPARE(a.energy, reading(5, 0).energy);
    QCOMPARE(a.publishedSeq, uint64_t(2));
    QCOMPARE(a.reservedSeq, uint64_t(700));
    saved.reservedSeq = 600;  // a reservation never shrinks
    saved.lastSeq = 9;
    again.saveMeters({saved});
    a = again.meterRecord("a");
    QCOMPARE(a.lastSeq, uint64_t(9));
    QCOMPARE(a.reservedSeq, uint64_t(700));
  }

  void aRunThatEndedWithTheSystemIsKnown() {
    QTemporaryDir dir;
    ReadingStore store(dir.filePath("acmeter.sqlite").toStdString());
    QVERIFY(!store.beginRun("boot-1"));  // the first run
    QVERIFY(!store.beginRun("boot-1"));  // killed and started again under the same boot
    QVERIFY(store.beginRun("boot-2"));   // the system went down with it
    store.endRun();
    QVERIFY(!store.beginRun("boot-3"));  // ended cleanly before
    QVERIFY(!currentBootId().empty());
  }

  void aStoreIsHeldAndKeepsItsGatewayId() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("acmeter.sqlite").toStdString();
    std::string id;
    {
      ReadingStore store(path);
      id = store.gatewayId();
      QVERIFY2(QRegularExpression("^[A-Za-z0-9_.-]+-[0-9a-f]{16}$").match(QString::fromStdString(id)).hasMatch(),
               id.c_str());
      try {
        ReadingStore second(path);
        QFAIL("held twice");
      } catch (const std::runtime_error& e) {
        QCOMPARE(std::string(e.what()), path + " is in use by another acgate (pid " + std::to_string(getpid()) + ")");
      }
    }
    QCOMPARE(ReadingStore(path).gatewayId(), id);  // free again, and the same gateway
    QVERIFY(ReadingStore(dir.filePath("other.sqlite").toStdString()).gatewayId() != id);
  }

  // A meter's line on a pty, with the clock in the test's hands: the meter's constants are
  // asked for at the first frame after the open, after a silence and hourly; a reply tells
  // them, and a meter that had a record and is back on its built-in constants is said once.
  void theMetersConstantsAreAskedForAndFollowed() {
    namespace cl = calibration_line;
    Pty pty;
    QVERIFY(pty.isOpen());
    QStringList logs;
    std::vector<FrameReader::ConstantsInUse> told;
    int readings = 0;
    MeterLink::Callbacks cb;
    cb.reading = [&](const meterData&, int64_t) { ++readings; };
    cb.availability = [](bool) {};
    cb.log = [&](const std::string& text) { logs << QString::fromStdString(text); };
    cb.constants = [&](const FrameReader::ConstantsInUse& c) { told.push_back(c); };
    MeterEntry entry;
    entry.id = "m";
    entry.device = pty.slavePath().toStdString();
    MeterLink link(entry, cb);
    link.start(1000);
    QCOMPARE(pty.read(5000), QByteArray(1, char(0x22)));
    const auto arrive = [&](const QByteArray& bytes, int64_t nowMs) {
      pty.write(bytes);
      QTRY_VERIFY((link.readable(nowMs, false), pty.unread() == 0));
    };
    const auto frameBytes = exampleFrame().bytes();
    const QByteArray frame(reinterpret_cast<const char*>(frameBytes.data()), static_cast<int>(frameBytes.size()));
    uint8_t command[cl::kMaxCommandSize];
    const QByteArray read(reinterpret_cast<const char*>(command), cl::encodeCommand(cl::kRead, nullptr, command));
    const auto reply = [](uint8_t source, uint32_t counter) {
      uint8_t bytes[cl::kReplySize];
      cl::encodeReply({cl::kRead, cl::kDone, source, counter,
                       {EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF, 0}},
                      bytes);
      return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
    };

    QVERIFY(!link.constantsInUse().told);
    arrive(frame, 1000);
    QCOMPARE(readings, 1);
    QCOMPARE(pty.read(5000, 100), read);  // at the first frame
    arrive(reply(cl::kRecord, 3) + frame, 1500);
    QCOMPARE(told.size(), std::size_t{1});
    QVERIFY(link.constantsInUse().told);
    QCOMPARE(link.constantsInUse().counter, 3u);
    QCOMPARE(readings, 1);  // 1150 W at 230 V, 5 A: more than the built-in factors make
    QCOMPARE(link.rejectedFrames(), 1u);
    const auto fineBytes = meterFrame(3768320, 81920, 5000, -580000, -102400).bytes();  // 1133 W
    const QByteArray fine(reinterpret_cast<const char*>(fineBytes.data()), static_cast<int>(fineBytes.size()));
    arrive(fine, 2000);
    QCOMPARE(readings, 2);
    // The status command waits for the constants' reply: the meter keeps one command at a time.
    const QByteArray status(reinterpret_cast<const char*>(command), cl::encodeCommand(cl::kStatus, nullptr, command));
    QCOMPARE(pty.read(5000, 100), status);
    QCOMPARE(pty.read(200, 50), QByteArray());  // not again within the hour
    arrive(fine, 1000 + MeterLink::constantsReadMs);
    QCOMPARE(pty.read(5000, 100), read);  // hourly
    link.tick(1000 + MeterLink::constantsReadMs + MeterLink::silenceMs);  // silent: offline
    QVERIFY(!link.online());
    (void)pty.read(5000, 100);  // the start byte again
    arrive(fine, 2000 + MeterLink::constantsReadMs + MeterLink::silenceMs);
    QCOMPARE(pty.read(5000, 100), read);  // after a silence the meter may have restarted
    arrive(reply(cl::kBuiltIn, 0), 3000 + MeterLink::constantsReadMs + MeterLink::silenceMs);
    arrive(reply(cl::kBuiltIn, 0), 4000 + MeterLink::constantsReadMs + MeterLink::silenceMs);
    QCOMPARE(told.size(), std::size_t{3});
    QCOMPARE(logs.filter(QStringLiteral("runs on its built-in constants now")),
             QStringList({QStringLiteral("meter m: runs on its built-in constants now; it had calibration record 3 before")}));
  }

  // A meter's line on a pty, with the clock in the test's hands: refused frames are said and
  // counted at once, then at most once a minute while they go on.
  void refusedFramesAreSaidOnceAMinute() {
    Pty pty;
    QVERIFY(pty.isOpen());
    QStringList logs;
    std::vector<uint64_t> counted;
    int readings = 0;
    MeterLink::Callbacks cb;
    cb.reading = [&](const meterData&, int64_t) { ++readings; };
    cb.availability = [](bool) {};
    cb.log = [&](const std::string& text) {
      if (text.find("rejected") != std::string::npos) logs << QString::fromStdString(text);
    };
    cb.rejected = [&](uint64_t n) { counted.push_back(n); };
    MeterEntry entry;
    entry.id = "m";
    entry.device = pty.slavePath().toStdString();
    MeterLink link(entry, cb);
    link.start(1000);
    QCOMPARE(pty.read(5000), QByteArray(1, char(0x22)));
    const auto arrive = [&](const QByteArray& bytes, int64_t nowMs) {
      pty.write(bytes);
      QTRY_VERIFY((link.readable(nowMs, false), pty.unread() == 0));
    };
    const QByteArray burst(39, char(0x80));

    arrive(burst + burst + burst, 1000);
    QCOMPARE(counted, std::vector<uint64_t>{3});
    QVERIFY2(logs.last().startsWith(QStringLiteral("meter m: 3 frames rejected (the last: ")), qPrintable(logs.last()));
    QVERIFY(logs.last().endsWith(QStringLiteral("); 3 since the start")));

    arrive(burst + burst, 30000);  // within the minute: counted, said later
    QCOMPARE(counted.size(), std::size_t{1});
    QCOMPARE(logs.size(), 1);
    QVERIFY(link.nextTickMs() <= 61000);
    link.tick(60999);
    QCOMPARE(counted.size(), std::size_t{1});
    link.tick(61000);
    QCOMPARE(counted, (std::vector<uint64_t>{3, 2}));
    QVERIFY(logs.last().startsWith(QStringLiteral("meter m: 2 frames rejected")));
    QVERIFY(logs.last().endsWith(QStringLiteral("; 5 since the start")));

    const auto frame = exampleFrame().bytes();
    arrive(QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size())), 62000);
    QCOMPARE(readings, 1);
    link.tick(130000);
    link.sayRejected(130000);
    QCOMPARE(counted.size(), std::size_t{2});  // nothing new: nothing said
    QCOMPARE(logs.size(), 2);

    arrive(burst, 131000);  // a minute after the last report: said at once
    QCOMPARE(counted, (std::vector<uint64_t>{3, 2, 1}));
    QVERIFY(logs.last().startsWith(QStringLiteral("meter m: 1 frame rejected")));
  }

  // A noisy line between good frames: said at once, then at most once a minute, in bytes.
  void noiseIsSaidOnceAMinuteInBytes() {
    Pty pty;
    QVERIFY(pty.isOpen());
    QStringList logs;
    int readings = 0;
    MeterLink::Callbacks cb;
    cb.reading = [&](const meterData&, int64_t) { ++readings; };
    cb.availability = [](bool) {};
    cb.log = [&](const std::string& text) {
      if (text.find("no frames") != std::string::npos) logs << QString::fromStdString(text);
    };
    MeterEntry entry;
    entry.id = "m";
    entry.device = pty.slavePath().toStdString();
    MeterLink link(entry, cb);
    link.start(1000);
    QCOMPARE(pty.read(5000), QByteArray(1, char(0x22)));
    const auto arrive = [&](const QByteArray& bytes, int64_t nowMs) {
      pty.write(bytes);
      QTRY_VERIFY((link.readable(nowMs, false), pty.unread() == 0));
    };
    const auto bytes = exampleFrame().bytes();
    const QByteArray frame(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    const QByteArray noise(100, char(0x00));

    arrive(noise, 1000);
    QCOMPARE(logs.size(), 1);
    QCOMPARE(logs.last(), QStringLiteral("meter m: bytes arrive that are no frames; is this a meter? (100 bytes, 100 since "
                                         "the line opened)"));
    for (int i = 0; i < 30; ++i) arrive(frame + noise, 2000 + 1000 * i);  // a frame between each
    QCOMPARE(readings, 30);
    QCOMPARE(logs.size(), 1);
    arrive(frame + noise, 61000);
    QCOMPARE(logs.size(), 2);
    QCOMPARE(logs.last(), QStringLiteral("meter m: bytes arrive that are no frames; is this a meter? (3100 bytes, 3200 "
                                         "since the line opened)"));
  }

  // Each line's refused frames and bytes of no frame, the database's state and the build, as
  // /metrics serves them.
  void metricsSayEachLineAndTheDatabase() {
    const quint16 port = freeLoopbackPort();
    Metrics metrics(BrokerAddress{"127.0.0.1", port});
    const auto scrape = [&] {
      QTcpSocket socket;
      socket.connectToHost(QStringLiteral("127.0.0.1"), port);
      if (!socket.waitForConnected(10000)) return QByteArray();
      socket.write("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
      QByteArray page;
      while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000)) page += socket.readAll();
      return page + socket.readAll();
    };
    MeterEntry e;
    e.id = "m1";
    e.device = "/dev/x";
    metrics.meterAdded(0, e, {});
    GatewayStatus s;
    s.gatewayId = "g";
    s.meters.push_back({"m1", true, "/dev/x", 5, 3, 120});
    metrics.status(s);
    QByteArray page = scrape();
    QVERIFY2(page.contains("acmeter_rejected_frames_total{meter=\"m1\"} 3\n"), page.constData());
    QVERIFY2(page.contains("acmeter_noise_bytes_total{meter=\"m1\"} 120\n"), page.constData());
    QVERIFY2(page.contains("acmeter_gateway_database_ok 1\n"), page.constData());
    QVERIFY2(page.contains("acmeter_build_info{version=\""), page.constData());
    s.meters.front().noiseBytes = 150;
    s.databaseProblem = "COMMIT: database or disk is full";
    s.readingsHeld = 4;
    metrics.status(s);
    page = scrape();
    QVERIFY2(page.contains("acmeter_noise_bytes_total{meter=\"m1\"} 150\n"), page.constData());
    QVERIFY2(page.contains("acmeter_gateway_database_ok 0\n"), page.constData());
    QVERIFY2(page.contains("acmeter_gateway_readings_held 4\n"), page.constData());
    metrics.meterRemoved(0);
    page = scrape();
    QVERIFY2(!page.contains("acmeter_noise_bytes_total{meter=\"m1\"}"), page.constData());
  }

  void aStoreThatCannotBeOpenedSaysWhy() {
    try {
      ReadingStore store("/proc/no-such-dir/acmeter.sqlite");
      QFAIL("opened");
    } catch (const std::runtime_error& e) {
      QVERIFY2(std::string(e.what()) == "cannot open /proc/no-such-dir/acmeter.sqlite: No such file or directory",
               e.what());
    }
  }
};

QTEST_GUILESS_MAIN(GatewayPartsTest)
#include "test_gatewayParts.moc"
