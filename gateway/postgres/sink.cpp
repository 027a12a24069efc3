#include "postgres/sink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "clocks.h"
#include "postgres/connection.h"
#include "postgres/copyText.h"
#include "postgres/schema.h"
#include "store.h"

PgSink::PgSink(PgSettings settings, Log log) : settings_(std::move(settings)), log_(std::move(log)) {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
  PgConnection link(settings_, {stop_, &stopping_, &stopByMs_});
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
    if (stopping_ && (monotonicMs() >= stopByMs_ || !link.isOpen())) break;
    std::string error;
    if (!link.isOpen()) {
      safeNext_ = true;
      if (!link.connect(error) || !prepareSchema(link, settings_, error)) {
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
    for (const GatewayReading& r : rows) appendCopyRow(copy, settings_.gatewayId, todo[i].first, r);
    total += rows.size();
    if (!meters.empty()) meters += ", ";
    meters += "(" + link.literal(settings_.gatewayId) + ", " + link.literal(todo[i].first) + ", " +
              link.literal(names[i]) + ", '" + std::string(text(rows.front().time)) + "', '" +
              std::string(text(rows.back().time)) + "')";
    marks.emplace_back(todo[i].first, rows.back().seq);
    marked.push_back(i);
    if (rows.back().seq < todo[i].second) more = true;
  }
  if (marks.empty()) return true;
  if (!send(link, copy, meters, error)) return false;
  if (settings_.afterServerCommit) settings_.afterServerCommit();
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
                   "INSERT INTO acmeter.meters(gateway, meter, name, first_seen, last_seen) VALUES " + meters +
                   " ON CONFLICT (gateway, meter) DO UPDATE SET name = excluded.name, last_seen = "
                   "greatest(acmeter.meters.last_seen, excluded.last_seen); UPDATE acmeter.gateways SET last_seen = now() WHERE id = " +
                   link.literal(settings_.gatewayId) + "; COMMIT",
               error);
}
