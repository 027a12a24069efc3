// acgate into a real PostgreSQL server that the test starts: two gateways into one database,
// the server stopped and started, a gateway killed between the server's commit and its local
// mark, a wrong password, a server that never answers, a bad connection string, a schema newer
// than acgate knows. Every reading reaches the server once, in order, equal to the local one.
#include <QtTest>
#include <algorithm>
#include <memory>

#include "broker.h"
#include "gatewayRun.h"
#include "pgServer.h"
#include "postgres/sink.h"
#include "simMeter.h"
#include "sqliteDb.h"

namespace {

constexpr int waitMs = 60000;
const QByteArray waiting = "readings wait in the local database";

QString quotedToml(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }
QString quoted(const QString& text) { return QLatin1Char('\'') + QString(text).replace('\'', "''") + '\''; }

int pgCount(const PgServer& pg, const QString& meter = {}) {
  const auto rows = pg.query(QStringLiteral("SELECT count(*) FROM acmeter.readings WHERE %1 = '' OR meter = %1")
                                 .arg(quoted(meter)));
  return rows.isEmpty() ? 0 : rows.front().value(0).toInt();
}

// Empty when the server holds a meter's local readings exactly once each, from one gateway,
// seq contiguous from 1, every value equal; else what differs.
QString compareWithLocal(const PgServer& pg, const QString& db, const QString& meter) {
  const QVector<StoredReading> local = storedReadings(db, meter);
  const auto remote = pg.query(
      QStringLiteral("SELECT seq, to_char(time_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), vrms, irms, "
                     "freq, p, q, s, pf, energy_import, energy_export, reactive_energy_lagging, "
                     "reactive_energy_leading, gateway FROM acmeter.readings WHERE meter = %1 ORDER BY seq")
          .arg(quoted(meter)));
  if (local.isEmpty()) return meter + QStringLiteral(": no local readings");
  if (remote.size() != local.size())
    return meter + QStringLiteral(": %1 readings in PostgreSQL, %2 local").arg(remote.size()).arg(local.size());
  for (int i = 0; i < local.size(); ++i) {
    const StoredReading& l = local[i];
    const QStringList& r = remote[i];
    const double want[] = {l.vrms, l.irms, l.freq, l.p, l.q, l.s, l.pf, l.energyImport, l.energyExport, l.lagging, l.leading};
    if (r[0].toLongLong() != i + 1 || l.seq != i + 1) return meter + QStringLiteral(": seq %1 at %2").arg(r[0]).arg(i);
    if (r[1] != l.time) return meter + QStringLiteral(": time %1, local %2").arg(r[1], l.time);
    for (int k = 0; k < 11; ++k) {
      if (r[2 + k].toDouble() != want[k])
        return meter + QStringLiteral(": seq %1 column %2: %3, local %4").arg(i + 1).arg(k).arg(r[2 + k]).arg(want[k], 0, 'g', 17);
    }
    if (r[13] != remote[0][13]) return meter + QStringLiteral(": two gateways");
  }
  return {};
}

}  // namespace

class GatewayFleetTest : public QObject {
  Q_OBJECT

 private:
  FolderPerTest dir_;
  std::unique_ptr<PgServer> pg_;
  std::vector<std::unique_ptr<SimMeter>> sims_;
  QString runtime() const { return dir_->runtime(); }
  QString db() const { return dir_->db(); }

