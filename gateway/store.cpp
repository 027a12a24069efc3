#include "store.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace {

// The readings lie in the file in the order they arrive (reading_log, keyed by arrival), so
// that a commit writes the newest leaf of one B-tree whatever the number of meters; rows
// keyed by (meter, seq) would put every meter's newest readings on a leaf of its own, and a
// commit would rewrite one page per meter. A meter's readings are found from an anchor (every
// 64th of its readings, a partial index that grows by one entry per 64 readings) onwards in
// arrival order, in which a meter's seq only rises. Acknowledgements are no per-row updates:
// everything up to energy_totals.published_seq is acknowledged, and the readings the MQTT
// library refused are runs in refused_runs. `readings` is the view that users query, with the
// columns the table of the same name had, and takes INSERTs into reading_log.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS reading_log(
  id INTEGER PRIMARY KEY,
  meter TEXT NOT NULL, seq INTEGER NOT NULL, time_utc TEXT NOT NULL,
  vrms REAL, irms REAL, freq REAL, p REAL, q REAL, s REAL, pf REAL,
  energy_import REAL, energy_export REAL, reactive_energy_lagging REAL, reactive_energy_leading REAL);
CREATE INDEX IF NOT EXISTS reading_anchor ON reading_log(meter, seq) WHERE seq % 64 = 1;
CREATE TABLE IF NOT EXISTS refused_runs(meter TEXT NOT NULL, first INTEGER NOT NULL, last INTEGER NOT NULL,
  PRIMARY KEY (meter, first)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS energy_totals(
  meter TEXT PRIMARY KEY, last_seq INTEGER NOT NULL, time_utc TEXT,
  energy_import REAL NOT NULL, energy_export REAL NOT NULL,
  reactive_energy_lagging REAL NOT NULL, reactive_energy_leading REAL NOT NULL,
  published_seq INTEGER NOT NULL DEFAULT 0, reserved_seq INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS records_saved(id INTEGER PRIMARY KEY CHECK (id = 1), reading_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sink_forwarded(sink TEXT NOT NULL, meter TEXT NOT NULL, seq INTEGER NOT NULL,
  PRIMARY KEY (sink, meter)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS rejected_frames(meter TEXT PRIMARY KEY, count INTEGER NOT NULL, last_time_utc TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS gateway_run(id INTEGER PRIMARY KEY CHECK (id = 1), boot_id TEXT NOT NULL,
  running INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS gateway(id INTEGER PRIMARY KEY CHECK (id = 1), gateway_id TEXT NOT NULL);
CREATE VIEW IF NOT EXISTS readings AS SELECT r.meter AS meter, r.seq AS seq, r.time_utc AS time_utc, r.vrms AS vrms,
  r.irms AS irms, r.freq AS freq, r.p AS p, r.q AS q, r.s AS s, r.pf AS pf,
  CASE WHEN EXISTS (SELECT 1 FROM refused_runs f WHERE f.meter = r.meter AND f.first <= r.seq AND f.last >= r.seq) THEN -1
       WHEN r.seq <= (SELECT e.published_seq FROM energy_totals e WHERE e.meter = r.meter) THEN 1 ELSE 0 END AS published,
  r.energy_import AS energy_import, r.energy_export AS energy_export,
  r.reactive_energy_lagging AS reactive_energy_lagging, r.reactive_energy_leading AS reactive_energy_leading
  FROM reading_log r;
CREATE TRIGGER IF NOT EXISTS readings_insert INSTEAD OF INSERT ON readings BEGIN
  INSERT INTO reading_log(meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, energy_export,
    reactive_energy_lagging, reactive_energy_leading)
  VALUES(NEW.meter, NEW.seq, NEW.time_utc, NEW.vrms, NEW.irms, NEW.freq, NEW.p, NEW.q, NEW.s, NEW.pf, NEW.energy_import,
    NEW.energy_export, NEW.reactive_energy_lagging, NEW.reactive_energy_leading);
END;
)sql";

// A database of the layout before: readings a table keyed by (meter, seq) with a published
// column. Its rows move into reading_log (a meter's in seq order), its refused readings
// become runs, and published_seq takes in what was marked beyond it; then the view replaces
// the table. One transaction: an upgrade that fails leaves the database as it was.
constexpr const char* upgradeFromKeyedReadings = R"sql(
CREATE TABLE reading_log(
  id INTEGER PRIMARY KEY,
  meter TEXT NOT NULL, seq INTEGER NOT NULL, time_utc TEXT NOT NULL,
  vrms REAL, irms REAL, freq REAL, p REAL, q REAL, s REAL, pf REAL,
  energy_import REAL, energy_export REAL, reactive_energy_lagging REAL, reactive_energy_leading REAL);
INSERT INTO reading_log(meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, energy_export,
    reactive_energy_lagging, reactive_energy_leading)
  SELECT meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, energy_export, reactive_energy_lagging,
    reactive_energy_leading FROM readings ORDER BY meter, seq;
CREATE TABLE IF NOT EXISTS refused_runs(meter TEXT NOT NULL, first INTEGER NOT NULL, last INTEGER NOT NULL,
  PRIMARY KEY (meter, first)) WITHOUT ROWID;
INSERT INTO refused_runs(meter, first, last) SELECT meter, seq, seq FROM readings WHERE published = -1;
INSERT INTO energy_totals(meter, last_seq, time_utc, energy_import, energy_export, reactive_energy_lagging,
    reactive_energy_leading, published_seq, reserved_seq)
  SELECT meter, seq, time_utc, energy_import, energy_export, reactive_energy_lagging, reactive_energy_leading, 0, seq
  FROM readings r WHERE seq = (SELECT MAX(seq) FROM readings n WHERE n.meter = r.meter)
    AND meter NOT IN (SELECT meter FROM energy_totals);
UPDATE energy_totals SET published_seq = MAX(published_seq, COALESCE(
  (SELECT MIN(r.seq) - 1 FROM readings r WHERE r.meter = energy_totals.meter AND r.seq > energy_totals.published_seq
     AND r.published = 0),
  (SELECT MAX(r.seq) FROM readings r WHERE r.meter = energy_totals.meter), 0));
DROP TABLE readings;
)sql";

std::string osError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Letters, digits, '-', '_' and '.' only (what every broker takes in a client id).
std::string clientIdSafe(std::string text) {
  for (char& c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    if (!keep) c = '_';
  }
  return text;
}

std::string newGatewayId() {
  unsigned char random[8] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    throw std::runtime_error(osError("cannot make the gateway id: getrandom"));
  }
  std::string id = clientIdSafe(hostName()) + '-';
  char hex[3];
  for (const unsigned char b : random) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  return id;
}

// The database's gateway id; one made now (or `known`, kept outside it) when it has none.
std::string gatewayIdOf(sqlite::Database& db, const std::string& known) {
  db.prepare("INSERT INTO gateway(id, gateway_id) VALUES(1, ?1) ON CONFLICT(id) DO NOTHING")
      .run(known.empty() ? newGatewayId() : known);
  sqlite::Statement id = db.prepare("SELECT gateway_id FROM gateway WHERE id = 1");
  id.step();
  return id.text(0);
}

// Pages of 512 bytes, SQLite's smallest: a commit writes each page it touched to the WAL (the
// newest leaves of reading_log, their parent, the header page when the file grows). Measured
// with bench_gatewayDisk: 1,018 B written per reading at 8 meters against 1,215 B with 1 KiB
// pages (341 B against 303 B at 256 meters).
constexpr int pageSize = 512;
// The WAL is copied into the database once it holds this many pages (512 KiB), and kept at
// most this long on disk after (it is reused from its start, not grown), so that it never
// holds a small disk's room for long.
constexpr int checkpointPages = 1024;
constexpr int64_t walLimitBytes = int64_t{checkpointPages} * (pageSize + 24) + 32;

bool hasTable(sqlite::Database& db, const char* name) {
  sqlite::Statement st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.bind(1, name);
  return st.step();
}

sqlite::Database openWithSchema(const std::string& path) {
  sqlite::OpenOptions o;
  o.sync = sqlite::Sync::Normal;  // on disk by syncToDisk()
  o.pageSize = pageSize;
  sqlite::Database db(path, o);
  db.exec("PRAGMA journal_size_limit=" + std::to_string(walLimitBytes));
  db.exec("PRAGMA wal_autocheckpoint=" + std::to_string(checkpointPages));
  if (hasTable(db, "readings")) {
    sqlite::Transaction tx(db);
    if (hasTable(db, "readings")) db.exec(upgradeFromKeyedReadings);  // another connection may have done it
    tx.commit();
  }
  db.exec(schema);
  return db;
}

UtcTime toTime(const std::string& text) {
  UtcTime t{};
  std::memcpy(t.data(), text.data(), std::min(text.size(), t.size()));
  return t;
}

constexpr const char* readingColumns =
    "seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, energy_export, reactive_energy_lagging, "
    "reactive_energy_leading";

// A row of readingColumns from column `at` on. A value SQLite holds as NULL (it stores NaN so)
// reads as `null`.
GatewayReading readReading(const sqlite::Statement& st, int at, double null) {
  auto real = [&](int column) { return st.isNull(at + column) ? null : st.real(at + column); };
  GatewayReading r;
  r.seq = static_cast<uint64_t>(st.int64(at));
  r.time = toTime(st.text(at + 1));
  r.vrms = real(2);
  r.irms = real(3);
  r.freq = real(4);
  r.p = real(5);
  r.q = real(6);
  r.s = real(7);
  r.pf = real(8);
  r.energy = {real(9), real(10), real(11), real(12)};
  return r;
}

}  // namespace

DatabaseHold::DatabaseHold(const std::string& databasePath) {
  // Asked first, so that a database the process may not write is said of the database itself
  // (EACCES, EROFS), not of the lock file beside it; never opened but through SQLite.
  sqlite::checkWritable(databasePath);
  const std::string path = databasePath + ".lock";
  // Not through a link: whoever may put one there would have the pid written into any file.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) throw std::runtime_error(osError("cannot create " + path));
  // An open file description's lock: it goes with this descriptor only, whatever else of
  // the file the process opens and closes.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd_, F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    std::string holder;
    if (err == EAGAIN || err == EACCES) {
      char text[32] = {};
      const ssize_t n = pread(fd_, text, sizeof text - 1, 0);
      holder = "another acgate";
      if (n > 0) holder += " (pid " + std::string(text, strcspn(text, "\n")) + ")";
    }
    ::close(fd_);
    fd_ = -1;
    if (!holder.empty()) throw std::runtime_error(databasePath + " is in use by " + holder);
    errno = err;
    throw std::runtime_error(osError("cannot lock " + path));
  }
  const std::string pid = std::to_string(getpid()) + '\n';
  if (ftruncate(fd_, 0) != 0 || pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const std::string why = osError("cannot write " + path);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(why);
  }
}

DatabaseHold::~DatabaseHold() {
  if (fd_ >= 0) ::close(fd_);
}

std::string hostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

std::string currentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

namespace {

// The WAL the last run wrote is not the one beside the database now (none, or another).
bool walGone(const SeqMarks& marks, const std::string& path) {
  if (!marks.running || marks.walInode == 0) return false;
  return fileIdentity(path + "-wal") != std::make_pair(marks.walDevice, marks.walInode);
}

}  // namespace

RoomAhead::RoomAhead(const std::string& databasePath, uint64_t room) : room_(room) {
  // Made here when new, so that the descriptor is open before SQLite's (mode as SQLite's: 0666
  // less the umask).
  fd_ = ::open(databasePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

RoomAhead::~RoomAhead() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Keeps `room` bytes allocated past the end of the file (its size unchanged), or as much of it
// as the disk has, in halves down to 64 KiB.
void holdRoom(int fd, uint64_t room) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  const auto size = static_cast<uint64_t>(st.st_size);
  const auto allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  // Kept between half the room and all of it, so that most syncs cost no allocation.
  if (allocated >= size + room / 2) return;
  for (uint64_t want = room; want >= 65536; want /= 2) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size), static_cast<off_t>(want)) == 0) return;
    if (errno != ENOSPC) return;  // no such allocation here
  }
}

}  // namespace

