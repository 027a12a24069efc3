// A year of readings in acgate's PostgreSQL schema on a real server started here (fsync on):
// a fabricated history of `--days` days at one reading a second for `--raw-meters` meters,
// folded into the rollups by acmeter.fold_rollups, plus daily and minute rollups of the
// other meters up to `--meters`; then the questions operators ask (a year of daily energy of
// every meter, the last 24 hours of one meter at 1-minute resolution), a day partition
// dropped while another connection inserts, and the disk a meter-year takes. Prints figures;
// asserts nothing.
//
//   bench_fleetHistory [--meters 200] [--raw-meters 1] [--days 365] [--fold-days 40]
#include <libpq-fe.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "gatewayRun.h"
#include "pgServer.h"

namespace {

int intArg(const QStringList& a, const QString& name, int fallback) {
  const int i = a.indexOf(name);
  return i >= 0 && i + 1 < a.size() ? a[i + 1].toInt() : fallback;
}

// One connection as the superuser, kept open so that timings hold no connection set-up.
class Sql {
 public:
  explicit Sql(const PgServer& pg) {
    c_ = PQconnectdb((pg.conninfo() + QStringLiteral(" user=postgres")).toUtf8().constData());
    if (PQstatus(c_) != CONNECTION_OK) std::printf("connection: %s\n", PQerrorMessage(c_));
  }
  ~Sql() { PQfinish(c_); }
  // Runs `sql`; the first value of its result (empty when none); failures printed.
  std::string run(const std::string& sql, int* rows = nullptr) {
    PGresult* r = PQexec(c_, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    std::string value;
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) value = PQgetvalue(r, 0, 0);
    if (rows) *rows = st == PGRES_TUPLES_OK ? PQntuples(r) : 0;
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) std::printf("SQL failed: %s\n  %s\n", PQresultErrorMessage(r), sql.c_str());
    PQclear(r);
    return value;
  }
  // Milliseconds `sql` takes, the first of `runs` and the median.
  void time(const char* what, const std::string& sql, int runs = 7) {
    std::vector<double> ms;
    int rows = 0;
    for (int i = 0; i < runs; ++i) {
      QElapsedTimer t;
      t.start();
      run(sql, &rows);
      ms.push_back(t.nsecsElapsed() / 1e6);
    }
    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    std::printf("%s: %d rows, first run %.1f ms, median of %d %.1f ms\n", what, rows, first, runs, ms[ms.size() / 2]);
  }

 private:
  PGconn* c_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList a = app.arguments();
  const int meters = intArg(a, QStringLiteral("--meters"), 200), rawMeters = intArg(a, QStringLiteral("--raw-meters"), 1),
            days = intArg(a, QStringLiteral("--days"), 365);
  PgServer pg(true);
  if (!pg.start()) {
    std::printf("PostgreSQL: %s\n", qPrintable(pg.error()));
    return 1;
  }
  std::printf("PostgreSQL 15 (fsync on) on a socket folder; %d meters, %d of them with %d days of raw readings at 1 "
              "a second\n",
              meters, rawMeters, days);
  {
    // The schema, as acgate makes it.
    TestFolder folder;
    GatewayRun gw(folder.runtime());
    gw.start({QStringLiteral("--db"), folder.db(), QStringLiteral("--pg"), pg.conninfo(), QStringLiteral("--pg-password-file"),
              pg.passwordFile(pg.password()), QStringLiteral("sim:absent")});
    if (!gw.waitForLog("PostgreSQL: connected", 60000)) {
      std::printf("acgate did not connect: %s\n", gw.log().constData());
      return 1;
    }
    gw.terminate();
  }
  Sql sql(pg);
  const std::string d = std::to_string(days);
  QElapsedTimer t;
  t.start();
  sql.run("SELECT acmeter.make_partitions((now() AT TIME ZONE 'UTC')::date - " + d + ", (now() AT TIME ZONE 'UTC')::date + 2)");
  std::printf("%d day partitions made: %.1f s\n", days + 3, t.elapsed() / 1000.0);
  sql.run("INSERT INTO acmeter.gateways(id, name) VALUES ('bench-gw', 'bench')");
  sql.run("INSERT INTO acmeter.meters(gateway, meter, name, first_seen, last_seen) SELECT 'bench-gw', "
          "'m' || lpad(n::text, 3, '0'), 'm' || n, now() - interval '" + d + " days', now() FROM generate_series(0, " +
          std::to_string(meters - 1) + ") n");

