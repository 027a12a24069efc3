// acgate's readings over days on a real PostgreSQL server: a database of the previous schema
// version upgraded in place; two gateways whose outage backlog spans a day (and so a
// partition) boundary, with late readings into rollups already made and marks lost; the
// rollups against a recomputation from the raw readings; acgate --reconcile, clean and with a
// difference put there; raw readings dropped by whole partitions after the retention, their
// rollups kept.
#include <QtTest>
#include <memory>

#include "gatewayRun.h"
#include "pgServer.h"
#include "postgres/schema.h"
#include "sqliteDb.h"

namespace {

constexpr int waitMs = 60000;

QString quoted(const QString& text) { return QLatin1Char('\'') + QString(text).replace('\'', "''") + '\''; }
QString quotedToml(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

QString one(const QVector<QStringList>& rows) { return rows.value(0).value(0); }

// Fabricated readings of `meter` with seq first..last, one a second from `start` (seq 1 at
// `start`), 1 Wh imported and 0.5 Wh exported each; appended to the gateway's database with
// its energy totals, as acgate would have stored them.
void fabricate(const QString& db, const QString& meter, int first, int last, const QDateTime& start) {
  sqlite::Database d(QFile::encodeName(db).toStdString());
  sqlite::Statement ins = d.prepare(
      "INSERT INTO readings(meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, published, energy_import, "
      "energy_export, reactive_energy_lagging, reactive_energy_leading) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, "
      "?9, 0, ?10, ?11, 0, 0)");
  d.exec("BEGIN");
  QString time;
  for (int seq = first; seq <= last; ++seq) {
    time = start.addSecs(seq - 1).addMSecs(123).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
    const double v = 229 + (seq % 7) * 0.25, i = 1 + (seq % 5) * 0.5, p = -v * i * 0.9;
    ins.run(meter.toStdString(), static_cast<int64_t>(seq), time.toStdString(), v, i, 49.9 + (seq % 3) * 0.05, p,
            -p / 0.9, 0.9 - (seq % 4) * 0.01, seq * 0.001, seq * 0.0005);
  }
  sqlite::Statement totals = d.prepare(
      "INSERT INTO energy_totals(meter, last_seq, time_utc, energy_import, energy_export, reactive_energy_lagging, "
      "reactive_energy_leading, published_seq, reserved_seq) VALUES(?1, ?2, ?3, ?4, ?5, 0, 0, ?2, ?2) "
      "ON CONFLICT(meter) DO UPDATE SET last_seq = excluded.last_seq, time_utc = excluded.time_utc, "
      "energy_import = excluded.energy_import, energy_export = excluded.energy_export, "
      "published_seq = excluded.published_seq, reserved_seq = excluded.reserved_seq");
  totals.run(meter.toStdString(), static_cast<int64_t>(last), time.toStdString(), last * 0.001, last * 0.0005);
  d.exec("COMMIT");
}

// A recomputation of one resolution from the raw readings (`period` from time_utc): how many
// of its rows differ from the rollup's (or are missing from either).
QString rollupMismatch(const PgServer& pg, const QString& table, const QString& period) {
  const QString sql = QStringLiteral(R"sql(
WITH d AS (
  SELECT gateway, meter, seq, time_utc, vrms, irms, freq, p, pf,
         energy_import - coalesce(lag(energy_import) OVER w, CASE WHEN seq = 1 THEN 0 ELSE energy_import END) AS di,
         energy_export - coalesce(lag(energy_export) OVER w, CASE WHEN seq = 1 THEN 0 ELSE energy_export END) AS de
  FROM acmeter.readings WINDOW w AS (PARTITION BY gateway, meter ORDER BY seq)),
x AS (
  SELECT gateway, meter, %2 AS period, count(*) AS n, min(vrms) AS vmin, max(vrms) AS vmax, sum(vrms) AS vsum,
         min(irms) AS imin, max(irms) AS imax, sum(irms) AS isum, min(freq) AS fmin, max(freq) AS fmax, sum(freq) AS fsum,
         min(p) AS pmin, max(p) AS pmax, sum(p) AS psum, min(pf) AS pfmin, max(pf) AS pfmax, sum(pf) AS pfsum,
         sum(di) AS ei, sum(de) AS ee
  FROM d GROUP BY 1, 2, 3)
SELECT count(*) FROM x FULL JOIN acmeter.%1 r USING (gateway, meter, period)
WHERE r.readings IS DISTINCT FROM x.n OR r.vrms_min IS DISTINCT FROM x.vmin OR r.vrms_max IS DISTINCT FROM x.vmax
   OR r.irms_min IS DISTINCT FROM x.imin OR r.irms_max IS DISTINCT FROM x.imax
   OR r.freq_min IS DISTINCT FROM x.fmin OR r.freq_max IS DISTINCT FROM x.fmax
   OR r.p_min IS DISTINCT FROM x.pmin OR r.p_max IS DISTINCT FROM x.pmax
   OR r.pf_min IS DISTINCT FROM x.pfmin OR r.pf_max IS DISTINCT FROM x.pfmax
   OR NOT abs(r.vrms_sum - x.vsum) < 1e-6 OR NOT abs(r.irms_sum - x.isum) < 1e-6 OR NOT abs(r.freq_sum - x.fsum) < 1e-6
   OR NOT abs(r.p_sum - x.psum) < 1e-6 OR NOT abs(r.pf_sum - x.pfsum) < 1e-9
   OR NOT abs(r.energy_import - x.ei) < 1e-9 OR NOT abs(r.energy_export - x.ee) < 1e-9
)sql")
                          .arg(table, period);
  QString error;
  const QString n = one(pg.query(sql, &error));
  return error.isEmpty() ? n : error;
}

}  // namespace

class GatewayFleetHistoryTest : public QObject {
  Q_OBJECT