void RoomAhead::topUp() { holdRoom(fd_, room_); }

ReadingCursor::ReadingCursor(sqlite::Database& db)
    : anchor_(db.prepare("SELECT id FROM reading_log WHERE meter = ?1 AND seq <= ?2 AND seq % 64 = 1 ORDER BY seq DESC "
                         "LIMIT 1")),
      scan_(db.prepare(std::string("SELECT id, meter, ") + readingColumns +
                       " FROM reading_log WHERE id >= ?1 ORDER BY id")) {}

int64_t ReadingCursor::startId(std::string_view meter, uint64_t afterSeq) {
  int64_t from = 0;
  if (const auto at = at_.find(meter); at != at_.end() && at->second.first <= afterSeq) from = at->second.second;
  anchor_.reset();
  anchor_.bindAll(meter, static_cast<int64_t>(afterSeq));
  if (anchor_.step()) from = std::max(from, anchor_.int64(0));
  anchor_.reset();
  return from;
}

void ReadingCursor::each(std::string_view meter, uint64_t afterSeq, uint64_t upToSeq, double null,
                         const std::function<bool(const GatewayReading&)>& take) {
  if (afterSeq >= upToSeq) return;
  scan_.reset();
  scan_.bind(1, startId(meter, afterSeq));
  std::pair<uint64_t, int64_t> seen{0, 0};
  while (scan_.step()) {
    if (scan_.text(1) != meter) continue;
    const auto seq = static_cast<uint64_t>(scan_.int64(2));
    seen = {seq, scan_.int64(0)};
    if (seq <= afterSeq) continue;
    if (!take(readReading(scan_, 2, null)) || seq >= upToSeq) break;
  }
  scan_.reset();
  if (seen.second > 0) at_[std::string(meter)] = seen;
}

