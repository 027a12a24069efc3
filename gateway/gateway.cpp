#include "gateway.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "clocks.h"
#include "gatewayMeter.h"
#include "gatewayStatus.h"
#include "mqtt/haDiscovery.h"
#include "mqtt/topics.h"
#include "sim_ports.h"

bool Gateway::Trouble::begins(const sqlite::Error& e) {
  const bool news = e.primaryCode() != code;
  code = e.primaryCode();
  return news;
}

bool Gateway::Trouble::ends() { return std::exchange(code, 0) != 0; }

Gateway::Gateway(GatewayOptions options, std::optional<std::string> password, Log log)
    : options_(std::move(options)), password_(std::move(password)), log_(std::move(log)) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
}

Gateway::~Gateway() {
  shutdown();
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
  } catch (const sqlite::Error& e) {
    error = std::string("cannot use the database: ") + e.what();
    return false;
  }
  if (systemStopped_) {
    log_("database: the last run ended with the system (a power cut?); its last second of readings may be lost, "
         "and seq goes on after the numbers it had reserved");
  }

  if (options_.metrics) {
    try {
      metrics_ = std::make_unique<Metrics>(*options_.metrics);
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
    MqttHub::Events e;
    e.connected = [this](uint32_t connection) {
      connected_ = true;
      statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
      connection_ = connection;
      std::vector<Meter*> all;
      for (auto& m : meters_) all.push_back(m.get());
      forwardSome(all);
    };
    e.disconnected = [this] {
      connected_ = false;
      statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
      // What was not acknowledged goes out again, from the database.
      for (auto& m : meters_) {
        if (!m->outstanding.empty()) m->sentSeq = m->outstanding.front().first - 1;
        else if (!m->open.empty()) m->sentSeq = m->open.firstSeq() - 1;
        m->open = IntervalSummary();
        m->outstanding.clear();
        m->fresh.clear();
        m->fromDatabase = true;
      }
    };
    e.acked = [this](const MqttHub::Acked& acked) { settle(acked, ReadingStore::acknowledged); };
    e.refused = [this](const MqttHub::Acked& refused, const std::string& reason) {
      for (const auto& [index, seq] : refused) {
        Meter& m = *byHubIndex_.at(static_cast<std::size_t>(index));
        if (reason == m.refusal) continue;
        m.refusal = reason;
        log_("meter " + m.id + ": the MQTT library refuses its state message (" + reason + "); seq " +
             std::to_string(seq) + " and any later message it refuses stay in the database, marked published = " +
             std::to_string(ReadingStore::refused));
      }
      settle(refused, ReadingStore::refused);
    };
    e.log = log_;
    hub_ = std::make_unique<MqttHub>(std::move(s), std::move(e));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = hubTag;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, hub_->eventFd(), &ev);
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
    s.afterServerCommit = pgAfterCommit_;
    pg_ = std::make_unique<PgSink>(std::move(s), log_);
  }
  if (hub_ && options_.haDiscovery) hub_->setDiscovery(-1, gatewayDiscoveryConfigs(discoveryContext()), {});
  for (const MeterEntry& entry : options_.meters) addMeter(entry);
  if (!reserveAhead()) {
    error = "cannot use the database: " + recordsError_;
    return false;
  }
  if (pg_) pg_->start();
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
  if (now - lastStatusMs_ >= statusSoonMs) {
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
    status.meters.push_back({m->id, m->link->online(), m->entry.port(), m->committedSeq});
  }
  if (metrics_) metrics_->gateway(status.backlog, status.rejectedFrames, connected_);
  if (!hub_) return;
  status.gatewayId = gatewayId_;
  status.version = AC_VERSION;
  status.started = text(started_);
  status.database = store_ ? store_->path() : options_.db;
  status.readingsPerSecond = readingsPerSecond_;
  hub_->setStatus(statusJson(status));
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
  // Intervals not yet over go out from the database after the next start.
  if (hub_) {
    // Offline for every meter and the gateway; acknowledgements that come in meanwhile are
    // marked below.
    hub_->setStatus(offlineStatus(gatewayId_));
    hub_->stop(2000);
    hub_.reset();
  }
  ok = commit() && ok;
  if (pg_) {
    pg_->stop(pgDrainMs);
    pg_.reset();
  }
  if (!ok) log_("database: " + std::to_string(rows_.size()) + " readings could not be written");
  ok = saveRecords(true) && ok;
  try {
    store_->endRun();
  } catch (const sqlite::Error& e) {
    log_(std::string("database: ") + e.what());
    ok = false;
  }
  store_.reset();
  return ok;
}