  bool startSims(const QStringList& names) {
    for (const QString& name : names) {
      sims_.push_back(std::make_unique<SimMeter>(runtime(), name));
      if (!sims_.back()->start({QStringLiteral("--irms"), QString::number(1 + sims_.size())})) {
        qWarning() << sims_.back()->error();
        return false;
      }
    }
    return true;
  }
  QStringList args(const QString& database, const QStringList& meters, const QString& password,
                   const QString& conninfo = {}) const {
    QStringList a{QStringLiteral("--db"), database, QStringLiteral("--pg"), conninfo.isEmpty() ? pg_->conninfo() : conninfo};
    if (!password.isEmpty()) a << QStringLiteral("--pg-password-file") << pg_->passwordFile(password);
    for (const QString& m : meters) a << QStringLiteral("sim:") + m;
    return a;
  }
  // A gateway that follows `follow` and runs until the server holds the readings of `meter`
  // that were there before it started, and some more while it is followed.
  void drainWith(GatewayRun& gw, const QString& meter, const QString& follow) {
    QVERIFY(gw.start(args(db(), {follow}, pg_->password())));
    const int target = storedReadings(db(), meter).size() + (meter == follow ? 2 : 0);
    QVERIFY2(QTest::qWaitFor([&] { return pgCount(*pg_, meter) >= target; }, waitMs), gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
  }
  // No line of the gateway's PostgreSQL messages comes twice.
  static QString repeatedLine(const QByteArray& log) {
    QList<QByteArray> seen;
    for (const QByteArray& line : log.split('\n')) {
      if (!line.contains("PostgreSQL:")) continue;
      if (seen.contains(line)) return QString::fromUtf8(line);
      seen << line;
    }
    return {};
  }

 private slots:
  void init() {
    QVERIFY(dir_.renew());
    pg_ = std::make_unique<PgServer>();
    QVERIFY2(pg_->start(), qPrintable(pg_->error()));
  }
  void cleanup() {
    sims_.clear();
    pg_.reset();
    dir_.remove();
  }

  void twoGatewaysIntoOneDatabase() {
    const QStringList a{QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("a3")};
    const QStringList b{QStringLiteral("b1"), QStringLiteral("b2"), QStringLiteral("b3")};
    QVERIFY(startSims(a + b));
    TestFolder other;
    QVERIFY(other.valid());
    GatewayRun ga(runtime()), gb(runtime());
    QVERIFY(ga.start(args(db(), a, pg_->password())));
    QVERIFY(gb.start(args(other.db(), b, pg_->password())));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   const QStringList all = a + b;
                   return std::all_of(all.begin(), all.end(), [&](const QString& m) { return pgCount(*pg_, m) >= 5; });
                 },
                 waitMs),
             ga.log() + gb.log());
    QVERIFY(ga.terminate());
    QVERIFY(gb.terminate());
    QCOMPARE(ga.exitCode(), 0);
    QCOMPARE(gb.exitCode(), 0);
    QVERIFY2(ga.log().contains("PostgreSQL: connected"), ga.log().constData());
    for (const QString& m : a) QVERIFY2(compareWithLocal(*pg_, db(), m).isEmpty(), qPrintable(compareWithLocal(*pg_, db(), m)));
    for (const QString& m : b)
      QVERIFY2(compareWithLocal(*pg_, other.db(), m).isEmpty(), qPrintable(compareWithLocal(*pg_, other.db(), m)));
    // Two gateways, six meters, each meter under one of them; the view holds every reading.
    QCOMPARE(pg_->query(QStringLiteral("SELECT count(*) FROM acmeter.gateways")).value(0).value(0), QStringLiteral("2"));
    QCOMPARE(pg_->query(QStringLiteral("SELECT count(*), count(DISTINCT gateway) FROM acmeter.meters")).value(0),
             QStringList({QStringLiteral("6"), QStringLiteral("2")}));
    QCOMPARE(pg_->query(QStringLiteral("SELECT count(*) FROM acmeter.meter_readings")).value(0).value(0),
             QString::number(pgCount(*pg_)));
    QCOMPARE(pg_->query(QStringLiteral("SELECT max(version) FROM acmeter.schema_version")).value(0).value(0),
             QStringLiteral("2"));
  }

  void serverStoppedForTenSecondsAndStarted() {
    QVERIFY(startSims({QStringLiteral("m1")}));
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args(db(), {QStringLiteral("m1")}, pg_->password())));
    QVERIFY2(QTest::qWaitFor([&] { return pgCount(*pg_) >= 3; }, waitMs), gw.log().constData());
    QVERIFY(pg_->stop());
    const int before = storedReadings(db()).size();
    // Down for ten of the meter's readings (one a second): the gateway tries again meanwhile.
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(db()).size() >= before + 10; }, waitMs), gw.log().constData());
    QVERIFY2(gw.waitForLog(waiting), gw.log().constData());
    QVERIFY2(repeatedLine(gw.log()).isEmpty(), qPrintable(repeatedLine(gw.log())));
    QVERIFY(storedReadings(db()).size() > before);  // local storage went on
    const int mark = gw.log().size();
    QVERIFY2(pg_->start(), qPrintable(pg_->error()));
    QVERIFY2(gw.waitForLog("PostgreSQL: connected again", waitMs, mark), gw.log().constData());
    const int target = storedReadings(db()).size();
    QVERIFY2(QTest::qWaitFor([&] { return pgCount(*pg_) >= target; }, waitMs), gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QVERIFY2(compareWithLocal(*pg_, db(), QStringLiteral("m1")).isEmpty(),
             qPrintable(compareWithLocal(*pg_, db(), QStringLiteral("m1"))));
  }

  // As a primary that became a standby after a failover: every transaction read-only.
  void readOnlyServer() {
    const QString m = QStringLiteral("r1");
    QVERIFY(startSims({m}));
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args(db(), {m}, pg_->password())));
    QVERIFY2(QTest::qWaitFor([&] { return pgCount(*pg_, m) >= 2; }, waitMs), gw.log().constData());
    QString error;
    pg_->query(QStringLiteral("ALTER DATABASE fleet SET default_transaction_read_only = on; SELECT "
                              "pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'acgate'"),
               &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(gw.waitForLog("in a read-only transaction; " + waiting, waitMs),
             gw.log().constData());
    const int held = pgCount(*pg_, m);
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(db(), m).size() >= held + 4; }, waitMs), gw.log().constData());
    QCOMPARE(pgCount(*pg_, m), held);
    const int mark = gw.log().size();
    pg_->query(QStringLiteral("ALTER DATABASE fleet RESET default_transaction_read_only"), &error, QStringLiteral("postgres"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(gw.waitForLog("PostgreSQL: connected again", waitMs, mark), gw.log().constData());
    QVERIFY2(repeatedLine(gw.log()).isEmpty(), qPrintable(repeatedLine(gw.log())));
    const int target = storedReadings(db(), m).size();
    QVERIFY2(QTest::qWaitFor([&] { return pgCount(*pg_, m) >= target; }, waitMs), gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QVERIFY2(compareWithLocal(*pg_, db(), m).isEmpty(), qPrintable(compareWithLocal(*pg_, db(), m)));
  }

  void killedBetweenTheServersCommitAndTheLocalMark() {
    const QString m = QStringLiteral("k1");
    QVERIFY(startSims({m}));
    GatewayRun gw(runtime());
    gw.setProgram(QStringLiteral(AC_GATEWAY_PG_KILL), {QStringLiteral("3")});
    QVERIFY(gw.start(args(db(), {m}, pg_->password())));
    QVERIFY(gw.waitForExit(waitMs));
    QCOMPARE(gw.exitStatus(), QProcess::CrashExit);
    // The server holds more than the local mark says.
    const int held = pgCount(*pg_, m);
    QVERIFY(held > 0);
    QVERIFY2(storedForwarded(db(), QStringLiteral("postgres"), m) < held, gw.log().constData());

    GatewayRun again(runtime());
    drainWith(again, m, m);
    QVERIFY2(compareWithLocal(*pg_, db(), m).isEmpty(), qPrintable(compareWithLocal(*pg_, db(), m)));
  }

  // As after a power cut: the server holds more batches than the local marks say (the first
  // batch after the start goes the safe way, the second does not).
  void marksLostOverManyBatches() {
    const QString m = QStringLiteral("f1");
    const int frames = static_cast<int>(PgSink::batchRows * 3 / 2);
    sims_.push_back(std::make_unique<SimMeter>(runtime(), m));
    QVERIFY(sims_.back()->start({QStringLiteral("--fast"), QStringLiteral("--frames"), QString::number(frames)}));
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args(db(), {m}, pg_->password())));
    // A simulator built with the sanitizers makes a few thousand frames a second.
    QVERIFY2(QTest::qWaitFor([&] { return pgCount(*pg_, m) >= frames; }, 3 * waitMs), gw.log().constData());
    QVERIFY(gw.terminate());
    {
      sqlite::Database d(QFile::encodeName(db()).toStdString());
      d.exec("UPDATE sink_forwarded SET seq = 0");
    }
    GatewayRun again(runtime());
    QVERIFY(again.start(args(db(), {QStringLiteral("gone")}, pg_->password())));
    const qint64 newest = storedReadings(db(), m).size();
    QVERIFY2(QTest::qWaitFor([&] { return storedForwarded(db(), QStringLiteral("postgres"), m) == newest; }, waitMs),
             again.log().constData());
    QVERIFY(again.terminate());
    QVERIFY2(!again.log().contains("duplicate key"), again.log().constData());
    QVERIFY2(compareWithLocal(*pg_, db(), m).isEmpty(), qPrintable(compareWithLocal(*pg_, db(), m)));
  }

  void wrongPasswordIsSaidOnceAndTheReadingsWait() {
    const QString m = QStringLiteral("w1");
    QVERIFY(startSims({m}));
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args(db(), {m}, QStringLiteral("not-the-password"))));
    QVERIFY2(gw.waitForLog("password authentication failed for user \"acgate\"", waitMs), gw.log().constData());
    // It tries again after 1 and 2 s: three logins refused, as the server says.
    QVERIFY2(QTest::qWaitFor([&] { return pg_->log().count("password authentication failed") >= 3; }, waitMs),
             pg_->log().constData());
    QCoreApplication::processEvents();  // what the gateway wrote before its third try
    QCOMPARE(gw.log().count("password authentication failed"), 1);
    QVERIFY(!storedReadings(db(), m).isEmpty());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QCOMPARE(storedForwarded(db(), QStringLiteral("postgres"), m), 0);

    GatewayRun again(runtime());
    drainWith(again, m, m);
    QVERIFY2(compareWithLocal(*pg_, db(), m).isEmpty(), qPrintable(compareWithLocal(*pg_, db(), m)));
  }

  void serverThatNeverAnswers() {
    const QString m = QStringLiteral("n1");
    QVERIFY(startSims({m}));
    SilentListener silent;
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args(db(), {m}, pg_->password(),
                          QStringLiteral("host=127.0.0.1 port=%1 dbname=fleet user=acgate connect_timeout=2")
                              .arg(silent.port()))));
    QVERIFY2(gw.waitForLog("no answer within 2 s (connect_timeout); " + waiting, waitMs), gw.log().constData());
    const int before = storedReadings(db(), m).size();
    // Its third connection: the second one has had no answer either.
    QVERIFY2(QTest::qWaitFor([&] { return silent.connections() >= 3; }, waitMs), gw.log().constData());
    QCoreApplication::processEvents();  // what the gateway wrote before its third connection
    QCOMPARE(gw.log().count("no answer"), 1);
    QVERIFY(storedReadings(db(), m).size() > before);
    QElapsedTimer t;
    t.start();
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QVERIFY2(t.elapsed() < 20000, "the stop waits for the silent server");

    GatewayRun again(runtime());
    drainWith(again, m, QStringLiteral("gone"));  // its backlog goes, though no longer followed
    QVERIFY2(compareWithLocal(*pg_, db(), m).isEmpty(), qPrintable(compareWithLocal(*pg_, db(), m)));
  }

  void badConninfo_data() {
    QTest::addColumn<QString>("conninfo");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("no value") << "host" << QByteArray("--pg: missing \"=\" after \"host\"");
    QTest::newRow("unknown key") << "hots=db1" << QByteArray("--pg: invalid connection option \"hots\"");
    QTest::newRow("open quote") << "host='db1" << QByteArray("--pg: unterminated quoted string");
    QTest::newRow("password") << "host=db1 password=x" << QByteArray("--pg: the connection string holds a password");
    QTest::newRow("password in a URI") << "postgresql://acgate:x@db1/fleet"
                                       << QByteArray("--pg: the connection string holds a password");
    QTest::newRow("client key passphrase") << "host=db1 sslpassword=x"
                                           << QByteArray("--pg: the connection string holds an sslpassword");
    QTest::newRow("empty") << "" << QByteArray("--pg: empty connection string");
  }
  void badConninfo() {
    QFETCH(QString, conninfo);
    QFETCH(QByteArray, message);
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db(), QStringLiteral("--pg"), conninfo, QStringLiteral("sim:x")}));
    QVERIFY(gw.waitForExit());
    QCOMPARE(gw.exitCode(), 2);
    QVERIFY2(gw.log().contains(message), gw.log().constData());
    QVERIFY(!QFile::exists(db()));
  }

  void fromTheConfigurationFile() {
    const QString m = QStringLiteral("c1");
    QVERIFY(startSims({m}));
    const QString config = dir_->path(QStringLiteral("acgate.toml"));
    QFile f(config);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("database = %1\n[postgres]\nconninfo = %2\npassword_file = %3\n"
                           "[[meter]]\nport = \"sim:%4\"\nname = \"Kitchen\"\n")
                .arg(quotedToml(db()), quotedToml(pg_->conninfo()), quotedToml(pg_->passwordFile(pg_->password())), m)
                .toUtf8());
    f.close();
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--config"), config}));
    QVERIFY2(QTest::qWaitFor([&] { return pgCount(*pg_, m) >= 2; }, waitMs), gw.log().constData());
    QVERIFY(gw.terminate());
    QVERIFY2(compareWithLocal(*pg_, db(), m).isEmpty(), qPrintable(compareWithLocal(*pg_, db(), m)));
    QCOMPARE(pg_->query(QStringLiteral("SELECT name FROM acmeter.meters WHERE meter = 'c1'")).value(0).value(0),
             QStringLiteral("Kitchen"));

    // A password in the file's connection string is refused too, with the file, line and key.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[postgres]\nconninfo = \"host=db1 password=x\"\n[[meter]]\nport = \"sim:c1\"\n");
    f.close();
    GatewayRun bad(runtime());
    QVERIFY(bad.start({QStringLiteral("--config"), config}));
    QVERIFY(bad.waitForExit());
    QCOMPARE(bad.exitCode(), 2);
    QVERIFY2(bad.log().contains("acgate.toml:2: postgres.conninfo: the connection string holds a password"),
             bad.log().constData());
  }

  void newerSchemaIsLeftAlone() {
    QString error;
    pg_->query(QStringLiteral("SET ROLE acgate; CREATE SCHEMA acmeter; "
                              "CREATE TABLE acmeter.schema_version(version integer NOT NULL); "
                              "INSERT INTO acmeter.schema_version VALUES (3); CREATE TABLE acmeter.readings(x integer)"),
               &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString m = QStringLiteral("s1");
    QVERIFY(startSims({m}));
    GatewayRun gw(runtime());
    QVERIFY(gw.start(args(db(), {m}, pg_->password())));
    QVERIFY2(gw.waitForLog("PostgreSQL: the database's schema acmeter is of version 3, newer than this acgate knows "
                           "(2); it is left alone",
                           waitMs),
             gw.log().constData());
    QVERIFY2(QTest::qWaitFor([&] { return storedReadings(db(), m).size() >= 2; }, waitMs), gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QCOMPARE(pg_->query(QStringLiteral("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM "
                                       "information_schema.tables WHERE table_schema = 'acmeter'"))
                 .value(0)
                 .value(0),
             QStringLiteral("readings,schema_version"));
    QCOMPARE(pg_->query(QStringLiteral("SELECT count(*) FROM information_schema.columns WHERE table_schema = "
                                       "'acmeter' AND table_name = 'readings'"))
                 .value(0)
                 .value(0),
             QStringLiteral("1"));
    QCOMPARE(pg_->query(QStringLiteral("SELECT version FROM acmeter.schema_version")).value(0).value(0),
             QStringLiteral("3"));
  }
};

QTEST_GUILESS_MAIN(GatewayFleetTest)
#include "test_gatewayFleet.moc"
