#include "gateway.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "clocks.h"
#include "gatewayMeter.h"
#include "seqMarks.h"
#include "gatewayStatus.h"
#include "meter_status.h"
#include "mqtt/mqttSink.h"
#include "mqtt/topics.h"
#include "postgres/sink.h"
#include "prometheus/metrics.h"
#include "sim_ports.h"

bool Gateway::Trouble::begins(const sqlite::Error& e) {
  const bool news = e.primaryCode() != code;
  code = e.primaryCode();
  reason = e.what();
  return news;
}

bool Gateway::Trouble::ends() {
  reason.clear();
  return std::exchange(code, 0) != 0;
}

Gateway::Gateway(GatewayOptions options, std::optional<std::string> password, Log log)
    : options_(std::move(options)), password_(std::move(password)), log_(std::move(log)) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
}

Gateway::~Gateway() {
  shutdown();
  // In the order made: Prometheus's server, which reads the others' state at a scrape, ends first.
  for (auto& sink : sinks_) sink.reset();
  ::close(epoll_);
}

bool Gateway::start(std::string& error) {
  started_ = utcTime(wallClockMs());
  try {
    store_ = std::make_unique<ReadingStore>(options_.db);
  } catch (const std::exception& e) {
    error = std::string("cannot use the database: ") + e.what();
    return false;
  }
  gatewayId_ = store_->gatewayId();
  log_("database " + options_.db + " open, gateway " + gatewayId_);
  try {
    systemStopped_ = store_->beginRun(currentBootId());
    walLost_ = store_->walLost();
  } catch (const sqlite::Error& e) {
    error = std::string("cannot use the database: ") + e.what();
    return false;
  }
  // A run that did not end and had published held readings: the database may lack them.
  heldLost_ = !systemStopped_ && !walLost_ && store_->lastRunUnended() && !wholeMarkExists(options_.db);
  if (heldLost_) {
    log_("database: the last run ended while it failed, after it had published readings it held in memory; those "
         "it could not write are lost here, and seq and the energy totals go on after those it had reserved");
    wholeGone_ = true;  // made again once a reading above the reservation is on disk
  } else {
    try {
      makeWholeMark(options_.db);
    } catch (const std::runtime_error& e) {
      log_(std::string("database: ") + e.what());
      wholeGone_ = true;
    }
  }
  if (walLost_) sayLost("its WAL was deleted while the last run wrote it");
  if (systemStopped_) {
    log_("database: the last run ended with the system (a power cut?); its last second of readings may be lost, "
         "and seq goes on after the numbers it had reserved");
  }

  Metrics* metrics = nullptr;
  if (options_.metrics) {
    try {
      sinks_.push_back(std::make_unique<Metrics>(*options_.metrics));
      metrics = static_cast<Metrics*>(sinks_.back().get());
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    log_("metrics on http://" + options_.metrics->text() + "/metrics");
  }
  if (options_.mqtt) {
    MqttSettings s;
    s.broker = *options_.mqtt;
    s.user = options_.mqttUser;
    s.password = password_;
    s.cafile = options_.mqttCafile;
    s.clientId = "acgate-" + gatewayId_;
    s.statusTopic = gatewayStatusTopic(options_.topic, gatewayId_);
    s.statusWill = offlineStatus(gatewayId_);
    MqttSink::Loop& loop = *this;
    sinks_.push_back(std::make_unique<MqttSink>(std::move(s), options_, gatewayId_, loop, log_));
  } else {
    log_("no --mqtt: readings go to the database only");
  }

  if (!options_.pg.empty()) {
    PgSettings s;
    s.conninfo = options_.pg;
    s.password = pgPassword_;
    s.gatewayId = store_->gatewayId();
    s.gatewayName = hostName();
    s.localDb = options_.db;
    s.retentionDays = options_.pgRetentionDays;
    s.afterServerCommit = pgAfterCommit_;
    auto pg = std::make_unique<PgSink>(std::move(s), log_);
    if (metrics != nullptr) metrics->followPostgres([sink = pg.get()] { return sink->forwarding(); });
    sinks_.push_back(std::move(pg));
  }
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    if (sinks_[i]->eventFd() < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = firstSinkTag + i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, sinks_[i]->eventFd(), &ev);
  }
  for (const MeterEntry& entry : options_.meters) addMeter(entry);
  if (!reserveAhead()) {
    error = "cannot use the database: " + recordsError_;
    return false;
  }
  for (const auto& sink : sinks_) sink->start();
  if (options_.allSim) {
    log_("following every simulated meter published in " + sim_ports::directory());
    scanSimulators();
  }
  lastStatusMs_ = monotonicMs();
  publishStatus();
  return true;
}


