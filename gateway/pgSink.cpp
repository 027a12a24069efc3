#include "pgSink.h"

#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "clocks.h"
#include "store.h"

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


// libpq's messages end with a line end and may span lines: one line.
std::string oneLine(const char* message) {
  std::string s = message ? message : "";
  for (char& c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out.empty() ? "unknown failure" : out;
}

// COPY's text format: backslash, tab and line ends escaped.
void appendCopyText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

// The shortest text that reads back as the same double; NaN (NULL in the local table) as NULL.
void appendCopyNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\\N";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

std::string literal(PGconn* c, const std::string& text) {
  char* escaped = PQescapeLiteral(c, text.data(), text.size());
  if (escaped == nullptr) return "NULL";
  std::string out = escaped;
  PQfreemem(escaped);
  return out;
}

int connectTimeoutOf(PGconn* c) {
  int seconds = PgSink::connectTimeoutS;
  PQconninfoOption* options = PQconninfo(c);
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) {
      seconds = std::atoi(o->val);
      if (seconds <= 0) seconds = PgSink::connectTimeoutS;
      else seconds = std::max(seconds, 2);  // as libpq takes it
    }
  }
  PQconninfoFree(options);
  return seconds;
}

}  // namespace

bool checkConninfo(const std::string& conninfo, std::string& error) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (options == nullptr) {
    error = oneLine(message ? message : "cannot parse the connection string");
    if (message) PQfreemem(message);
    return false;
  }
  bool password = false;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val) password = true;
  }
  PQconninfoFree(options);
  if (password) {
    error = "the connection string holds a password, which would be readable where the string is (the command "
            "line, the configuration file); give it in a password file, or in PGPASSFILE or ~/.pgpass";
    return false;
  }
  return true;
}

// One connection, used non-blocking so that every wait also watches the stop.
struct PgSink::Link {
  PGconn* conn = nullptr;
  PgSink* sink = nullptr;
  ~Link() { close(); }
  void close() {
    if (conn) PQfinish(conn);
    conn = nullptr;
  }

  // Waits for the socket; false on a timeout or when stopping has run out of time.
  bool wait(bool forWrite, int64_t deadlineMs, std::string& error) {
    for (;;) {
      const bool stopping = sink->stopping_.load();
      const int64_t until = std::min(deadlineMs, sink->stopByMs_.load());
      const int64_t left = until - monotonicMs();
      if (left <= 0) {
        error = until == deadlineMs ? "no answer within " + std::to_string(answerTimeoutMs / 1000) + " s"
                                    : "stopped before the server answered";
        return false;
      }
      pollfd fds[2] = {{PQsocket(conn), static_cast<short>(forWrite ? POLLOUT | POLLIN : POLLIN), 0},
                       {sink->stop_, POLLIN, 0}};
      const int n = ::poll(fds, stopping ? 1 : 2, static_cast<int>(std::min<int64_t>(left, 60000)));
      if (n > 0 && fds[0].revents != 0) return true;
    }
  }