 private:
  FolderPerTest dir_;
  std::unique_ptr<PgServer> pg_;
  QString runtime() const { return dir_->runtime(); }

  QStringList pgArgs(const QString& db) const {
    return {QStringLiteral("--db"), db, QStringLiteral("--pg"), pg_->conninfo(), QStringLiteral("--pg-password-file"),
            pg_->passwordFile(pg_->password())};
  }
  // A gateway's database as acgate makes it (its gateway id, its tables), without readings.
  void makeLocal(const QString& db) {
    GatewayRun gw(runtime());
    QVERIFY(gw.start({QStringLiteral("--db"), db, QStringLiteral("sim:absent")}));
    QVERIFY2(QTest::qWaitFor([&] { return gw.log().contains("no --mqtt"); }, waitMs), gw.log().constData());
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
  }
  int pgCount(const QString& meter) const {
    return one(pg_->query(QStringLiteral("SELECT count(*) FROM acmeter.readings WHERE meter = %1").arg(quoted(meter))))
        .toInt();
  }
  // Runs gateways until the server holds `rows` readings of each meter, and their rollups
  // are folded.
  void forward(const QStringList& dbs, const QStringList& meters, int rows, const QStringList& extra = {}) {
    std::vector<std::unique_ptr<GatewayRun>> gws;
    for (const QString& db : dbs) {
      gws.push_back(std::make_unique<GatewayRun>(runtime()));
      QVERIFY(gws.back()->start(pgArgs(db) + extra + QStringList{QStringLiteral("sim:absent")}));
    }
    QByteArray logs;
    const auto all = [&] {
      return std::all_of(meters.begin(), meters.end(), [&](const QString& m) { return pgCount(m) >= rows; });
    };
    const bool done = QTest::qWaitFor(all, waitMs);
    for (auto& gw : gws) logs += gw->log();
    QVERIFY2(done, logs.constData());
    // Folded within a few seconds of the readings.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   return one(pg_->query(QStringLiteral("SELECT count(*) FROM acmeter.rollup_state s JOIN "
                                                        "acmeter.meters m USING (gateway, meter) WHERE m.last_seq > "
                                                        "s.rolled_seq"))) == QLatin1String("0") &&
                          one(pg_->query(QStringLiteral("SELECT count(*) FROM acmeter.meters m WHERE NOT EXISTS "
                                                        "(SELECT 1 FROM acmeter.rollup_state s WHERE s.gateway = "
                                                        "m.gateway AND s.meter = m.meter)"))) == QLatin1String("0");
                 },
                 waitMs),
             logs.constData());
    for (auto& gw : gws) {
      QVERIFY(gw->terminate());
      QCOMPARE(gw->exitCode(), 0);
    }
  }
  // acgate --reconcile DAY on a gateway's database: its exit code and what it printed.
  int reconcile(const QString& db, const QDate& day, QByteArray& out) {
    QProcess p;
    p.start(QStringLiteral(AC_GATEWAY), pgArgs(db) + QStringList{QStringLiteral("--reconcile"), day.toString(Qt::ISODate)});
    if (!p.waitForFinished(waitMs)) return -1;
    out = p.readAllStandardOutput() + p.readAllStandardError();
    return p.exitCode();
  }

 private slots:
  void init() {
    QVERIFY(dir_.renew());
    pg_ = std::make_unique<PgServer>();
    QVERIFY2(pg_->start(), qPrintable(pg_->error()));
  }
  void cleanup() {
    pg_.reset();
    dir_.remove();
  }

  void outageBacklogAcrossADayBoundary() {
    TestFolder other;
    QVERIFY(other.valid());
    const QString a = dir_->db(), b = other.db();
    makeLocal(a);
    makeLocal(b);
    const QDate first = QDateTime::currentDateTimeUtc().date().addDays(-2);
    // h1 from 23:55:00, h2 from 23:58:20: ten minutes each, over midnight.
    const QDateTime h1Start(first, QTime(23, 55, 0), Qt::UTC), h2Start(first, QTime(23, 58, 20), Qt::UTC);
    fabricate(a, QStringLiteral("h1"), 1, 150, h1Start);
    fabricate(b, QStringLiteral("h2"), 1, 90, h2Start);
    forward({a, b}, {QStringLiteral("h1"), QStringLiteral("h2")}, 90);
    QCOMPARE(pgCount(QStringLiteral("h1")), 150);
    // The outage: what came meanwhile waits locally, then goes; it falls into the minute whose
    // rollup is made already, and beyond midnight. Gateway a lost its marks as well (as after
    // a power cut) and sends everything again.
    fabricate(a, QStringLiteral("h1"), 151, 600, h1Start);
    fabricate(b, QStringLiteral("h2"), 91, 600, h2Start);
    QCOMPARE(alterDatabase(a, QStringLiteral("UPDATE sink_forwarded SET seq = 0")), QString());
    forward({a, b}, {QStringLiteral("h1"), QStringLiteral("h2")}, 600);

    // Every reading once.
    for (const QString& m : {QStringLiteral("h1"), QStringLiteral("h2")}) {
      QCOMPARE(pg_->query(QStringLiteral("SELECT count(*), count(DISTINCT seq), min(seq), max(seq) FROM acmeter.readings "
                                         "WHERE meter = %1")
                              .arg(quoted(m)))
                   .value(0),
               QStringList({QStringLiteral("600"), QStringLiteral("600"), QStringLiteral("1"), QStringLiteral("600")}));
    }
    // In two day partitions.
    const QString p1 = QStringLiteral("readings_") + first.toString(QStringLiteral("yyyyMMdd"));
    const QString p2 = QStringLiteral("readings_") + first.addDays(1).toString(QStringLiteral("yyyyMMdd"));
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT count(*) FROM acmeter.%1 WHERE meter = 'h1'").arg(p1))),
             QStringLiteral("300"));
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT count(*) FROM acmeter.%1 WHERE meter = 'h1'").arg(p2))),
             QStringLiteral("300"));
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT relkind FROM pg_class WHERE oid = 'acmeter.readings'::regclass"))),
             QStringLiteral("p"));

    // The rollups are those of the raw readings.
    QCOMPARE(rollupMismatch(*pg_, QStringLiteral("rollup_minute"), QStringLiteral("date_trunc('minute', time_utc)")),
             QStringLiteral("0"));
    QCOMPARE(rollupMismatch(*pg_, QStringLiteral("rollup_quarter"),
                            QStringLiteral("date_bin('15 minutes', time_utc, timestamptz '2000-01-01 00:00:00+00')")),
             QStringLiteral("0"));
    QCOMPARE(rollupMismatch(*pg_, QStringLiteral("rollup_day"), QStringLiteral("date_trunc('day', time_utc, 'UTC')")),
             QStringLiteral("0"));
    // h1's first day: readings 1 to 300, 1 Wh each (seq 1 counts from 0).
    QCOMPARE(pg_->query(QStringLiteral("SELECT readings, round(energy_import * 1000), round(energy_export * 10000) FROM "
                                       "acmeter.readings_1d WHERE meter = 'h1' ORDER BY period"))
                 .value(0),
             QStringList({QStringLiteral("300"), QStringLiteral("300"), QStringLiteral("1500")}));
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT count(*) FROM acmeter.readings_15m WHERE meter = 'h1'"))),
             QStringLiteral("2"));

    // Reconciled: no difference on either day, for either gateway.
    for (const QString& db : {a, b}) {
      for (const QDate& day : {first, first.addDays(1)}) {
        QByteArray out;
        QCOMPARE(reconcile(db, day, out), 0);
        QVERIFY2(out.contains("1 meters, 0 differences over 1 Wh"), out.constData());
      }
    }
    // A difference put there is found.
    pg_->query(QStringLiteral("UPDATE acmeter.rollup_day SET energy_import = energy_import + 0.002 WHERE meter = 'h2' "
                              "AND period = '%1 00:00:00+00'")
                   .arg(first.addDays(1).toString(Qt::ISODate)));
    QByteArray out;
    QCOMPARE(reconcile(b, first.addDays(1), out), 1);
    QVERIFY2(out.contains(first.addDays(1).toString(Qt::ISODate).toUtf8() +
                          " h2 energy_import: local less central -2.0 Wh"),
             out.constData());
    QVERIFY2(out.contains("1 meters, 1 differences over 1 Wh"), out.constData());
    QCOMPARE(reconcile(b, first, out), 0);
  }

  void upgradeOfAnUnpartitionedTable() {
    // A database of version 1 with readings of a gateway that no longer sends.
    const QDate day = QDateTime::currentDateTimeUtc().date().addDays(-3);
    QString error;
    pg_->query(QStringLiteral(R"sql(
SET ROLE acgate;
CREATE SCHEMA acmeter;
CREATE TABLE acmeter.schema_version(version integer NOT NULL);
INSERT INTO acmeter.schema_version VALUES (1);
CREATE TABLE acmeter.gateways(id text PRIMARY KEY, name text NOT NULL,
  first_seen timestamptz NOT NULL DEFAULT now(), last_seen timestamptz NOT NULL DEFAULT now());
CREATE TABLE acmeter.meters(gateway text NOT NULL REFERENCES acmeter.gateways(id), meter text NOT NULL,
  name text NOT NULL, first_seen timestamptz NOT NULL, last_seen timestamptz NOT NULL, PRIMARY KEY (gateway, meter));
CREATE TABLE acmeter.readings(gateway text NOT NULL, meter text NOT NULL, seq bigint NOT NULL,
  time_utc timestamptz NOT NULL, vrms double precision, irms double precision, freq double precision,
  p double precision, q double precision, s double precision, pf double precision,
  energy_import double precision, energy_export double precision,
  reactive_energy_lagging double precision, reactive_energy_leading double precision,
  stored_at timestamptz NOT NULL DEFAULT clock_timestamp(), PRIMARY KEY (gateway, meter, seq));
CREATE INDEX readings_meter_time ON acmeter.readings(meter, time_utc);
CREATE VIEW acmeter.meter_readings AS
  SELECT r.meter, m.name AS meter_name, r.time_utc, r.gateway, r.seq, r.vrms, r.irms, r.freq, r.p, r.q, r.s, r.pf,
         r.energy_import, r.energy_export, r.reactive_energy_lagging, r.reactive_energy_leading
  FROM acmeter.readings r JOIN acmeter.meters m USING (gateway, meter);
INSERT INTO acmeter.gateways(id, name) VALUES ('old-gw', 'old');
INSERT INTO acmeter.meters VALUES ('old-gw', 'o1', 'Old', '%1 12:00+00', '%1 12:00+00'::timestamptz + interval '1 day');
INSERT INTO acmeter.readings(gateway, meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, energy_export,
                             reactive_energy_lagging, reactive_energy_leading)
  SELECT 'old-gw', 'o1', n, '%1 12:00+00'::timestamptz + n * interval '1 minute', 230, 1, 50, -207, 0, 230, 0.9,
         n * 0.01, 0, 0, 0 FROM generate_series(1, 1440) n;
)sql")
                   .arg(day.toString(Qt::ISODate)),
               &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString db = dir_->db();
    makeLocal(db);
    fabricate(db, QStringLiteral("n1"), 1, 100, QDateTime::currentDateTimeUtc().addSecs(-200));
    forward({db}, {QStringLiteral("n1")}, 100);

    QCOMPARE(one(pg_->query(QStringLiteral("SELECT max(version) FROM acmeter.schema_version"))),
             QString::number(pgSchemaVersion));
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT relkind FROM pg_class WHERE oid = 'acmeter.readings'::regclass"))),
             QStringLiteral("p"));
    // The old table is a partition of its own, its rows in place.
    const QString upto = QStringLiteral("readings_upto_") + day.addDays(2).toString(QStringLiteral("yyyyMMdd"));
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT count(*), max(seq) FROM acmeter.%1").arg(upto))),
             QStringLiteral("1440"));
    QCOMPARE(pgCount(QStringLiteral("o1")), 1440);
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT last_seq FROM acmeter.meters WHERE meter = 'o1'"))),
             QStringLiteral("1440"));
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT count(*) FROM acmeter.meter_readings WHERE meter = 'o1'"))),
             QStringLiteral("1440"));
    // Its readings are rolled up too: two days, 1440 readings, 14.4 kWh.
    QCOMPARE(pg_->query(QStringLiteral("SELECT count(*), sum(readings), round(sum(energy_import) * 1000) FROM "
                                       "acmeter.rollup_day WHERE meter = 'o1'"))
                 .value(0),
             QStringList({QStringLiteral("2"), QStringLiteral("1440"), QStringLiteral("14400")}));
    QCOMPARE(rollupMismatch(*pg_, QStringLiteral("rollup_minute"), QStringLiteral("date_trunc('minute', time_utc)")),
             QStringLiteral("0"));
    // A reading of the old table sent again is refused by the key there.
    pg_->query(QStringLiteral("INSERT INTO acmeter.readings(gateway, meter, seq, time_utc) SELECT gateway, meter, seq, "
                              "time_utc FROM acmeter.readings WHERE meter = 'o1' AND seq = 5"),
               &error);
    QVERIFY2(error.contains("duplicate key"), qPrintable(error));
  }

  void retentionDropsWholePartitions() {
    const QString db = dir_->db();
    makeLocal(db);
    const QDate old = QDateTime::currentDateTimeUtc().date().addDays(-10);
    fabricate(db, QStringLiteral("t1"), 1, 60, QDateTime(old, QTime(12, 0), Qt::UTC));
    // Kept for ever, then for three days.
    const QString config = dir_->path(QStringLiteral("acgate.toml"));
    const auto withRetention = [&](int days) {
      QFile f(config);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(QStringLiteral("[postgres]\nconninfo = %1\nretention_days = %2\n")
                  .arg(quotedToml(pg_->conninfo()))
                  .arg(days)
                  .toUtf8());
    };
    withRetention(0);
    forward({db}, {QStringLiteral("t1")}, 60, {QStringLiteral("--config"), config});
    const QString partition = QStringLiteral("acmeter.readings_") + old.toString(QStringLiteral("yyyyMMdd"));
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT count(*) FROM %1").arg(partition))), QStringLiteral("60"));

    withRetention(3);
    fabricate(db, QStringLiteral("t1"), 61, 70, QDateTime(old, QTime(12, 0), Qt::UTC));
    GatewayRun gw(runtime());
    QVERIFY(gw.start(pgArgs(db) + QStringList{QStringLiteral("--config"), config, QStringLiteral("sim:absent")}));
    QVERIFY2(gw.waitForLog("PostgreSQL: readings older than 3 days dropped (readings_" +
                               old.toString(QStringLiteral("yyyyMMdd")).toUtf8() + "); their rollups stay",
                           waitMs),
             gw.log().constData());
    QVERIFY2(gw.waitForLog("PostgreSQL: 10 readings are older than the retention (3 days) and are not stored there; "
                           "the local database keeps them",
                           waitMs),
             gw.log().constData());
    QVERIFY(QTest::qWaitFor([&] { return storedForwarded(db, QStringLiteral("postgres"), QStringLiteral("t1")) == 70; },
                            waitMs));
    QVERIFY(gw.terminate());
    QCOMPARE(gw.exitCode(), 0);
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT to_regclass('%1') IS NULL").arg(partition))), QStringLiteral("t"));
    QCOMPARE(pgCount(QStringLiteral("t1")), 0);
    QCOMPARE(pg_->query(QStringLiteral("SELECT readings, round(energy_import * 1000) FROM acmeter.readings_1d WHERE "
                                       "meter = 't1'"))
                 .value(0),
             QStringList({QStringLiteral("60"), QStringLiteral("60")}));
    // The partitions ahead are there: today and the next two days.
    QCOMPARE(one(pg_->query(QStringLiteral("SELECT count(*) FROM pg_inherits WHERE inhparent = "
                                           "'acmeter.readings'::regclass AND inhrelid::regclass::text >= "
                                           "'acmeter.readings_' || to_char(now() AT TIME ZONE 'UTC', 'YYYYMMDD')"))),
             QString::number(3));
  }
};

QTEST_GUILESS_MAIN(GatewayFleetHistoryTest)
#include "test_gatewayFleetHistory.moc"