ReadingStore::ReadingStore(const std::string& path)
    : hold_(path),
      marksPath_(path + ".seq"),
      marks_(SeqMarks::load(marksPath_)),
      walLost_(walGone(marks_, path)),  // asked before SQLite makes a WAL anew
      room_(path, static_cast<uint64_t>(walLimitBytes)),
      db_(openWithSchema(path)),
      insert_(db_.prepare(
          "INSERT INTO reading_log(meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, "
          "energy_export, reactive_energy_lagging, reactive_energy_leading) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)")),
      refuse_(db_.prepare("INSERT INTO refused_runs(meter, first, last) VALUES(?1, ?2, ?3) ON CONFLICT(meter, first) "
                          "DO UPDATE SET last = MAX(last, excluded.last)")),
      record_(db_.prepare(
          "SELECT last_seq, time_utc, energy_import, energy_export, reactive_energy_lagging, reactive_energy_leading, "
          "published_seq, reserved_seq FROM energy_totals WHERE meter = ?1")),
      saveRecord_(db_.prepare(
          "INSERT INTO energy_totals(meter, last_seq, time_utc, energy_import, energy_export, reactive_energy_lagging, "
          "reactive_energy_leading, published_seq, reserved_seq) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
          "ON CONFLICT(meter) DO UPDATE SET published_seq = excluded.published_seq, "
          "reserved_seq = MAX(reserved_seq, excluded.reserved_seq)")),
      // The newest reading is the newer truth: a record never goes back behind it.
      saveNewest_(db_.prepare(
          "UPDATE energy_totals SET last_seq = ?2, time_utc = ?3, energy_import = ?4, energy_export = ?5, "
          "reactive_energy_lagging = ?6, reactive_energy_leading = ?7 WHERE meter = ?1 AND last_seq <= ?2")),
      recordsSaved_(db_.prepare("INSERT INTO records_saved(id, reading_id) VALUES(1, ?1) ON CONFLICT(id) DO UPDATE SET "
                                "reading_id = MAX(reading_id, excluded.reading_id)")),
      sinkHeld_(db_.prepare("SELECT MAX(seq) FROM sink_forwarded WHERE meter = ?1")),
      cursor_(db_),
      gatewayId_(gatewayIdOf(db_, marks_.gatewayId)) {
  sqlite::Statement refusedRuns = db_.prepare("SELECT meter, first, last FROM refused_runs ORDER BY meter, first");
  while (refusedRuns.step()) {
    refusedRuns_[refusedRuns.text(0)].emplace_back(static_cast<uint64_t>(refusedRuns.int64(1)),
                                                   static_cast<uint64_t>(refusedRuns.int64(2)));
  }
  catchUpRecords();
}

