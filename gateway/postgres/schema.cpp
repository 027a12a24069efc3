#include "postgres/schema.h"

#include <cstdlib>
#include <string_view>

#include "postgres/rollupSql.h"

namespace {

// Version 1, as the first acgate made it: one table of readings keyed by (gateway, meter,
// seq). A new database is made at version 1 and upgraded, so that the upgrade is the one
// path every database takes.
constexpr const char* createVersion1 = R"sql(
CREATE SCHEMA IF NOT EXISTS acmeter;
CREATE TABLE acmeter.schema_version(version integer NOT NULL);
INSERT INTO acmeter.schema_version VALUES (1);
CREATE TABLE acmeter.gateways(
  id text PRIMARY KEY, name text NOT NULL,
  first_seen timestamptz NOT NULL DEFAULT now(), last_seen timestamptz NOT NULL DEFAULT now());
CREATE TABLE acmeter.meters(
  gateway text NOT NULL REFERENCES acmeter.gateways(id), meter text NOT NULL, name text NOT NULL,
  first_seen timestamptz NOT NULL, last_seen timestamptz NOT NULL,
  PRIMARY KEY (gateway, meter));
CREATE TABLE acmeter.readings(
  gateway text NOT NULL, meter text NOT NULL, seq bigint NOT NULL, time_utc timestamptz NOT NULL,
  vrms double precision, irms double precision, freq double precision,
  p double precision, q double precision, s double precision, pf double precision,
  energy_import double precision, energy_export double precision,
  reactive_energy_lagging double precision, reactive_energy_leading double precision,
  stored_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (gateway, meter, seq));
CREATE INDEX readings_meter_time ON acmeter.readings(meter, time_utc);
CREATE VIEW acmeter.meter_readings AS
  SELECT r.meter, m.name AS meter_name, r.time_utc, r.gateway, r.seq, r.vrms, r.irms, r.freq, r.p, r.q, r.s, r.pf,
         r.energy_import, r.energy_export, r.reactive_energy_lagging, r.reactive_energy_leading
  FROM acmeter.readings r JOIN acmeter.meters m USING (gateway, meter);
)sql";

// Version 2: the readings partitioned by day of time_utc (UTC). A partitioned table's key
// must hold the partition key, so it is (gateway, meter, seq, time_utc); a reading's time is
// written once with its seq in the gateway's database, so a reading sent again carries the
// same time, lands in the same partition and meets its own key there. meters.last_seq, the
// newest seq held per (gateway, meter), catches it before that: the sink sends no seq at or
// below it (a meter's readings come in seq order).
//
// The table of version 1 becomes one partition in place (no row copied), named after the day
// its readings end: readings_upto_YYYYMMDD holds everything before that day.
constexpr const char* upgradeTo2 = R"sql(
DROP VIEW acmeter.meter_readings;
ALTER TABLE acmeter.meters ADD COLUMN last_seq bigint NOT NULL DEFAULT 0;
ALTER TABLE acmeter.readings RENAME TO readings_v1;
ALTER INDEX acmeter.readings_pkey RENAME TO readings_v1_pkey;
ALTER INDEX acmeter.readings_meter_time RENAME TO readings_v1_meter_time;
CREATE TABLE acmeter.readings(
  gateway text NOT NULL, meter text NOT NULL, seq bigint NOT NULL, time_utc timestamptz NOT NULL,
  vrms double precision, irms double precision, freq double precision,
  p double precision, q double precision, s double precision, pf double precision,
  energy_import double precision, energy_export double precision,
  reactive_energy_lagging double precision, reactive_energy_leading double precision,
  stored_at timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (gateway, meter, seq, time_utc)) PARTITION BY RANGE (time_utc);
CREATE INDEX readings_meter_time ON acmeter.readings(meter, time_utc);
DO $upgrade$
DECLARE
  newest timestamptz;
  upto date;
  name text;
BEGIN
  SELECT max(time_utc) INTO newest FROM acmeter.readings_v1;
  IF newest IS NULL THEN
    DROP TABLE acmeter.readings_v1;
  ELSE
    UPDATE acmeter.meters m SET last_seq = v.newest
      FROM (SELECT gateway, meter, max(seq) AS newest FROM acmeter.readings_v1 GROUP BY gateway, meter) v
      WHERE m.gateway = v.gateway AND m.meter = v.meter;
    -- A partition's key is the partitioned table's, the partition key included.
    ALTER TABLE acmeter.readings_v1 DROP CONSTRAINT readings_v1_pkey,
      ADD CONSTRAINT readings_v1_pkey PRIMARY KEY (gateway, meter, seq, time_utc);
    upto := (newest AT TIME ZONE 'UTC')::date + 1;
    name := 'readings_upto_' || to_char(upto, 'YYYYMMDD');
    EXECUTE format('ALTER TABLE acmeter.readings_v1 RENAME TO %I', name);
    EXECUTE format('ALTER TABLE acmeter.readings ATTACH PARTITION acmeter.%I FOR VALUES FROM (MINVALUE) TO (%L)',
                   name, upto::timestamp AT TIME ZONE 'UTC');
  END IF;
END
$upgrade$;
CREATE VIEW acmeter.meter_readings AS
  SELECT r.meter, m.name AS meter_name, r.time_utc, r.gateway, r.seq, r.vrms, r.irms, r.freq, r.p, r.q, r.s, r.pf,
         r.energy_import, r.energy_export, r.reactive_energy_lagging, r.reactive_energy_leading
  FROM acmeter.readings r JOIN acmeter.meters m USING (gateway, meter);

