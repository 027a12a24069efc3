#include "postgres/rollupSql.h"

namespace {

// The values each rollup keeps the minimum, maximum and sum of (the mean is sum / readings).
constexpr const char* values[] = {"vrms", "irms", "freq", "p", "pf"};

struct Resolution {
  const char* table;
  const char* view;
  const char* period;  // the period's start from time_utc
};

// Minutes and quarters are slots of the absolute clock; days are UTC days.
constexpr Resolution resolutions[] = {
    {"rollup_minute", "readings_1m", "date_trunc('minute', time_utc)"},
    {"rollup_quarter", "readings_15m", "date_bin('15 minutes', time_utc, timestamptz '2000-01-01 00:00:00+00')"},
    {"rollup_day", "readings_1d", "date_trunc('day', time_utc, 'UTC')"},
};

std::string columns() {
  std::string out = "gateway text NOT NULL, meter text NOT NULL, period timestamptz NOT NULL, readings integer NOT NULL";
  for (const char* v : values)
    for (const char* k : {"_min", "_max", "_sum"}) out += std::string(", ") + v + k + " double precision";
  out += ", energy_import double precision NOT NULL, energy_export double precision NOT NULL";
  return out;
}

// The rows of `folded` (each with its energy increments di and de) into one resolution,
// merged with the rows already there.
std::string foldInto(const Resolution& r) {
  std::string select = std::string("SELECT gateway, meter, ") + r.period + ", count(*)";
  std::string merge = std::string("readings = t.readings + excluded.readings");
  for (const char* v : values) {
    const std::string c = v;
    select += ", min(" + c + "), max(" + c + "), sum(" + c + ")";
    merge += ", " + c + "_min = least(t." + c + "_min, excluded." + c + "_min)";
    merge += ", " + c + "_max = greatest(t." + c + "_max, excluded." + c + "_max)";
    merge += ", " + c + "_sum = coalesce(t." + c + "_sum, 0) + coalesce(excluded." + c + "_sum, 0)";
  }
  select += ", coalesce(sum(di), 0), coalesce(sum(de), 0) FROM folded GROUP BY 1, 2, 3";
  merge += ", energy_import = t.energy_import + excluded.energy_import";
  merge += ", energy_export = t.energy_export + excluded.energy_export";
  return std::string("INSERT INTO acmeter.") + r.table + " AS t " + select +
         " ON CONFLICT (gateway, meter, period) DO UPDATE SET " + merge;
}

std::string view(const Resolution& r) {
  std::string out = std::string("CREATE VIEW acmeter.") + r.view +
                    " AS SELECT r.gateway, r.meter, m.name AS meter_name, r.period, r.readings";
  for (const char* v : values) {
    const std::string c = v;
    out += ", r." + c + "_min, r." + c + "_sum / r.readings AS " + c + "_mean, r." + c + "_max";
  }
  out += std::string(", r.energy_import, r.energy_export FROM acmeter.") + r.table +
         " r JOIN acmeter.meters m USING (gateway, meter);\n";
  return out;
}

}  // namespace

std::string rollupSchemaSql() {
  std::string sql;
  for (const Resolution& r : resolutions) {
    sql += std::string("CREATE TABLE acmeter.") + r.table + "(" + columns() + ", PRIMARY KEY (gateway, meter, period));\n";
    sql += std::string("CREATE INDEX ") + r.table + "_period ON acmeter." + r.table + "(period);\n";
    sql += view(r);
  }
  // Per (gateway, meter): the newest seq folded into the rollups, and its energy totals (the
  // increment of the next reading is counted from them).
  sql += R"sql(
CREATE TABLE acmeter.rollup_state(
  gateway text NOT NULL, meter text NOT NULL, rolled_seq bigint NOT NULL DEFAULT 0,
  rolled_import double precision, rolled_export double precision,
  PRIMARY KEY (gateway, meter), FOREIGN KEY (gateway, meter) REFERENCES acmeter.meters);
)sql";
  // Folds the readings above each meter's rolled_seq (at most rows_per_meter of a meter) into
  // the three rollups; returns how many. A reading's energy increment is its totals less those
  // of the reading before it by seq (the first reading of a meter, seq 1, counts from 0), so a
  // period's energy is the sum of its readings' increments, and late readings add theirs to
  // the periods they fall into. Meters that another call is folding are skipped.
  sql += R"sql(