void Gateway::publishStatus() {
  const int64_t now = monotonicMs();
  statusAtMs_ = now + statusPeriodMs;
  if (now - lastStatusMs_ >= rateWindowMs) {
    readingsPerSecond_ = static_cast<double>(readingsSinceStatus_) * 1000.0 / static_cast<double>(now - lastStatusMs_);
    readingsSinceStatus_ = 0;
    lastStatusMs_ = now;
  }
  GatewayStatus status;
  for (const auto& m : meters_) {
    if (m->removed) continue;
    status.backlog += m->committedSeq - std::min(m->committedSeq, m->ledger.publishedSeq());
    status.rejectedFrames += m->link->rejectedFrames();
    status.connectedMeters += m->link->online() ? 1 : 0;
    status.meters.push_back({m->id, m->link->online(), m->entry.port(), m->committedSeq, m->link->rejectedFrames(),
                             m->link->noiseBytes()});
    const FrameReader::ConstantsInUse& constants = m->link->constantsInUse();
    status.meters.back().constantsTold = constants.told;
    status.meters.back().calibrationRecord = constants.source == calibration_line::kRecord ? constants.counter : 0;
    if (m->link->hasMeterStatus()) {
      status.meters.back().resetCause = meter_status::causeName(m->link->meterStatus().cause);
      status.meters.back().resets = m->link->meterStatus().resets;
    }
    status.meters.back().followsRegisters = m->energy.followsRegisters();
    status.meters.back().integrationLessRegisterKWh = m->energy.integrationLessRegisters().importKWh;
  }
  status.gatewayId = gatewayId_;
  status.version = AC_VERSION;
  status.started = text(started_);
  status.database = store_ ? store_->path() : options_.db;
  status.readingsPerSecond = readingsPerSecond_;
  status.brokerConnected = connected_;
  for (const Trouble* t : {&writeTrouble_, &recordsTrouble_, &syncTrouble_}) {
    if (status.databaseProblem.empty()) status.databaseProblem = t->reason;
  }
  // Held: kept because the database failed, not those waiting for the next grouped commit.
  status.readingsHeld = writeTrouble_.code != 0 ? rows_.size() : 0;
  for (const auto& sink : sinks_) sink->report(status);
  for (const auto& sink : sinks_) sink->status(status);
}

bool Gateway::shutdown() {
  if (stopping_) return true;
  stopping_ = true;
  if (!store_) return true;  // never started
  for (auto& m : meters_) {
    m->link->sayRejected(monotonicMs());
    m->link->stop();
    watch(*m);
  }
  bool ok = commit();
  // Intervals not yet over go out from the database after the next start. The sinks that
  // settle readings end first (the broker: offline for every meter and the gateway), and
  // what they settle meanwhile is marked by the next commit.
  for (const auto& sink : sinks_) {
    if (sink->settlesReadings()) sink->stop(sinkDrainMs);
  }
  ok = commit() && ok;
  for (const auto& sink : sinks_) {
    if (!sink->settlesReadings()) sink->stop(sinkDrainMs);
  }
  if (!ok) log_("database: " + std::to_string(rows_.size()) + " readings could not be written");
  ok = saveRecords(true) && ok;
  if (ok) syncToDisk();  // and <database>.seq-whole made again where it can be
  // Readings given out and not written: the run is left unended, so that the next one goes on
  // after the reservation.
  if (!wholeGone_) {
    try {
      store_->endRun();
    } catch (const sqlite::Error& e) {
      log_(std::string("database: ") + e.what());
      ok = false;
    }
  }
  store_.reset();
  return ok;
}

void Gateway::sayLost(const std::string& why) {
  if (lossSaid_) return;
  lossSaid_ = true;
  log_("database: it lacks readings it had written (" + why +
       "); PostgreSQL and the broker may hold them, and seq goes on after the numbers reserved, above any a sink "
       "holds");
}