  // Raw readings: one day per transaction; 360 W, so 0.0001 kWh a second.
  const std::string start = "(date_trunc('second', now()) - interval '" + d + " days')";
  t.restart();
  for (int m = 0; m < rawMeters; ++m) {
    char meter[16];
    std::snprintf(meter, sizeof meter, "m%03d", m);
    for (int day = 0; day < days; ++day) {
      const std::string first = std::to_string(static_cast<long long>(day) * 86400 + 1);
      sql.run("INSERT INTO acmeter.readings(gateway, meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, "
              "energy_export, reactive_energy_lagging, reactive_energy_leading) SELECT 'bench-gw', '" + std::string(meter) +
              "', n, " + start + " + (n - 1) * interval '1 second', 230 + (n % 7) * 0.1, 1.7 + (n % 5) * 0.01, 50, "
              "-360, -40, 362.2, 0.99, n * 0.0001, 0, n * 0.00001, 0 FROM generate_series(" + first + ", " + first +
              " + 86399) n");
    }
    sql.run("UPDATE acmeter.meters SET last_seq = " + std::to_string(static_cast<long long>(days) * 86400) +
            " WHERE meter = '" + meter + "'");
  }
  const double rawRows = static_cast<double>(rawMeters) * days * 86400;
  std::printf("raw readings inserted: %.0f in %.1f s (%.0f rows/s, INSERT ... SELECT)\n", rawRows, t.elapsed() / 1000.0,
              rawRows / (t.elapsed() / 1000.0));
  // The raw meters' last fold-days go through acmeter.fold_rollups; their days before are left
  // out of the rollups (folding a whole year of backlog on this machine takes too long a run).
  const int foldDays = std::min(days, intArg(a, QStringLiteral("--fold-days"), 40));
  const std::string skipped = std::to_string(static_cast<long long>(days - foldDays) * 86400);
  sql.run("INSERT INTO acmeter.rollup_state SELECT gateway, meter, " + skipped + ", " + skipped + " * 0.0001, 0 FROM "
          "acmeter.meters WHERE last_seq > 0");
  t.restart();
  double folded = 0;
  for (;;) {
    const double n = std::atof(sql.run("SELECT acmeter.fold_rollups(100000)").c_str());
    folded += n;
    if (n == 0) break;
  }
  std::printf("folded into the rollups (minute, 15 minutes, day): %.0f readings in %.1f s (%.0f readings/s)\n", folded,
              t.elapsed() / 1000.0, folded / (t.elapsed() / 1000.0));
  // The others' rollups, made up: a day row per day and minute rows for the last 24 hours.
  t.restart();
  const std::string others = "SELECT 'bench-gw', 'm' || lpad(n::text, 3, '0') FROM generate_series(" +
                             std::to_string(rawMeters) + ", " + std::to_string(meters - 1) + ") n";
  const std::string values = "230, 231, 230.5 * %1, 1.7, 1.8, 1.75 * %1, 49.9, 50.1, 50 * %1, -370, -350, -360 * %1, "
                             "0.98, 1, 0.99 * %1, 0.0001 * %1, 0";
  auto withCount = [&](const char* n) { return QString::fromStdString(values).arg(n).toStdString(); };
  sql.run("INSERT INTO acmeter.rollup_day SELECT g, m, " + start + " + k * interval '1 day', 86400, " + withCount("86400") +
          " FROM (" + others + ") o(g, m), generate_series(0, " + std::to_string(days - 1) + ") k");
  sql.run("INSERT INTO acmeter.rollup_minute SELECT g, m, date_trunc('minute', now()) - k * interval '1 minute', 60, " +
          withCount("60") + " FROM (" + others + ") o(g, m), generate_series(0, 1439) k");
  sql.run("VACUUM ANALYZE");
  std::printf("rollups of the other %d meters made up: %.1f s\n", meters - rawMeters, t.elapsed() / 1000.0);

  // The steady state: a few hundred new readings of a meter folded beside a year of partitions.
  sql.run("INSERT INTO acmeter.meters(gateway, meter, name, first_seen, last_seen, last_seq) VALUES ('bench-gw', "
          "'live', 'live', now(), now(), 300)");
  sql.run("INSERT INTO acmeter.readings(gateway, meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, "
          "energy_export, reactive_energy_lagging, reactive_energy_leading) SELECT 'bench-gw', 'live', n, now() - "
          "(300 - n) * interval '1 second', 230, 1, 50, -230, 0, 230, 1, n * 0.0001, 0, 0, 0 FROM generate_series(1, 300) n");
  t.restart();
  const std::string live = sql.run("SELECT acmeter.fold_rollups(100000)");
  std::printf("a fold of %s new readings beside %d partitions: %.1f ms\n", live.c_str(), days + 3,
              t.nsecsElapsed() / 1e6);