  bool connect(std::string& error) {
    safeNext = true;
    const std::string& password = sink->settings_.password ? *sink->settings_.password : std::string();
    const char* keywords[] = {"dbname", "fallback_application_name", sink->settings_.password ? "password" : nullptr,
                              nullptr};
    const char* values[] = {sink->settings_.conninfo.c_str(), "acgate", password.c_str(), nullptr};
    conn = PQconnectStartParams(keywords, values, 1);
    if (conn == nullptr) {
      error = "out of memory";
      return false;
    }
    if (PQstatus(conn) == CONNECTION_BAD) {
      error = oneLine(PQerrorMessage(conn));
      return false;
    }
    const int timeoutS = connectTimeoutOf(conn);
    const int64_t deadline = monotonicMs() + timeoutS * 1000;
    for (;;) {
      const PostgresPollingStatusType st = PQconnectPoll(conn);
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) {
        error = oneLine(PQerrorMessage(conn));
        return false;
      }
      if (!wait(st == PGRES_POLLING_WRITING, deadline, error)) {
        if (monotonicMs() >= deadline) error = "no answer within " + std::to_string(timeoutS) + " s (connect_timeout)";
        return false;
      }
    }
    PQsetnonblocking(conn, 1);
    return true;
  }

  bool flush(std::string& error) {
    for (;;) {
      const int f = PQflush(conn);
      if (f == 0) return true;
      if (f < 0) {
        error = oneLine(PQerrorMessage(conn));
        return false;
      }
      if (!wait(true, monotonicMs() + answerTimeoutMs, error)) return false;
      if (!PQconsumeInput(conn)) {
        error = oneLine(PQerrorMessage(conn));
        return false;
      }
    }
  }

  // Reads the results of what was sent: true when every statement succeeded, or when a COPY
  // waits for its rows (then `copyIn`). `rows` sees each result with rows.
  bool results(std::string& error, const std::function<void(PGresult*)>& rows = {}, bool* copyIn = nullptr) {
    std::string failure;
    for (;;) {
      while (PQisBusy(conn)) {
        if (!wait(false, monotonicMs() + answerTimeoutMs, error)) return false;
        if (!PQconsumeInput(conn)) {
          error = oneLine(PQerrorMessage(conn));
          return false;
        }
      }
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) break;
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_COPY_IN && copyIn) {
        PQclear(r);
        *copyIn = true;
        return true;
      }
      if (st == PGRES_TUPLES_OK && rows) rows(r);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && failure.empty()) {
        failure = oneLine(PQresultErrorMessage(r));
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        if (state && std::string_view(state) == "23505") uniqueViolation = failure;
      }
      PQclear(r);
    }
    if (PQstatus(conn) == CONNECTION_BAD && failure.empty()) failure = oneLine(PQerrorMessage(conn));
    if (!failure.empty()) {
      error = failure;
      return false;
    }
    return true;
  }

  bool query(const std::string& sql, std::string& error, const std::function<void(PGresult*)>& rows = {}) {
    if (!PQsendQuery(conn, sql.c_str())) {
      error = oneLine(PQerrorMessage(conn));
      return false;
    }
    return flush(error) && results(error, rows);
  }

  // The schema made or checked, and this gateway's row; one transaction.
  bool prepare(std::string& error) {
    bool exists = false;
    if (!query(std::string("BEGIN; ") + schemaLock + "; SELECT to_regclass('acmeter.schema_version') IS NOT NULL",
               error, [&](PGresult* r) {
                 if (PQnfields(r) == 1 && PQntuples(r) == 1) exists = std::string_view(PQgetvalue(r, 0, 0)) == "t";
               })) {
      return false;
    }
    if (exists) {
      int version = 0;
      if (!query("SELECT max(version) FROM acmeter.schema_version", error,
                 [&](PGresult* r) { version = PQntuples(r) == 1 ? std::atoi(PQgetvalue(r, 0, 0)) : 0; })) {
        return false;
      }
      if (version > schemaVersion) {
        std::string ignored;
        query("ROLLBACK", ignored);
        error = "the database's schema acmeter is of version " + std::to_string(version) +
                ", newer than this acgate knows (" + std::to_string(schemaVersion) + "); it is left alone";
        return false;
      }
    } else if (!query(createSchema, error)) {
      return false;
    }
    const PgSettings& s = sink->settings_;
    return query("INSERT INTO acmeter.gateways(id, name) VALUES(" + literal(conn, s.gatewayId) + ", " +
                     literal(conn, s.gatewayName) +
                     ") ON CONFLICT (id) DO UPDATE SET name = excluded.name, last_seen = now(); COMMIT; " + incoming,
                 error);
  }

  // One transaction: the rows (COPY text) into the readings, the meters' first and last seen
  // (`meters`: rows of a VALUES list). A batch whose rows the server may already hold goes
  // through the temporary table and ON CONFLICT DO NOTHING; one that follows a batch whose
  // mark is made goes straight into the readings (and, should the server hold some of it
  // after all, again the other way).
  bool send(const std::string& copy, const std::string& meters, std::string& error) {
    if (!safeNext && sendOnce(copy, meters, false, error)) return true;
    if (!safeNext) {
      if (uniqueViolation.empty()) return false;
      if (!query("ROLLBACK", error)) return false;
    }
    safeNext = true;
    if (!sendOnce(copy, meters, true, error)) return false;
    safeNext = false;
    return true;
  }

  bool sendOnce(const std::string& copy, const std::string& meters, bool viaIncoming, std::string& error) {
    uniqueViolation.clear();
    bool copyIn = false;
    const std::string columns =
        "(gateway, meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, energy_export, "
        "reactive_energy_lagging, reactive_energy_leading) FROM STDIN";
    const std::string begin =
        std::string("BEGIN; COPY ") + (viaIncoming ? "acmeter_incoming" : "acmeter.readings") + columns;
    if (!PQsendQuery(conn, begin.c_str()) || !flush(error) || !results(error, {}, &copyIn)) {
      if (error.empty()) error = oneLine(PQerrorMessage(conn));
      return false;
    }
    if (!copyIn) {
      error = "the server did not take the rows";
      return false;
    }
    std::size_t at = 0;
    while (at < copy.size()) {
      const std::size_t piece = std::min<std::size_t>(copy.size() - at, 1 << 20);
      const int r = PQputCopyData(conn, copy.data() + at, static_cast<int>(piece));
      if (r < 0) {
        error = oneLine(PQerrorMessage(conn));
        return false;
      }
      if (r == 0) {
        if (!wait(true, monotonicMs() + answerTimeoutMs, error)) return false;
        continue;
      }
      at += piece;
    }
    if (PQputCopyEnd(conn, nullptr) < 0 || !flush(error) || !results(error)) {
      if (error.empty()) error = oneLine(PQerrorMessage(conn));
      return false;
    }
    return query(std::string(viaIncoming ? "INSERT INTO acmeter.readings SELECT * FROM acmeter_incoming "
                                           "ON CONFLICT DO NOTHING; "
                                         : "") +
                     "INSERT INTO acmeter.meters(gateway, meter, name, first_seen, last_seen) VALUES " + meters +
                     " ON CONFLICT (gateway, meter) DO UPDATE SET name = excluded.name, last_seen = "
                     "greatest(acmeter.meters.last_seen, excluded.last_seen); UPDATE acmeter.gateways SET last_seen = now() WHERE id = " +
                     literal(conn, sink->settings_.gatewayId) + "; COMMIT",
                 error);
  }

  bool safeNext = true;         // the server may hold rows of the next batch
  std::string uniqueViolation;  // the last failure was one (SQLSTATE 23505): its message
};

