#include "postgres/schema.h"

#include <cstdlib>
#include <string_view>

namespace {

// Version 1. Readings carry the local columns and the totals after each; stored_at is the
// server's clock when the row went in.
constexpr const char* createSchema = R"sql(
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
  if (exists) {
    int version = 0;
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
  } else if (!c.query(createSchema, error)) {
    return false;
  }
  return c.query("INSERT INTO acmeter.gateways(id, name) VALUES(" + c.literal(s.gatewayId) + ", " +
                   c.literal(s.gatewayName) +
                   ") ON CONFLICT (id) DO UPDATE SET name = excluded.name, last_seen = now(); COMMIT; " + incoming,
               error);
}