void ReadingStore::catchUpRecords() {
  sqlite::Statement saved = db_.prepare("SELECT reading_id FROM records_saved WHERE id = 1");
  const int64_t from = saved.step() ? saved.int64(0) : 0;
  saved.reset();
  // The newest reading of each meter among those after `from`.
  sqlite::Statement newest = db_.prepare(
      "SELECT meter, seq, time_utc, energy_import, energy_export, reactive_energy_lagging, reactive_energy_leading, id "
      "FROM reading_log WHERE id > ?1 ORDER BY id");
  newest.bind(1, from);
  struct Newest {
    uint64_t seq;
    std::string time;
    EnergyTotals energy;
  };
  std::map<std::string, Newest> found;
  lastId_ = from;
  while (newest.step()) {
    found[newest.text(0)] = {static_cast<uint64_t>(newest.int64(1)), newest.text(2),
                             {newest.real(3), newest.real(4), newest.real(5), newest.real(6)}};
    lastId_ = newest.int64(7);
  }
  newest.reset();
  sqlite::Statement last = db_.prepare("SELECT MAX(id) FROM reading_log");
  if (last.step() && !last.isNull(0)) lastId_ = std::max(lastId_, last.int64(0));
  sqlite::Transaction tx(db_);
  sqlite::Statement update = db_.prepare(
      "INSERT INTO energy_totals(meter, last_seq, time_utc, energy_import, energy_export, reactive_energy_lagging, "
      "reactive_energy_leading) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(meter) DO UPDATE SET "
      "last_seq = excluded.last_seq, time_utc = excluded.time_utc, energy_import = excluded.energy_import, "
      "energy_export = excluded.energy_export, reactive_energy_lagging = excluded.reactive_energy_lagging, "
      "reactive_energy_leading = excluded.reactive_energy_leading WHERE excluded.last_seq > last_seq");
  for (const auto& [meter, n] : found) {
    update.run(meter, static_cast<int64_t>(n.seq), n.time, n.energy.importKWh, n.energy.exportKWh, n.energy.laggingKvarh,
               n.energy.leadingKvarh);
  }
  recordsSaved_.run(lastId_);
  tx.commit();
  sqlite::Statement records = db_.prepare(
      "SELECT meter, last_seq, time_utc, energy_import, energy_export, reactive_energy_lagging, reactive_energy_leading "
      "FROM energy_totals");
  while (records.step()) {
    newest_[records.text(0)] = {static_cast<uint64_t>(records.int64(1)), toTime(records.text(2)),
                                {records.real(3), records.real(4), records.real(5), records.real(6)}};
  }
}

