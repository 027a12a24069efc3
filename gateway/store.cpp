#include "store.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

// The readings table as described for users, with the totals of each reading after it, which
// its state message carries (so a reading published late says what it said when it came).
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS readings(
  meter TEXT NOT NULL, seq INTEGER NOT NULL, time_utc TEXT NOT NULL,
  vrms REAL, irms REAL, freq REAL, p REAL, q REAL, s REAL, pf REAL,
  published INTEGER NOT NULL DEFAULT 0,
  energy_import REAL, energy_export REAL, reactive_energy_lagging REAL, reactive_energy_leading REAL);
CREATE UNIQUE INDEX IF NOT EXISTS readings_meter_seq ON readings(meter, seq);
CREATE INDEX IF NOT EXISTS readings_unpublished ON readings(meter, seq) WHERE published = 0;
CREATE TABLE IF NOT EXISTS energy_totals(
  meter TEXT PRIMARY KEY, last_seq INTEGER NOT NULL, time_utc TEXT,
  energy_import REAL NOT NULL, energy_export REAL NOT NULL,
  reactive_energy_lagging REAL NOT NULL, reactive_energy_leading REAL NOT NULL);
)sql";

sqlite::Database openWithSchema(const std::string& path) {
  sqlite::Database db(path);
  db.exec(schema);
  return db;
}

}  // namespace

ReadingStore::ReadingStore(const std::string& path)
    : db_(openWithSchema(path)),
      insert_(db_.prepare(
          "INSERT INTO readings(meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, published, energy_import, "
          "energy_export, reactive_energy_lagging, reactive_energy_leading) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, ?11, ?12, ?13, ?14)")),
      totals_(db_.prepare(
          "INSERT INTO energy_totals(meter, last_seq, time_utc, energy_import, energy_export, reactive_energy_lagging, "
          "reactive_energy_leading) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(meter) DO UPDATE SET "
          "last_seq = excluded.last_seq, time_utc = excluded.time_utc, energy_import = excluded.energy_import, "
          "energy_export = excluded.energy_export, reactive_energy_lagging = excluded.reactive_energy_lagging, "
          "reactive_energy_leading = excluded.reactive_energy_leading")),
      mark_(db_.prepare("UPDATE readings SET published = 1 WHERE meter = ?1 AND seq BETWEEN ?2 AND ?3 AND published = 0")),
      pending_(db_.prepare(
          "SELECT seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, energy_export, reactive_energy_lagging, "
          "reactive_energy_leading FROM readings WHERE meter = ?1 AND published = 0 AND seq > ?2 AND seq <= ?3 "
          "ORDER BY seq LIMIT ?4")),
      state_(db_.prepare(
          "SELECT last_seq, energy_import, energy_export, reactive_energy_lagging, reactive_energy_leading "
          "FROM energy_totals WHERE meter = ?1")),
      lastSeq_(db_.prepare("SELECT MAX(seq) FROM readings WHERE meter = ?1")) {}

ReadingStore::MeterState ReadingStore::meterState(std::string_view meter) {
  MeterState m;
  state_.reset();
  state_.bind(1, meter);
  if (state_.step()) {
    m.lastSeq = static_cast<uint64_t>(state_.int64(0));
    m.energy = {state_.real(1), state_.real(2), state_.real(3), state_.real(4)};
  }
  state_.reset();
  // Rows beyond the totals (a table filled by hand, or by an older program) are not reused.
  lastSeq_.reset();
  lastSeq_.bind(1, meter);
  if (lastSeq_.step() && !lastSeq_.isNull(0)) m.lastSeq = std::max(m.lastSeq, static_cast<uint64_t>(lastSeq_.int64(0)));
  lastSeq_.reset();
  return m;
}

void ReadingStore::write(const std::vector<Row>& rows, const std::vector<Published>& published) {
  if (rows.empty() && published.empty()) return;
  sqlite::Transaction tx(db_);
  std::map<std::string_view, const Row*> last;  // each meter's newest row of the batch
  for (const Row& row : rows) {
    const GatewayReading& r = row.reading;
    insert_.reset();
    insert_.bindAll(row.meter, static_cast<int64_t>(r.seq), text(r.time), r.vrms, r.irms, r.freq, r.p, r.q, r.s, r.pf,
                    r.energy.importKWh, r.energy.exportKWh, r.energy.laggingKvarh, r.energy.leadingKvarh);
    insert_.step();
    auto& newest = last[row.meter];
    if (newest == nullptr || newest->reading.seq < r.seq) newest = &row;
  }
  insert_.reset();
  for (const auto& [meter, row] : last) {
    const GatewayReading& r = row->reading;
    totals_.run(meter, static_cast<int64_t>(r.seq), text(r.time), r.energy.importKWh, r.energy.exportKWh,
                r.energy.laggingKvarh, r.energy.leadingKvarh);
  }
  for (const Published& p : published) mark_.run(p.meter, static_cast<int64_t>(p.first), static_cast<int64_t>(p.last));
  tx.commit();
}

void ReadingStore::unpublished(std::string_view meter, uint64_t afterSeq, uint64_t upToSeq, std::size_t limit,
                               std::vector<GatewayReading>& out) {
  pending_.reset();
  pending_.bindAll(meter, static_cast<int64_t>(afterSeq), static_cast<int64_t>(upToSeq), static_cast<int64_t>(limit));
  while (pending_.step()) {
    GatewayReading r;
    r.seq = static_cast<uint64_t>(pending_.int64(0));
    const std::string t = pending_.text(1);
    std::memcpy(r.time.data(), t.data(), std::min(t.size(), r.time.size()));
    r.vrms = pending_.real(2);
    r.irms = pending_.real(3);
    r.freq = pending_.real(4);
    r.p = pending_.real(5);
    r.q = pending_.real(6);
    r.s = pending_.real(7);
    r.pf = pending_.real(8);
    r.energy = {pending_.real(9), pending_.real(10), pending_.real(11), pending_.real(12)};
    out.push_back(r);
  }
  pending_.reset();
}