PgSink::PgSink(PgSettings settings, Log log) : settings_(std::move(settings)), log_(std::move(log)) {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (const char* n = std::getenv("ACGATE_TEST_KILL_AFTER_PG_COMMITS")) commitsBeforeKill_ = std::strtoull(n, nullptr, 10);
}

PgSink::~PgSink() {
  stop(0);
  ::close(wake_);
  ::close(stop_);
}

std::size_t PgSink::addMeter(const std::string& id, uint64_t committedSeq, const std::string& name) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < meters_.size(); ++i) {
    if (meters_[i].id == id) {
      meters_[i].committed = std::max(meters_[i].committed, committedSeq);
      if (!name.empty()) meters_[i].name = name;
      return i;
    }
  }
  meters_.push_back({id, name.empty() ? id : name, committedSeq});
  return meters_.size() - 1;
}

void PgSink::start() { thread_ = std::thread([this] { run(); }); }

void PgSink::committed(std::size_t meter, uint64_t seq) {
  {
    std::lock_guard lock(mutex_);
    meters_[meter].committed = std::max(meters_[meter].committed, seq);
  }
  const uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
}

void PgSink::stop(int drainMs) {
  if (!thread_.joinable()) return;
  stopByMs_ = monotonicMs() + drainMs;
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stop_, &one, sizeof one);
  thread_.join();
}

void PgSink::fail(const std::string& what) {
  if (what == lastFailure_) return;
  lastFailure_ = what;
  log_("PostgreSQL: " + what + "; readings wait in the local database, trying again");
}

void PgSink::idle(int ms, bool wakes) {
  pollfd fds[2] = {{stop_, POLLIN, 0}, {wake_, POLLIN, 0}};
  if (::poll(fds, wakes ? 2 : 1, ms) > 0 && (fds[1].revents & POLLIN)) {
    uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(wake_, &count, sizeof count);
  }
}