bool ReadingStore::isRefused(std::string_view meter, uint64_t seq) const {
  const auto runs = refusedRuns_.find(meter);
  if (runs == refusedRuns_.end()) return false;
  return std::any_of(runs->second.begin(), runs->second.end(),
                     [&](const auto& run) { return run.first <= seq && seq <= run.second; });
}

void ReadingStore::saveMarks() {
  try {
    marks_.save(marksPath_);
  } catch (const std::runtime_error& e) {
    throw sqlite::Error(e.what(), SQLITE_IOERR, errno);
  }
}

bool ReadingStore::beginRun(const std::string& bootId) {
  bool ended = false;
  // Only a run that kept <database>.seq-whole says anything by its absence.
  lastRunUnended_ = marks_.running && marks_.wholeMarkKept;
  sqlite::Statement last = db_.prepare("SELECT boot_id, running FROM gateway_run WHERE id = 1");
  if (last.step()) ended = last.int64(1) != 0 && last.text(0) != bootId;
  last.reset();
  // The database's own word may be among what it lost.
  if (marks_.running && !marks_.bootId.empty() && marks_.bootId != "-" && marks_.bootId != bootId) ended = true;
  if (ended) walLost_ = false;  // the system's stop says more
  db_.prepare("INSERT INTO gateway_run(id, boot_id, running) VALUES(1, ?1, 1) ON CONFLICT(id) DO UPDATE SET "
              "boot_id = excluded.boot_id, running = 1")
      .run(bootId);
  syncToDisk();
  sqlite::Statement reserved = db_.prepare("SELECT meter, reserved_seq FROM energy_totals");
  while (reserved.step()) {
    uint64_t& seq = marks_.reserved[reserved.text(0)];
    seq = std::max(seq, static_cast<uint64_t>(reserved.int64(1)));
  }
  marks_.gatewayId = gatewayId_;
  marks_.running = true;
  marks_.bootId = bootId;
  std::tie(marks_.walDevice, marks_.walInode) = fileIdentity(path() + "-wal");
  saveMarks();
  return ended;
}

void ReadingStore::endRun() {
  db_.exec("UPDATE gateway_run SET running = 0");
  syncToDisk();
  marks_.running = false;
  saveMarks();
}

void ReadingStore::syncToDisk() {
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || wal == nullptr ||
      wal->pMethods == nullptr) {
    return;  // no WAL yet: nothing was written
  }
  db_.check(wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL), "sync " + db_.path() + "-wal");
  room_.topUp();
}

void ReadingStore::checkpoint() { db_.checkpoint(); }

