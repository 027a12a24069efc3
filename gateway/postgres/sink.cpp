#include "postgres/sink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "clocks.h"
#include "postgres/connection.h"
#include "postgres/copyText.h"
#include "postgres/rollupSql.h"
#include "postgres/schema.h"
#include "store.h"

PgSink::PgSink(PgSettings settings, Log log)
    : settings_(std::move(settings)), log_(std::move(log)), partitions_(settings_.retentionDays) {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  news_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  lastCommitWallMs_ = wallClockMs();
}

PgSink::~PgSink() {
  stop(0);
  ::close(wake_);
  ::close(stop_);
  ::close(news_);
}

GatewayStatus::Forwarding PgSink::forwarding() const {
  GatewayStatus::Forwarding f;
  std::lock_guard lock(mutex_);
  f.connected = connected_;
  f.problem = problem_;
  for (const Meter& m : meters_) {
    if (m.forwarded) f.backlog += m.committed - std::min(m.committed, *m.forwarded);
  }
  f.secondsSinceCommit = std::max<int64_t>(0, (wallClockMs() - lastCommitWallMs_) / 1000);
  return f;
}

void PgSink::drain() {
  uint64_t count = 0;
  [[maybe_unused]] const auto n = ::read(news_, &count, sizeof count);
}

bool PgSink::reportChanged() {
  std::lock_guard lock(mutex_);
  return std::exchange(changed_, false);
}

void PgSink::linkState(bool connected, const std::string& problem) {
  {
    std::lock_guard lock(mutex_);
    if (connected_ == connected && problem_ == problem) return;
    connected_ = connected;
    problem_ = problem;
    changed_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(news_, &one, sizeof one);
}

void PgSink::publishForwarded() {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < forwarded_.size() && i < meters_.size(); ++i) meters_[i].forwarded = forwarded_[i];
}

bool PgSink::loadForwarded(SinkBacklog& backlog, std::size_t known, const std::vector<std::string>& ids,
                           std::string& error) {
  try {
    while (forwarded_.size() < known) forwarded_.push_back(backlog.forwarded(ids[forwarded_.size()]));
  } catch (const sqlite::Error& e) {
    error = std::string("cannot read the local database: ") + e.what();
    return false;
  }
  publishForwarded();
  return true;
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
  meters_.push_back({id, name.empty() ? id : name, committedSeq, std::nullopt});
  return meters_.size() - 1;
}

void PgSink::start() { thread_ = std::thread([this] { run(); }); }

void PgSink::meterAdded(std::size_t meter, const MeterEntry& entry, const MeterStart& start) {
  if (indexOf_.size() <= meter) indexOf_.resize(meter + 1);
  indexOf_[meter] = addMeter(entry.id, start.committedSeq, entry.name);
}

void PgSink::meterChanged(std::size_t, const MeterEntry& entry, uint64_t committedSeq) {
  addMeter(entry.id, committedSeq, entry.name);
}

void PgSink::committed(std::size_t meter, const GatewayReading& r, bool newest) {
  if (newest) committedUpTo(indexOf_.at(meter), r.seq);
}

void PgSink::committedUpTo(std::size_t meter, uint64_t seq) {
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
  linkState(false, what);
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
  {
    // The backlog is known before the server answers.
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mutex_);
      for (const Meter& m : meters_) ids.push_back(m.id);
    }
    std::string error;  // a failure here comes again, and is said, at the first batch
    loadForwarded(*backlog, ids.size(), ids, error);
  }
  PgConnection link(settings_, {stop_, &stopping_, &stopByMs_});
  int retryMs = retryFirstMs;
  bool everConnected = false;
  // After a failure: the link closed, the failure said, and a wait that doubles each time up
  // to retryLastMs; false when stopping, which waits for nothing.
  const auto backOff = [&](const std::string& error) {
    link.close();
    linkState(false, error);
    if (stopping_) return false;
    fail(error);
    idle(retryMs, false);
    retryMs = std::min(retryMs * 2, retryLastMs);
    return true;
  };
  for (;;) {
    if (stopping_ && (monotonicMs() >= stopByMs_ || !link.isOpen())) break;
    std::string error;
    if (!link.isOpen()) {
      safeNext_ = true;
      nextPartitionsMs_ = 0;
      if (!link.connect(error) || !prepareSchema(link, settings_, error) || !loadServerSeq(link, error) ||
          !maintain(link, error)) {
        if (!backOff(error)) break;
        continue;
      }
      if (!lastFailure_.empty()) log_("PostgreSQL: connected again; the readings that waited go now, in order");
      else if (!everConnected) log_("PostgreSQL: connected");
      everConnected = true;
      lastFailure_.clear();
      linkState(true, {});
      retryMs = retryFirstMs;
    }
    bool more = false;
    if (!forwardBatch(link, *backlog, more, error)) {
      if (!backOff(error)) break;
      continue;
    }
    if (monotonicMs() >= nextFoldMs_ && !maintain(link, error)) {
      if (!backOff(error)) break;
      continue;
    }
    if (more) continue;
    if (stopping_) break;
    idle(static_cast<int>(std::max<int64_t>(0, nextFoldMs_ - monotonicMs())), true);
    idle(lingerMs, false);  // readings that follow soon join the batch
  }
}