void PgSink::run() {
  std::unique_ptr<SinkBacklog> backlog;
  try {
    backlog = std::make_unique<SinkBacklog>(settings_.localDb, "postgres");
  } catch (const sqlite::Error& e) {
    log_(std::string("PostgreSQL: cannot read the local database, nothing forwarded: ") + e.what());
    return;
  }
  try {
    for (const auto& [id, newest] : backlog->meters()) addMeter(id, newest);
  } catch (const sqlite::Error& e) {
    log_(std::string("PostgreSQL: cannot read the local database's meters: ") + e.what());
  }
  Link link;
  link.sink = this;
  int retryMs = retryFirstMs;
  bool everConnected = false;
  // After a failure: the link closed, the failure said, and a wait that doubles each time up
  // to retryLastMs; false when stopping, which waits for nothing.
  const auto backOff = [&](const std::string& error) {
    link.close();
    if (stopping_) return false;
    fail(error);
    idle(retryMs, false);
    retryMs = std::min(retryMs * 2, retryLastMs);
    return true;
  };
  for (;;) {
    if (stopping_ && (monotonicMs() >= stopByMs_ || !link.conn)) break;
    std::string error;
    if (!link.conn) {
      if (!link.connect(error) || !link.prepare(error)) {
        if (!backOff(error)) break;
        continue;
      }
      if (!lastFailure_.empty()) log_("PostgreSQL: connected again; the readings that waited go now, in order");
      else if (!everConnected) log_("PostgreSQL: connected");
      everConnected = true;
      lastFailure_.clear();
      retryMs = retryFirstMs;
    }
    bool more = false;
    if (!forwardBatch(link, *backlog, more, error)) {
      if (!backOff(error)) break;
      continue;
    }
    if (more) continue;
    if (stopping_) break;
    idle(-1, true);
    idle(lingerMs, false);  // readings that follow soon join the batch
  }
}

bool PgSink::forwardBatch(Link& link, SinkBacklog& backlog, bool& more, std::string& error) {
  std::vector<std::pair<std::string, uint64_t>> todo;  // meter, committed
  std::vector<std::string> names;
  std::size_t known = 0;
  {
    std::lock_guard lock(mutex_);
    known = meters_.size();
    for (const Meter& m : meters_) {
      todo.emplace_back(m.id, m.committed);
      names.push_back(m.name);
    }
  }
  try {
    while (forwarded_.size() < known) forwarded_.push_back(backlog.forwarded(todo[forwarded_.size()].first));
  } catch (const sqlite::Error& e) {
    error = std::string("cannot read the local database: ") + e.what();
    return false;
  }

  std::string copy, meters;
  std::vector<GatewayReading> rows;
  std::vector<std::pair<std::string, uint64_t>> marks;
  std::vector<std::size_t> marked;
  std::size_t total = 0;
  more = false;
  for (std::size_t i = 0; i < known; ++i) {
    if (todo[i].second <= forwarded_[i]) continue;
    if (total >= batchRows) {
      more = true;
      break;
    }
    rows.clear();
    try {
      backlog.after(todo[i].first, forwarded_[i], batchRows - total, rows);
    } catch (const sqlite::Error& e) {
      error = std::string("cannot read the local database: ") + e.what();
      return false;
    }
    if (rows.empty()) {
      forwarded_[i] = todo[i].second;  // nothing there (numbers skipped after a power cut)
      continue;
    }
    for (const GatewayReading& r : rows) {
      appendCopyText(copy, settings_.gatewayId);
      copy += '\t';
      appendCopyText(copy, todo[i].first);
      copy += '\t';
      copy += std::to_string(r.seq);
      copy += '\t';
      copy += text(r.time);
      for (double v : {r.vrms, r.irms, r.freq, r.p, r.q, r.s, r.pf, r.energy.importKWh, r.energy.exportKWh,
                       r.energy.laggingKvarh, r.energy.leadingKvarh}) {
        copy += '\t';
        appendCopyNumber(copy, v);
      }
      copy += '\n';
    }
    total += rows.size();
    if (!meters.empty()) meters += ", ";
    meters += "(" + literal(link.conn, settings_.gatewayId) + ", " + literal(link.conn, todo[i].first) + ", " +
              literal(link.conn, names[i]) + ", '" + std::string(text(rows.front().time)) + "', '" +
              std::string(text(rows.back().time)) + "')";
    marks.emplace_back(todo[i].first, rows.back().seq);
    marked.push_back(i);
    if (rows.back().seq < todo[i].second) more = true;
  }
  if (marks.empty()) return true;
  if (!link.send(copy, meters, error)) return false;
  if (commitsBeforeKill_ > 0 && --commitsBeforeKill_ == 0) ::raise(SIGKILL);
  try {
    backlog.mark(marks);
  } catch (const sqlite::Error& e) {
    // Committed by the server; sent again later, it inserts nothing twice.
    error = std::string("cannot mark the local database: ") + e.what();
    return false;
  }
  for (std::size_t k = 0; k < marked.size(); ++k) forwarded_[marked[k]] = marks[k].second;
  return true;
}