ReadingStore::MeterRecord ReadingStore::meterRecord(std::string_view meter) {
  MeterRecord m;
  m.meter = meter;
  record_.reset();
  record_.bind(1, meter);
  if (record_.step()) {
    m.lastSeq = static_cast<uint64_t>(record_.int64(0));
    m.time = toTime(record_.text(1));
    m.energy = {record_.real(2), record_.real(3), record_.real(4), record_.real(5)};
    m.publishedSeq = static_cast<uint64_t>(record_.int64(6));
    m.reservedSeq = static_cast<uint64_t>(record_.int64(7));
  }
  record_.reset();
  // Numbers given out that the database lost: above its own reservation, or held by a sink.
  uint64_t given = 0;
  if (const auto kept = marks_.reserved.find(meter); kept != marks_.reserved.end()) given = kept->second;
  sinkHeld_.reset();
  sinkHeld_.bind(1, meter);
  const uint64_t sinkSeq = sinkHeld_.step() && !sinkHeld_.isNull(0) ? static_cast<uint64_t>(sinkHeld_.int64(0)) : 0;
  sinkHeld_.reset();
  // The record is saved now and then; the newest reading may be ahead of it.
  if (const auto n = newest_.find(meter); n != newest_.end() && n->second.seq > m.lastSeq) {
    m.lastSeq = n->second.seq;
    m.time = n->second.time;
    m.energy = n->second.energy;
  }
  if (const auto e = marks_.energy.find(meter); e != marks_.energy.end()) m.energyAhead = e->second;
  m.lostReadings = given > m.reservedSeq || sinkSeq > m.lastSeq || m.publishedSeq > m.lastSeq;
  m.reservedSeq = std::max({m.reservedSeq, given, sinkSeq, m.publishedSeq});
  return m;
}

void ReadingStore::saveMeters(const std::vector<MeterRecord>& records, bool complete) {
  if (records.empty()) return;
  sqlite::Transaction tx(db_);
  for (const MeterRecord& m : records) {
    saveRecord_.run(m.meter, static_cast<int64_t>(m.lastSeq), text(m.time), m.energy.importKWh, m.energy.exportKWh,
                    m.energy.laggingKvarh, m.energy.leadingKvarh, static_cast<int64_t>(m.publishedSeq),
                    static_cast<int64_t>(m.reservedSeq));
    saveNewest_.run(m.meter, static_cast<int64_t>(m.lastSeq), text(m.time), m.energy.importKWh, m.energy.exportKWh,
                    m.energy.laggingKvarh, m.energy.leadingKvarh);
  }
  if (complete) recordsSaved_.run(lastId_);
  tx.commit();
  // The marks in memory are what the file says: they rise only once it is replaced.
  SeqMarks before = marks_;
  bool rose = false;
  for (const MeterRecord& m : records) {
    uint64_t& seq = marks_.reserved[std::string(m.meter)];
    if (m.reservedSeq > seq) {
      seq = m.reservedSeq;
      rose = true;
    }
    if (m.energyAhead == EnergyTotals{}) continue;
    EnergyTotals& e = marks_.energy[std::string(m.meter)];
    const EnergyTotals higher{std::max(e.importKWh, m.energyAhead.importKWh), std::max(e.exportKWh, m.energyAhead.exportKWh),
                              std::max(e.laggingKvarh, m.energyAhead.laggingKvarh),
                              std::max(e.leadingKvarh, m.energyAhead.leadingKvarh)};
    if (!(higher == e)) {
      e = higher;
      rose = true;
    }
  }
  if (!rose) return;
  try {
    saveMarks();
  } catch (const sqlite::Error&) {
    marks_ = std::move(before);
    throw;
  }
}

