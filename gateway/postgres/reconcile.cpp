#include "postgres/reconcile.h"

#include <libpq-fe.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>

#include "postgres/conninfo.h"
#include "postgres/rollupSql.h"
#include "sqliteDb.h"

namespace {

struct DayEnergy {
  double importKWh = 0, exportKWh = 0;
  bool local = false, central = false;
};

// A reading's increment is its totals less those of the reading before it by seq (seq 1
// counts from 0), as the server's rollups count it; the day's energy is the sum of its
// readings' increments.
constexpr const char* localDay = R"sql(
SELECT meter, total(di), total(de) FROM (
  SELECT meter, time_utc,
         energy_import - coalesce(lag(energy_import) OVER w, CASE WHEN seq = 1 THEN 0 ELSE energy_import END) AS di,
         energy_export - coalesce(lag(energy_export) OVER w, CASE WHEN seq = 1 THEN 0 ELSE energy_export END) AS de
  FROM readings WINDOW w AS (PARTITION BY meter ORDER BY seq))
WHERE substr(time_utc, 1, 10) = ?1 GROUP BY meter ORDER BY meter
)sql";

void say(const std::string& text) { std::fprintf(stderr, "acgate: %s\n", text.c_str()); }

}  // namespace

int reconcile(const GatewayOptions& options, const std::optional<std::string>& pgPassword) {
  const std::string& day = options.reconcileDay;
  std::map<std::string, DayEnergy> energy;
  std::string gatewayId;
  try {
    sqlite::OpenOptions o;
    o.readOnly = true;
    o.wal = false;
    sqlite::Database db(options.db, o);
    sqlite::Statement id = db.prepare("SELECT gateway_id FROM gateway");
    if (!id.step()) throw sqlite::Error(options.db + ": no gateway id", 0, 0);
    gatewayId = id.text(0);
    sqlite::Statement s = db.prepare(localDay);
    s.bind(1, day);
    while (s.step()) {
      DayEnergy& e = energy[s.text(0)];
      e.importKWh = s.real(1);
      e.exportKWh = s.real(2);
      e.local = true;
    }
  } catch (const sqlite::Error& e) {
    say(std::string("--reconcile: cannot read the local database: ") + e.what());
    return 2;
  }

  const char* keywords[] = {"dbname", "fallback_application_name", pgPassword ? "password" : nullptr, nullptr};
  const char* values[] = {options.pg.c_str(), "acgate", pgPassword ? pgPassword->c_str() : "", nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdbParams(keywords, values, 1), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    say("--reconcile: PostgreSQL: " + oneLine(PQerrorMessage(c.get())));
    return 2;
  }
  // What the server holds but has not folded yet goes into the rollups first.
  const std::string fold = "SELECT acmeter.fold_rollups(" + std::to_string(foldRowsPerMeter) + ")";
  for (;;) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), fold.c_str()), PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      say("--reconcile: PostgreSQL: " + oneLine(PQresultErrorMessage(r.get())));
      return 2;
    }
    if (std::atoll(PQgetvalue(r.get(), 0, 0)) == 0) break;
  }
  const char* params[] = {gatewayId.c_str(), day.c_str()};
  std::unique_ptr<PGresult, decltype(&PQclear)> r(
      PQexecParams(c.get(),
                   "SELECT meter, energy_import, energy_export FROM acmeter.rollup_day WHERE gateway = $1 AND "
                   "period = $2::date::timestamp AT TIME ZONE 'UTC' ORDER BY meter",
                   2, nullptr, params, nullptr, nullptr, 0),
      PQclear);
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    say("--reconcile: PostgreSQL: " + oneLine(PQresultErrorMessage(r.get())));
    return 2;
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    DayEnergy& e = energy[PQgetvalue(r.get(), i, 0)];
    const double im = std::strtod(PQgetvalue(r.get(), i, 1), nullptr), ex = std::strtod(PQgetvalue(r.get(), i, 2), nullptr);
    e.central = true;
    e.importKWh -= im;  // local less central from here on
    e.exportKWh -= ex;
  }
  int differences = 0;
  for (const auto& [meter, e] : energy) {
    for (const auto& [what, diff] : {std::pair{"energy_import", e.importKWh}, std::pair{"energy_export", e.exportKWh}}) {
      if (std::fabs(diff) <= reconcileToleranceKWh) continue;
      ++differences;
      std::printf("%s %s %s: local less central %+.1f Wh%s\n", day.c_str(), meter.c_str(), what, diff * 1000,
                  !e.central ? " (none on the server)" : !e.local ? " (none in the local database)" : "");
    }
  }
  std::printf("%s: gateway %s, %zu meters, %d differences over 1 Wh\n", day.c_str(), gatewayId.c_str(), energy.size(),
              differences);
  return differences == 0 ? 0 : 1;
}