  std::printf("\n== questions ==\n");
  sql.time("a year of daily energy, every meter (acmeter.readings_1d)",
           "SELECT meter, period, energy_import FROM acmeter.readings_1d WHERE period >= now() - interval '" + d +
               " days' ORDER BY meter, period");
  sql.time("the same as one figure per meter (sum over the year)",
           "SELECT meter, sum(energy_import) FROM acmeter.rollup_day WHERE period >= now() - interval '" + d +
               " days' GROUP BY meter");
  sql.time("the last 24 hours of one meter at 1-minute resolution (acmeter.readings_1m)",
           "SELECT period, p_min, p_mean, p_max, vrms_mean FROM acmeter.readings_1m WHERE gateway = 'bench-gw' AND "
           "meter = 'm000' AND period >= now() - interval '24 hours' ORDER BY period");
  sql.time("a day of one meter at 15 minutes (acmeter.readings_15m)",
           "SELECT period, p_mean, energy_import FROM acmeter.readings_15m WHERE gateway = 'bench-gw' AND meter = "
           "'m000' AND period >= date_trunc('day', now(), 'UTC') - interval '1 day' AND period < date_trunc('day', "
           "now(), 'UTC') ORDER BY period");

  std::printf("\n== disk ==\n");
  const double raw = std::atof(sql.run("SELECT sum(pg_total_relation_size(inhrelid)) FROM pg_inherits WHERE inhparent "
                                       "= 'acmeter.readings'::regclass").c_str());
  std::printf("raw readings: %.1f bytes a reading (table and both indexes), %.2f GB a meter-year\n", raw / rawRows,
              raw / rawRows * 365 * 86400 / 1e9);
  double rolled = 0;
  for (const auto& [table, perYear] : {std::pair{"rollup_minute", 525600.0}, std::pair{"rollup_quarter", 35040.0},
                                       std::pair{"rollup_day", 365.0}}) {
    const double bytes = std::atof(sql.run(std::string("SELECT pg_total_relation_size('acmeter.") + table + "')").c_str());
    const double rows = std::atof(sql.run(std::string("SELECT count(*) FROM acmeter.") + table).c_str());
    std::printf("%s: %.1f bytes a row, %.1f MB a meter-year\n", table, bytes / rows, bytes / rows * perYear / 1e6);
    rolled += bytes / rows * perYear;
  }
  std::printf("rolled up, all three: %.1f MB a meter-year\n", rolled / 1e6);

  std::printf("\n== a day partition dropped while another connection inserts ==\n");
  std::atomic<bool> done{false};
  std::vector<double> latencies;
  double duringDropMax = 0;
  std::atomic<bool> dropping{false};
  std::thread ingest([&] {
    Sql in(pg);
    long long seq = 1;
    while (!done) {
      std::string rows;
      for (int k = 0; k < 200; ++k, ++seq)
        rows += std::string(rows.empty() ? "" : ", ") + "('bench-gw', 'live', " + std::to_string(seq) +
                ", clock_timestamp(), 230, 1, 50, -230, 0, 230, 1, 0, 0, 0, 0)";
      QElapsedTimer w;
      w.start();
      in.run("INSERT INTO acmeter.readings(gateway, meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, "
             "energy_export, reactive_energy_lagging, reactive_energy_leading) VALUES " + rows);
      const double ms = w.nsecsElapsed() / 1e6;
      latencies.push_back(ms);
      if (dropping) duringDropMax = std::max(duringDropMax, ms);
    }
  });
  QTest::qWait(2000);
  const std::string oldest = sql.run("SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid WHERE "
                                     "i.inhparent = 'acmeter.readings'::regclass ORDER BY 1 LIMIT 1");
  const std::string rowsThere = sql.run("SELECT count(*) FROM acmeter." + oldest);
  dropping = true;
  t.restart();
  sql.run("ALTER TABLE acmeter.readings DETACH PARTITION acmeter." + oldest + " CONCURRENTLY");
  const double detachMs = t.nsecsElapsed() / 1e6;
  sql.run("DROP TABLE acmeter." + oldest);
  const double dropMs = t.nsecsElapsed() / 1e6;
  dropping = false;
  QTest::qWait(2000);
  done = true;
  ingest.join();
  std::sort(latencies.begin(), latencies.end());
  std::printf("%s (%s readings): detached CONCURRENTLY in %.1f ms, dropped by %.1f ms in all\n", oldest.c_str(),
              rowsThere.c_str(), detachMs, dropMs);
  std::printf("inserts of 200 rows beside it (a commit each, fsync on): %zu, p50 %.1f ms, p99 %.1f ms, max %.1f ms; the "
              "slowest while the drop ran %.1f ms\n",
              latencies.size(), latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
              latencies.back(), duringDropMax);
  pg.stop();
  return 0;
}