CREATE FUNCTION acmeter.fold_rollups(rows_per_meter bigint) RETURNS bigint LANGUAGE plpgsql
-- A day's partition that autovacuum has not analyzed yet looks empty to the planner, which
-- would then read every partition whole instead of through its key; and the plan's cost over
-- a year of partitions sets off JIT compilation, which takes seconds (11 s for 300 readings
-- beside 368 partitions) where the fold takes milliseconds.
SET enable_seqscan = off SET jit = off AS $fold$
DECLARE
  n bigint;
BEGIN
  INSERT INTO acmeter.rollup_state(gateway, meter)
    SELECT m.gateway, m.meter FROM acmeter.meters m
    WHERE NOT EXISTS (SELECT 1 FROM acmeter.rollup_state s WHERE s.gateway = m.gateway AND s.meter = m.meter)
    ON CONFLICT DO NOTHING;
  WITH todo AS (
    SELECT s.gateway, s.meter, s.rolled_seq, s.rolled_import, s.rolled_export,
           least(m.last_seq, s.rolled_seq + rows_per_meter) AS upto
    FROM acmeter.rollup_state s JOIN acmeter.meters m ON m.gateway = s.gateway AND m.meter = s.meter
    WHERE m.last_seq > s.rolled_seq
    FOR UPDATE OF s SKIP LOCKED),
  folded AS (
    SELECT r.gateway, r.meter, r.seq, r.time_utc, r.vrms, r.irms, r.freq, r.p, r.pf, r.energy_import, r.energy_export,
           r.energy_import - coalesce(lag(r.energy_import) OVER w, t.rolled_import,
                                      CASE WHEN r.seq = 1 THEN 0 ELSE r.energy_import END) AS di,
           r.energy_export - coalesce(lag(r.energy_export) OVER w, t.rolled_export,
                                      CASE WHEN r.seq = 1 THEN 0 ELSE r.energy_export END) AS de
    -- Per meter, its readings by seq through each partition's key (OFFSET 0 keeps the
    -- lookup per meter rather than a join over every partition).
    FROM todo t CROSS JOIN LATERAL (
      SELECT * FROM acmeter.readings x
      WHERE x.gateway = t.gateway AND x.meter = t.meter AND x.seq > t.rolled_seq AND x.seq <= t.upto OFFSET 0) r
    WINDOW w AS (PARTITION BY r.gateway, r.meter ORDER BY r.seq)),
)sql";
  const char* names[] = {"minute", "quarter", "day"};
  for (int i = 0; i < 3; ++i) sql += std::string("  into_") + names[i] + " AS (" + foldInto(resolutions[i]) + "),\n";
  sql += R"sql(
  newest AS (
    SELECT DISTINCT ON (gateway, meter) gateway, meter, energy_import, energy_export FROM folded
    ORDER BY gateway, meter, seq DESC),
  marked AS (
    UPDATE acmeter.rollup_state s
    SET rolled_seq = t.upto, rolled_import = coalesce(l.energy_import, s.rolled_import),
        rolled_export = coalesce(l.energy_export, s.rolled_export)
    FROM todo t LEFT JOIN newest l ON l.gateway = t.gateway AND l.meter = t.meter
    WHERE s.gateway = t.gateway AND s.meter = t.meter)
  SELECT count(*) INTO n FROM folded;
  RETURN n;
END
$fold$;
)sql";
  return sql;
}