void ReadingStore::write(const std::vector<Row>& rows, std::size_t from, std::size_t to,
                         const std::vector<Published>& published) {
  const bool refusals = std::any_of(published.begin(), published.end(), [](const Published& p) { return p.published == refused; });
  if (from >= to && !refusals) return;
  std::map<std::string_view, uint64_t> newest;
  for (std::size_t i = from; i < to; ++i) {
    auto [at, fresh] = newest.try_emplace(rows[i].meter, 0);
    if (fresh) {
      const auto stored = newest_.find(rows[i].meter);
      at->second = stored == newest_.end() ? 0 : stored->second.seq;
    }
    if (rows[i].reading.seq <= at->second) {
      throw sqlite::Error("INSERT: meter " + std::string(rows[i].meter) + ": seq " + std::to_string(rows[i].reading.seq) +
                              " is not above " + std::to_string(at->second),
                          SQLITE_CONSTRAINT, 0);
    }
    at->second = rows[i].reading.seq;
  }
  sqlite::Transaction tx(db_);
  for (std::size_t i = from; i < to; ++i) {
    const GatewayReading& r = rows[i].reading;
    insert_.reset();
    insert_.bindAll(rows[i].meter, static_cast<int64_t>(r.seq), text(r.time), r.vrms, r.irms, r.freq, r.p, r.q, r.s,
                    r.pf, r.energy.importKWh, r.energy.exportKWh, r.energy.laggingKvarh, r.energy.leadingKvarh);
    insert_.step();
  }
  insert_.reset();
  for (const Published& p : published) {
    if (p.published == refused) refuse_.run(p.meter, static_cast<int64_t>(p.first), static_cast<int64_t>(p.last));
  }
  tx.commit();
  if (from < to) lastId_ = db_.lastInsertRowId();
  for (std::size_t i = from; i < to; ++i) {
    const GatewayReading& r = rows[i].reading;
    newest_[std::string(rows[i].meter)] = {r.seq, r.time, r.energy};
  }
  for (const Published& p : published) {
    if (p.published == refused) refusedRuns_[std::string(p.meter)].emplace_back(p.first, p.last);
  }
}

void ReadingStore::unpublished(std::string_view meter, uint64_t afterSeq, uint64_t upToSeq, std::size_t limit,
                               std::vector<GatewayReading>& out) {
  std::size_t taken = 0;
  cursor_.each(meter, afterSeq, upToSeq, 0.0, [&](const GatewayReading& r) {
    if (isRefused(meter, r.seq)) return true;
    out.push_back(r);
    return ++taken < limit;
  });
}

SinkBacklog::SinkBacklog(const std::string& path, std::string sink)
    : db_(openWithSchema(path)),
      sink_(std::move(sink)),
      cursor_(db_),
      forwarded_(db_.prepare("SELECT seq FROM sink_forwarded WHERE sink = ?1 AND meter = ?2")),
      mark_(db_.prepare("INSERT INTO sink_forwarded(sink, meter, seq) VALUES(?1, ?2, ?3) ON CONFLICT(sink, meter) "
                        "DO UPDATE SET seq = MAX(seq, excluded.seq)")) {}

std::vector<std::pair<std::string, uint64_t>> SinkBacklog::meters() {
  // The records hold every reading committed before this run (ReadingStore caught them up).
  std::vector<std::pair<std::string, uint64_t>> out;
  sqlite::Statement st = db_.prepare("SELECT meter, last_seq FROM energy_totals WHERE last_seq > 0");
  while (st.step()) out.emplace_back(st.text(0), static_cast<uint64_t>(st.int64(1)));
  return out;
}

uint64_t SinkBacklog::forwarded(std::string_view meter) {
  forwarded_.reset();
  forwarded_.bindAll(sink_, meter);
  const uint64_t seq = forwarded_.step() ? static_cast<uint64_t>(forwarded_.int64(0)) : 0;
  forwarded_.reset();
  return seq;
}

void SinkBacklog::after(std::string_view meter, uint64_t afterSeq, uint64_t upToSeq, std::size_t limit,
                        std::vector<GatewayReading>& out) {
  std::size_t taken = 0;
  cursor_.each(meter, afterSeq, upToSeq, std::numeric_limits<double>::quiet_NaN(), [&](const GatewayReading& r) {
    out.push_back(r);
    return ++taken < limit;
  });
}

void SinkBacklog::mark(const std::vector<std::pair<std::string, uint64_t>>& forwarded) {
  if (forwarded.empty()) return;
  sqlite::Transaction tx(db_);
  for (const auto& [meter, seq] : forwarded) mark_.run(sink_, meter, static_cast<int64_t>(seq));
  tx.commit();
}

void ReadingStore::addRejected(std::string_view meter, uint64_t count, const UtcTime& time) {
  db_.prepare(
         "INSERT INTO rejected_frames(meter, count, last_time_utc) VALUES(?1, ?2, ?3) "
         "ON CONFLICT(meter) DO UPDATE SET count = count + excluded.count, last_time_utc = excluded.last_time_utc")
      .run(meter, static_cast<int64_t>(count), text(time));
}