bool PgSink::forwardBatch(PgConnection& link, SinkBacklog& backlog, bool& more, std::string& error) {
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
  {
    std::vector<std::string> ids;
    for (const auto& t : todo) ids.push_back(t.first);
    if (!loadForwarded(backlog, known, ids, error)) return false;
  }

  std::string copy, meters;
  std::vector<GatewayReading> rows;
  std::vector<std::pair<std::string, uint64_t>> marks;
  std::vector<std::size_t> marked;
  std::size_t total = 0, expired = 0;
  more = false;
  for (std::size_t i = 0; i < known; ++i) {
    if (todo[i].second <= forwarded_[i]) continue;
    if (total >= batchRows) {
      more = true;
      break;
    }
    rows.clear();
    try {
      backlog.after(todo[i].first, forwarded_[i], todo[i].second, batchRows - total, rows);
    } catch (const sqlite::Error& e) {
      error = std::string("cannot read the local database: ") + e.what();
      return false;
    }
    if (rows.empty()) {
      forwarded_[i] = todo[i].second;  // nothing there (numbers skipped after a power cut)
      publishForwarded();
      continue;
    }
    total += rows.size();
    // The server holds every seq up to its newest (a meter's readings go in seq order).
    const auto held = serverSeq_.find(todo[i].first);
    const uint64_t heldSeq = held == serverSeq_.end() ? 0 : held->second;
    std::size_t sent = 0;
    for (const GatewayReading& r : rows) {
      if (r.seq <= heldSeq) continue;
      const std::string_view day = text(r.time).substr(0, 10);
      if (partitions_.expired(day)) {
        ++expired;
        continue;
      }
      if (!partitions_.need(link, day, error)) return false;
      appendCopyRow(copy, settings_.gatewayId, todo[i].first, r);
      ++sent;
    }
    if (rows.back().seq > heldSeq) {
      if (!meters.empty()) meters += ", ";
      meters += "(" + link.literal(settings_.gatewayId) + ", " + link.literal(todo[i].first) + ", " +
                link.literal(names[i]) + ", '" + std::string(text(rows.front().time)) + "', '" +
                std::string(text(rows.back().time)) + "', " + std::to_string(rows.back().seq) + ")";
    }
    marks.emplace_back(todo[i].first, rows.back().seq);
    marked.push_back(i);
    if (rows.back().seq < todo[i].second) more = true;
  }
  if (marks.empty()) return true;
  if (!meters.empty()) {
    if (!send(link, copy, meters, error)) return false;
    {
      std::lock_guard lock(mutex_);
      lastCommitWallMs_ = wallClockMs();
    }
    if (settings_.afterServerCommit) settings_.afterServerCommit();
    for (const auto& [meter, seq] : marks) serverSeq_[meter] = std::max(serverSeq_[meter], seq);
  }
  if (expired > 0 && !saidExpired_) {
    saidExpired_ = true;
    log_("PostgreSQL: " + std::to_string(expired) + " readings are older than the retention (" +
         std::to_string(settings_.retentionDays) + " days) and are not stored there; the local database keeps them");
  }
  try {
    backlog.mark(marks);
  } catch (const sqlite::Error& e) {
    // Committed by the server; sent again later, it inserts nothing twice.
    error = std::string("cannot mark the local database: ") + e.what();
    return false;
  }
  for (std::size_t k = 0; k < marked.size(); ++k) forwarded_[marked[k]] = marks[k].second;
  publishForwarded();
  return true;
}

