#include "store.h"

#include <fcntl.h>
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

// The readings table as described for users, keyed by meter and seq, with the totals after
// each reading, which its state message carries (so a reading published late says what it
// said when it came).
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS readings(
  meter TEXT NOT NULL, seq INTEGER NOT NULL, time_utc TEXT NOT NULL,
  vrms REAL, irms REAL, freq REAL, p REAL, q REAL, s REAL, pf REAL,
  published INTEGER NOT NULL DEFAULT 0,
  energy_import REAL, energy_export REAL, reactive_energy_lagging REAL, reactive_energy_leading REAL,
  PRIMARY KEY (meter, seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS energy_totals(
  meter TEXT PRIMARY KEY, last_seq INTEGER NOT NULL, time_utc TEXT,
  energy_import REAL NOT NULL, energy_export REAL NOT NULL,
  reactive_energy_lagging REAL NOT NULL, reactive_energy_leading REAL NOT NULL,
  published_seq INTEGER NOT NULL DEFAULT 0, reserved_seq INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sink_forwarded(sink TEXT NOT NULL, meter TEXT NOT NULL, seq INTEGER NOT NULL,
  PRIMARY KEY (sink, meter)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS rejected_frames(meter TEXT PRIMARY KEY, count INTEGER NOT NULL, last_time_utc TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS gateway_run(id INTEGER PRIMARY KEY CHECK (id = 1), boot_id TEXT NOT NULL,
  running INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS gateway(id INTEGER PRIMARY KEY CHECK (id = 1), gateway_id TEXT NOT NULL);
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

sqlite::Database openWithSchema(const std::string& path) {
  sqlite::OpenOptions o;
  o.sync = sqlite::Sync::Normal;  // on disk by syncToDisk()
  sqlite::Database db(path, o);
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

// A row of readingColumns. A value SQLite holds as NULL (it stores NaN so) reads as `null`.
GatewayReading readReading(const sqlite::Statement& st, double null) {
  auto real = [&](int column) { return st.isNull(column) ? null : st.real(column); };
  GatewayReading r;
  r.seq = static_cast<uint64_t>(st.int64(0));
  r.time = toTime(st.text(1));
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

ReadingStore::ReadingStore(const std::string& path)
    : hold_(path),
      marksPath_(path + ".seq"),
      marks_(SeqMarks::load(marksPath_)),
      walLost_(walGone(marks_, path)),  // asked before SQLite makes a WAL anew
      db_(openWithSchema(path)),
      insert_(db_.prepare(
          "INSERT INTO readings(meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, published, energy_import, "
          "energy_export, reactive_energy_lagging, reactive_energy_leading) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, ?11, ?12, ?13, ?14)")),
      mark_(db_.prepare("UPDATE readings SET published = ?4 WHERE meter = ?1 AND seq BETWEEN ?2 AND ?3")),
      pending_(db_.prepare(std::string("SELECT ") + readingColumns +
                           " FROM readings WHERE meter = ?1 AND seq > ?2 AND seq <= ?3 AND published = 0 "
                           "ORDER BY seq LIMIT ?4")),
      record_(db_.prepare(
          "SELECT last_seq, time_utc, energy_import, energy_export, reactive_energy_lagging, reactive_energy_leading, "
          "published_seq, reserved_seq FROM energy_totals WHERE meter = ?1")),
      newest_(db_.prepare(
          "SELECT seq, time_utc, energy_import, energy_export, reactive_energy_lagging, reactive_energy_leading "
          "FROM readings WHERE meter = ?1 ORDER BY seq DESC LIMIT 1")),
      saveRecord_(db_.prepare(
          "INSERT INTO energy_totals(meter, last_seq, time_utc, energy_import, energy_export, reactive_energy_lagging, "
          "reactive_energy_leading, published_seq, reserved_seq) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
          "ON CONFLICT(meter) DO UPDATE SET last_seq = excluded.last_seq, time_utc = excluded.time_utc, "
          "energy_import = excluded.energy_import, energy_export = excluded.energy_export, "
          "reactive_energy_lagging = excluded.reactive_energy_lagging, "
          "reactive_energy_leading = excluded.reactive_energy_leading, published_seq = excluded.published_seq, "
          "reserved_seq = MAX(reserved_seq, excluded.reserved_seq)")),
      sinkHeld_(db_.prepare("SELECT MAX(seq) FROM sink_forwarded WHERE meter = ?1")),
      gatewayId_(gatewayIdOf(db_, marks_.gatewayId)) {}

void ReadingStore::saveMarks() {
  try {
    marks_.save(marksPath_);
  } catch (const std::runtime_error& e) {
    throw sqlite::Error(e.what(), SQLITE_IOERR, errno);
  }
}

bool ReadingStore::beginRun(const std::string& bootId) {
  bool ended = false;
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
}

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
  newest_.reset();
  newest_.bind(1, meter);
  if (newest_.step() && static_cast<uint64_t>(newest_.int64(0)) > m.lastSeq) {
    m.lastSeq = static_cast<uint64_t>(newest_.int64(0));
    m.time = toTime(newest_.text(1));
    m.energy = {newest_.real(2), newest_.real(3), newest_.real(4), newest_.real(5)};
  }
  newest_.reset();
  m.lostReadings = given > m.reservedSeq || sinkSeq > m.lastSeq || m.publishedSeq > m.lastSeq;
  m.reservedSeq = std::max({m.reservedSeq, given, sinkSeq, m.publishedSeq});
  return m;
}

void ReadingStore::saveMeters(const std::vector<MeterRecord>& records) {
  if (records.empty()) return;
  sqlite::Transaction tx(db_);
  for (const MeterRecord& m : records) {
    saveRecord_.run(m.meter, static_cast<int64_t>(m.lastSeq), text(m.time), m.energy.importKWh, m.energy.exportKWh,
                    m.energy.laggingKvarh, m.energy.leadingKvarh, static_cast<int64_t>(m.publishedSeq),
                    static_cast<int64_t>(m.reservedSeq));
  }
  tx.commit();
  bool rose = false;
  for (const MeterRecord& m : records) {
    uint64_t& seq = marks_.reserved[std::string(m.meter)];
    if (m.reservedSeq > seq) {
      seq = m.reservedSeq;
      rose = true;
    }
  }
  if (rose) saveMarks();
}

void ReadingStore::write(const std::vector<Row>& rows, const std::vector<Published>& published) {
  if (rows.empty() && published.empty()) return;
  sqlite::Transaction tx(db_);
  for (const Row& row : rows) {
    const GatewayReading& r = row.reading;
    insert_.reset();
    insert_.bindAll(row.meter, static_cast<int64_t>(r.seq), text(r.time), r.vrms, r.irms, r.freq, r.p, r.q, r.s, r.pf,
                    r.energy.importKWh, r.energy.exportKWh, r.energy.laggingKvarh, r.energy.leadingKvarh);
    insert_.step();
  }
  insert_.reset();
  for (const Published& p : published)
    mark_.run(p.meter, static_cast<int64_t>(p.first), static_cast<int64_t>(p.last), p.published);
  tx.commit();
}

void ReadingStore::unpublished(std::string_view meter, uint64_t afterSeq, uint64_t upToSeq, std::size_t limit,
                               std::vector<GatewayReading>& out) {
  pending_.reset();
  pending_.bindAll(meter, static_cast<int64_t>(afterSeq), static_cast<int64_t>(upToSeq), static_cast<int64_t>(limit));
  while (pending_.step()) out.push_back(readReading(pending_, 0.0));
  pending_.reset();
}

SinkBacklog::SinkBacklog(const std::string& path, std::string sink)
    : db_(openWithSchema(path)),
      sink_(std::move(sink)),
      after_(db_.prepare(std::string("SELECT ") + readingColumns +
                         " FROM readings WHERE meter = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3")),
      forwarded_(db_.prepare("SELECT seq FROM sink_forwarded WHERE sink = ?1 AND meter = ?2")),
      mark_(db_.prepare("INSERT INTO sink_forwarded(sink, meter, seq) VALUES(?1, ?2, ?3) ON CONFLICT(sink, meter) "
                        "DO UPDATE SET seq = MAX(seq, excluded.seq)")) {}

std::vector<std::pair<std::string, uint64_t>> SinkBacklog::meters() {
  std::vector<std::pair<std::string, uint64_t>> out;
  sqlite::Statement st = db_.prepare(
      "SELECT meter, (SELECT MAX(seq) FROM readings r WHERE r.meter = e.meter) FROM energy_totals e");
  while (st.step()) {
    if (!st.isNull(1)) out.emplace_back(st.text(0), static_cast<uint64_t>(st.int64(1)));
  }
  return out;
}

uint64_t SinkBacklog::forwarded(std::string_view meter) {
  forwarded_.reset();
  forwarded_.bindAll(sink_, meter);
  const uint64_t seq = forwarded_.step() ? static_cast<uint64_t>(forwarded_.int64(0)) : 0;
  forwarded_.reset();
  return seq;
}

void SinkBacklog::after(std::string_view meter, uint64_t afterSeq, std::size_t limit, std::vector<GatewayReading>& out) {
  after_.reset();
  after_.bindAll(meter, static_cast<int64_t>(afterSeq), static_cast<int64_t>(limit));
  while (after_.step()) out.push_back(readReading(after_, std::numeric_limits<double>::quiet_NaN()));
  after_.reset();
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