-- The day a partition's readings end before (exclusive), from its name; NULL for none of ours.
CREATE FUNCTION acmeter.partition_end(name text) RETURNS date LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN name ~ '^readings_[0-9]{8}$' THEN to_date(substr(name, 10), 'YYYYMMDD') + 1
              WHEN name ~ '^readings_upto_[0-9]{8}$' THEN to_date(substr(name, 15), 'YYYYMMDD') END $$;

-- The partitions of the days first_day to last_day (UTC) that are not there yet; how many
-- were made. Each is made empty and attached, which locks the readings only against other
-- attaches and detaches (SHARE UPDATE EXCLUSIVE), not against inserts. A day inside the
-- partition moved from version 1 is left to it.
CREATE FUNCTION acmeter.make_partitions(first_day date, last_day date) RETURNS integer LANGUAGE plpgsql AS $$
DECLARE
  d date := first_day;
  made integer := 0;
  name text;
BEGIN
  WHILE d <= last_day LOOP
    name := 'readings_' || to_char(d, 'YYYYMMDD');
    IF to_regclass('acmeter.' || name) IS NULL THEN
      PERFORM pg_advisory_xact_lock(7017857716410548482);
      IF to_regclass('acmeter.' || name) IS NULL THEN
        BEGIN
          EXECUTE format('CREATE TABLE acmeter.%I (LIKE acmeter.readings INCLUDING DEFAULTS)', name);
          EXECUTE format('ALTER TABLE acmeter.readings ATTACH PARTITION acmeter.%I FOR VALUES FROM (%L) TO (%L)',
                         name, d::timestamp AT TIME ZONE 'UTC', (d + 1)::timestamp AT TIME ZONE 'UTC');
          made := made + 1;
        EXCEPTION
          WHEN invalid_object_definition THEN
            NULL;  -- overlaps readings_upto_...
          WHEN duplicate_table OR unique_violation THEN
            NULL;  -- made meanwhile by another gateway: an advisory lock does not renew the catalog's snapshot
        END;
      END IF;
    END IF;
    d := d + 1;
  END LOOP;
  RETURN made;
END $$;

-- The partitions that hold only readings of days before `horizon`, and whose readings are all
-- folded into the rollups (acmeter.fold_rollups has run for every meter); pending: a detach
-- of it was cut off half way.
CREATE FUNCTION acmeter.expired_partitions(horizon date) RETURNS TABLE(name text, pending boolean)
LANGUAGE plpgsql AS $$
DECLARE
  p record;
  unfolded boolean;
BEGIN
  FOR p IN SELECT c.relname::text AS relname, i.inhdetachpending AS detaching
           FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
           WHERE i.inhparent = 'acmeter.readings'::regclass AND acmeter.partition_end(c.relname) <= horizon
           ORDER BY 1 LOOP
    EXECUTE format('SELECT EXISTS (SELECT 1 FROM acmeter.rollup_state s JOIN acmeter.meters m '
                   'ON m.gateway = s.gateway AND m.meter = s.meter WHERE m.last_seq > s.rolled_seq AND '
                   'EXISTS (SELECT 1 FROM acmeter.%I r WHERE r.gateway = s.gateway AND r.meter = s.meter '
                   'AND r.seq > s.rolled_seq))', p.relname) INTO unfolded;
    IF NOT unfolded THEN
      name := p.relname;
      pending := p.detaching;
      RETURN NEXT;
    END IF;
  END LOOP;
END $$;
)sql";

// Held while the schema is looked at and made, so that gateways starting together make it once.
constexpr const char* schemaLock = "SELECT pg_advisory_xact_lock(7017857716410548481)";

constexpr const char* incoming =
    "CREATE TEMP TABLE IF NOT EXISTS acmeter_incoming (LIKE acmeter.readings INCLUDING DEFAULTS) "
    "ON COMMIT DELETE ROWS";

}  // namespace

bool prepareSchema(PgConnection& c, const PgSettings& s, std::string& error) {
  bool exists = false;
  if (!c.query(std::string("BEGIN; ") + schemaLock + "; SELECT to_regclass('acmeter.schema_version') IS NOT NULL",
             error, [&](PGresult* r) {
               if (PQnfields(r) == 1 && PQntuples(r) == 1) exists = std::string_view(PQgetvalue(r, 0, 0)) == "t";
             })) {
    return false;
  }
  int version = 1;
  if (exists) {
    if (!c.query("SELECT max(version) FROM acmeter.schema_version", error,
               [&](PGresult* r) { version = PQntuples(r) == 1 ? std::atoi(PQgetvalue(r, 0, 0)) : 0; })) {
      return false;
    }
    if (version > pgSchemaVersion) {
      std::string ignored;
      c.query("ROLLBACK", ignored);
      error = "the database's schema acmeter is of version " + std::to_string(version) +
              ", newer than this acgate knows (" + std::to_string(pgSchemaVersion) + "); it is left alone";
      return false;
    }
  } else if (!c.query(createVersion1, error)) {
    return false;
  }
  if (version < 2 &&
      !c.query(std::string(upgradeTo2) + rollupSchemaSql() + "UPDATE acmeter.schema_version SET version = 2;", error)) {
    return false;
  }
  return c.query("INSERT INTO acmeter.gateways(id, name) VALUES(" + c.literal(s.gatewayId) + ", " +
                   c.literal(s.gatewayName) +
                   ") ON CONFLICT (id) DO UPDATE SET name = excluded.name, last_seen = now(); COMMIT; " + incoming,
               error);
}