// One transaction: the rows (COPY text) into the readings, the meters' first and last seen
// (`meters`: rows of a VALUES list). A batch whose rows the server may already hold goes
// through the temporary table and ON CONFLICT DO NOTHING; one that follows a batch whose
// mark is made goes straight into the readings (and, should the server hold some of it
// after all, again the other way).
bool PgSink::send(PgConnection& link, const std::string& copy, const std::string& meters, std::string& error) {
  if (!safeNext_ && sendOnce(link, copy, meters, false, error)) return true;
  if (!safeNext_) {
    if (link.uniqueViolation().empty()) return false;
    if (!link.query("ROLLBACK", error)) return false;
  }
  safeNext_ = true;
  if (!sendOnce(link, copy, meters, true, error)) return false;
  safeNext_ = false;
  return true;
}

bool PgSink::sendOnce(PgConnection& link, const std::string& copy, const std::string& meters, bool viaIncoming,
                      std::string& error) {
  link.clearUniqueViolation();
  const std::string columns =
      "(gateway, meter, seq, time_utc, vrms, irms, freq, p, q, s, pf, energy_import, energy_export, "
      "reactive_energy_lagging, reactive_energy_leading) FROM STDIN";
  if (!link.copyIn(std::string("BEGIN; COPY ") + (viaIncoming ? "acmeter_incoming" : "acmeter.readings") + columns,
                   copy, error)) {
    return false;
  }
  return link.query(std::string(viaIncoming ? "INSERT INTO acmeter.readings SELECT * FROM acmeter_incoming "
                                         "ON CONFLICT DO NOTHING; "
                                       : "") +
                   "INSERT INTO acmeter.meters(gateway, meter, name, first_seen, last_seen, last_seq) VALUES " + meters +
                   " ON CONFLICT (gateway, meter) DO UPDATE SET name = excluded.name, last_seen = "
                   "greatest(acmeter.meters.last_seen, excluded.last_seen), last_seq = "
                   "greatest(acmeter.meters.last_seq, excluded.last_seq); UPDATE acmeter.gateways SET last_seen = now() WHERE id = " +
                   link.literal(settings_.gatewayId) + "; COMMIT",
               error);
}

bool PgSink::loadServerSeq(PgConnection& link, std::string& error) {
  serverSeq_.clear();
  return link.query("SELECT meter, last_seq FROM acmeter.meters WHERE gateway = " + link.literal(settings_.gatewayId),
                    error, [&](PGresult* r) {
                      for (int i = 0; i < PQntuples(r); ++i)
                        serverSeq_[PQgetvalue(r, i, 0)] = std::strtoull(PQgetvalue(r, i, 1), nullptr, 10);
                    });
}

bool PgSink::maintain(PgConnection& link, std::string& error) {
  // Each call folds at most foldRowsPerMeter readings of a meter; a backlog takes several.
  for (int i = 0; i < 20; ++i) {
    long long folded = 0;
    if (!link.query("SELECT acmeter.fold_rollups(" + std::to_string(foldRowsPerMeter) + ")", error,
                    [&](PGresult* r) { folded = PQntuples(r) == 1 ? std::atoll(PQgetvalue(r, 0, 0)) : 0; })) {
      return false;
    }
    if (folded < foldRowsPerMeter) break;
  }
  nextFoldMs_ = monotonicMs() + foldEveryMs;
  if (monotonicMs() < nextPartitionsMs_) return true;
  std::string dropped;
  if (!partitions_.makeAhead(link, error) || !partitions_.dropExpired(link, dropped, error)) return false;
  if (!dropped.empty())
    log_("PostgreSQL: readings older than " + std::to_string(settings_.retentionDays) + " days dropped (" + dropped +
         "); their rollups stay");
  nextPartitionsMs_ = monotonicMs() + partitionsEveryMs;
  return true;
}
