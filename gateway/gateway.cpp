#include "gateway.h"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cmath>
#include <iterator>
#include <map>

#include "clocks.h"
#include "energy.h"
#include "intervalSummary.h"
#include "jsonWriter.h"
#include "meterId.h"
#include "meterLink.h"
#include "mqtt/haDiscovery.h"
#include "mqtt/topics.h"
#include "mqttHub.h"
#include "service.h"
#include "sim_ports.h"

bool Gateway::Trouble::begins(const sqlite::Error& e) {
  const bool news = e.primaryCode() != code;
  code = e.primaryCode();
  return news;
}

bool Gateway::Trouble::ends() { return std::exchange(code, 0) != 0; }

struct Gateway::Meter {
  std::size_t index = 0;  // in meters_
  std::string id;
  MeterEntry entry;
  bool fromScan = false;  // found under --all-sim
  bool removed = false;   // stopped by a reload; kept only for its pointers
  bool discovered = false;  // its discovery configs were handed to the broker's client
  std::unique_ptr<MeterLink> link;
  int watchedFd = -1;
  EnergyIntegrator energy;
  uint64_t lastSeq = 0;       // given to the newest reading
  uint64_t reservedSeq = 0;   // numbers up to here are reserved on disk
  uint64_t sinceSync = 0;     // readings since the last sync to disk
  // The newest committed reading.
  uint64_t committedSeq = 0;
  UtcTime committedTime{};
  EnergyTotals committedEnergy;

  // Settled (acknowledged, refused by the client library, or numbers never used): every
  // reading up to publishedSeq, and these runs of seq (first, last) beyond it.
  uint64_t publishedSeq = 0;
  std::map<uint64_t, uint64_t> settledAhead;
  struct Mark {
    uint64_t first, last;
    int published;  // what the readings' published column becomes
  };
  std::vector<Mark> marks;  // runs of settled seq, not yet marked
  std::string refusal;      // the client library's last reason for refusing a reading, said once
  uint64_t markedSeq = 0;  // publishedSeq as of the last marks committed
  bool inBatch = false;    // has readings in the commit being made
  uint64_t savedSeq = 0;   // committedSeq and markedSeq as of the last saved record
  uint64_t savedMarkedSeq = 0;
  uint64_t rejectedUnsaved = 0;  // refused frames not yet added to rejected_frames

  // Towards the broker.
  std::size_t pgIndex = 0;
  int hubIndex = -1;
  uint64_t sentSeq = 0;  // newest reading handed to the client on this connection, or summed in `open`
  // Messages handed and not acknowledged, in the order handed: seq of their first and last reading.
  std::deque<std::pair<uint64_t, uint64_t>> outstanding;
  IntervalSummary open;  // the readings of the interval not yet over
  std::deque<GatewayReading> fresh;  // committed, following sentSeq, not yet handed
  bool fromDatabase = true;          // readings after sentSeq may be in the database only
};

namespace {

constexpr uint64_t stopTag = 0;
constexpr uint64_t hubTag = 1;
constexpr uint64_t firstMeterTag = 2;
constexpr int64_t simScanMs = 1000;

// The gateway's status once it is gone: its last will, and its last word at a stop.
std::string offlineStatus(const std::string& gatewayId) {
  std::string s = "{\"state\":\"offline\",\"gateway\":";
  appendJsonString(s, gatewayId);
  return s + '}';
}

}  // namespace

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

namespace {

// Adds the run first..last to `runs` (first -> last, disjoint, not adjacent), merging.
void addRun(std::map<uint64_t, uint64_t>& runs, uint64_t first, uint64_t last) {
  auto next = runs.upper_bound(first);
  if (next != runs.begin()) {
    const auto before = std::prev(next);
    if (before->second + 1 >= first) {
      first = before->first;
      last = std::max(last, before->second);
      runs.erase(before);
    }
  }
  while (next != runs.end() && next->first <= last + 1) {
    last = std::max(last, next->second);
    next = runs.erase(next);
  }
  runs.emplace(first, last);
}

}  // namespace

void Gateway::settle(const MqttHub::Acked& messages, int published) {
  std::vector<Meter*> touched;
  for (const auto& [index, seq] : messages) {
    Meter& m = *byHubIndex_.at(static_cast<std::size_t>(index));
    onSettled(m, seq, published);
    if (touched.empty() || touched.back() != &m) touched.push_back(&m);
  }
  if (marksDueMs_ == INT64_MAX) marksDueMs_ = monotonicMs() + markDelayMs;
  scheduleCommit(markDelayMs);
  if (!stopping_) forwardSome(touched);
}

// The message whose last reading is `lastSeq` was acknowledged, or refused by the library.
void Gateway::onSettled(Meter& m, uint64_t lastSeq, int published) {
  auto it = m.outstanding.begin();
  if (it == m.outstanding.end() || it->second != lastSeq)
    it = std::find_if(m.outstanding.begin(), m.outstanding.end(), [&](const auto& o) { return o.second == lastSeq; });
  uint64_t first = lastSeq, last = lastSeq;  // a message no longer awaited: its reading is marked still
  if (it != m.outstanding.end()) {
    first = it->first;
    m.outstanding.erase(it);
  }
  if (m.marks.empty()) marking_.push_back(&m);
  if (!m.marks.empty() && m.marks.back().last + 1 == first && m.marks.back().published == published)
    m.marks.back().last = last;
  else m.marks.push_back({first, last, published});
  settleRun(m, first, last);
}

void Gateway::settleRun(Meter& m, uint64_t first, uint64_t last) {
  if (last <= m.publishedSeq) return;
  if (first <= m.publishedSeq + 1) m.publishedSeq = last;
  else addRun(m.settledAhead, first, last);
  while (!m.settledAhead.empty() && m.settledAhead.begin()->first <= m.publishedSeq + 1) {
    m.publishedSeq = std::max(m.publishedSeq, m.settledAhead.begin()->second);
    m.settledAhead.erase(m.settledAhead.begin());
  }
}

DiscoveryContext Gateway::discoveryContext() const {
  return {options_.discoveryPrefix, options_.topic, gatewayId_, AC_VERSION};
}

std::vector<DiscoveryConfig> Gateway::meterDiscovery(const MeterEntry& entry) const {
  if (!options_.haDiscovery) return {};
  return discoveryConfigs(discoveryContext(), entry, options_.intervalOf(entry));
}

Gateway::Meter& Gateway::addMeter(const MeterEntry& entry, bool fromScan) {
  auto owned = std::make_unique<Meter>();
  Meter& m = *owned;
  m.index = meters_.size();
  m.id = entry.id;
  m.entry = entry;
  m.fromScan = fromScan;
  const ReadingStore::MeterRecord record = store_->meterRecord(m.id);
  m.lastSeq = m.committedSeq = m.savedSeq = record.lastSeq;
  m.committedTime = record.time;
  m.committedEnergy = record.energy;
  m.reservedSeq = record.reservedSeq;
  m.energy.restore(record.energy);
  // Readings after the saved record may have been marked since: the first one that is not.
  std::vector<GatewayReading> first;
  store_->unpublished(m.id, record.publishedSeq, record.lastSeq, 1, first);
  m.publishedSeq = m.markedSeq = m.savedMarkedSeq = m.sentSeq = first.empty() ? record.lastSeq : first.front().seq - 1;
  if (systemStopped_ && record.reservedSeq > record.lastSeq) {
    // Numbers up to the reservation may have been published and lost with the system; the
    // ones the database lacks will never be acknowledged, and are settled as they are.
    m.lastSeq = record.reservedSeq;
    settleRun(m, record.lastSeq + 1, record.reservedSeq);
    if (m.publishedSeq == m.lastSeq) m.markedSeq = m.lastSeq;
  }
  if (pg_) m.pgIndex = pg_->addMeter(m.id, m.committedSeq, entry.name);
  if (hub_) {
    // Its discovery configs follow at its first frame: only a line that is this gateway's
    // becomes a device in Home Assistant.
    m.hubIndex = hub_->addMeter(m.id, stateTopic(options_.topic, m.id), availabilityTopic(options_.topic, m.id), {});
    byHubIndex_.push_back(&m);
  }
  MeterLink::Callbacks cb;
  cb.reading = [this, &m](const meterData& values, int64_t wallMs) { onReading(m, values, wallMs); };
  cb.availability = [this, &m](bool online) {
    log_("meter " + m.id + ": " + (online ? "online" : "offline"));
    if (hub_) hub_->setAvailability(m.hubIndex, online);
    if (hub_ && online && !m.discovered && options_.haDiscovery) {
      m.discovered = true;
      hub_->setDiscovery(m.hubIndex, meterDiscovery(m.entry), {});
    }
    if (metrics_) metrics_->online(m.id, online);
    statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
  };
  cb.log = log_;
  cb.rejected = [this, &m](uint64_t count) { countRejected(m, count); };
  m.link = std::make_unique<MeterLink>(entry, std::move(cb));
  byId_[m.id] = &m;
  meters_.push_back(std::move(owned));
  if (m.lastSeq > 0) log_("meter " + m.id + ": readings go on from seq " + std::to_string(m.lastSeq + 1));
  m.link->start(monotonicMs());
  watch(m);
  statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
  return m;
}

void Gateway::removeMeter(Meter& m) {
  m.link->stop();
  watch(m);
  if (!commit()) log_("meter " + m.id + ": its last readings stay in memory until the database takes them");
  saveRecords(true);
  if (hub_) hub_->removeMeter(m.hubIndex, options_.haDiscovery ? discoveryTopics(discoveryContext(), m.id)
                                                               : std::vector<std::string>{});
  if (metrics_) metrics_->remove(m.id);
  m.removed = true;
  m.open = IntervalSummary();
  m.fresh.clear();
  byId_.erase(m.id);
  log_("meter " + m.id + ": removed" + (options_.haDiscovery ? ", its discovery configs cleared" : ""));
  statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
}

void Gateway::changeMeter(Meter& m, const MeterEntry& entry) {
  const MeterEntry before = m.entry;
  m.entry = entry;
  if (pg_) pg_->addMeter(m.id, m.committedSeq, entry.name);
  if (before.port() != entry.port()) {
    m.link->stop();
    watch(m);
    MeterLink::Callbacks cb = m.link->callbacks();
    m.link = std::make_unique<MeterLink>(entry, std::move(cb));
    m.link->start(monotonicMs());
    watch(m);
  }
  // Readings summed under the old interval are summed again under the new one.
  if (!m.open.empty()) {
    m.sentSeq = m.open.firstSeq() - 1;
    m.open = IntervalSummary();
    m.fresh.clear();
    m.fromDatabase = true;
  }
  if (hub_ && m.discovered) hub_->setDiscovery(m.hubIndex, meterDiscovery(entry), discoveryTopics(discoveryContext(), m.id));
  log_("meter " + m.id + ": settings changed");
}

void Gateway::reconfigure(const GatewayOptions& next) {
  auto later = [&](bool differs, const char* what) {
    if (differs) log_(std::string("reload: ") + what + " changed; that takes effect at the next start");
  };
  later(next.db != options_.db, "the database");
  later(next.mqtt != options_.mqtt || next.mqttUser != options_.mqttUser ||
            next.mqttPasswordFile != options_.mqttPasswordFile || next.mqttCafile != options_.mqttCafile,
        "the broker or its login");
  later(next.topic != options_.topic, "the topic prefix");
  later(next.discoveryPrefix != options_.discoveryPrefix || next.haDiscovery != options_.haDiscovery,
        "the discovery settings");
  later(next.metrics != options_.metrics, "the metrics address");
  later(next.pg != options_.pg || next.pgPasswordFile != options_.pgPasswordFile, "the PostgreSQL settings");
  later(next.allSim != options_.allSim, "--all-sim");

  const unsigned oldInterval = options_.interval;
  options_.interval = next.interval;
  options_.meters = next.meters;
  std::size_t added = 0, removed = 0, changed = 0;
  std::vector<Meter*> running;  // meters_ grows below
  for (auto& m : meters_) {
    if (!m->removed && !m->fromScan) running.push_back(m.get());
  }
  for (Meter* each : running) {
    Meter& m = *each;
    const auto it = std::find_if(next.meters.begin(), next.meters.end(), [&](const MeterEntry& e) { return e.id == m.id; });
    if (it == next.meters.end()) {
      removeMeter(m);
      ++removed;
    } else if (!(*it == m.entry) || (!it->interval && oldInterval != next.interval)) {
      changeMeter(m, *it);
      ++changed;
    }
  }
  for (const MeterEntry& entry : next.meters) {
    if (byId_.count(entry.id) > 0) continue;
    addMeter(entry);
    ++added;
  }
  if (!reserveAhead()) log_("reload: the new meters' numbers could not be reserved; they are tried again");
  log_("reload: " + std::to_string(added) + " meters added, " + std::to_string(removed) + " removed, " +
       std::to_string(changed) + " changed");
}

// Keeps the epoll set in step with the meter's line, which changes when it is reopened.
void Gateway::watch(Meter& m) {
  const int fd = m.link->fd();
  if (fd == m.watchedFd) return;
  if (m.watchedFd >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, m.watchedFd, nullptr);
  m.watchedFd = fd;
  if (fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = firstMeterTag + m.index;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void Gateway::onReading(Meter& m, const meterData& frame, int64_t wallMs) {
  if (stopping_ || m.removed) return;
  meterData values = frame;
  if (m.entry.reversed) {
    values.Pactive = -values.Pactive;
    values.Preactive = -values.Preactive;
  }
  m.energy.add(values);
  if (rows_.size() >= maxHeldReadings) {
    // The database has failed for a long while: the reading is not kept, its energy is.
    if (notKept_++ == 0) {
      log_("database: " + std::to_string(maxHeldReadings) + " readings held in memory, the most it keeps; newer "
           "readings are not kept (their energy goes on in the totals) until the database takes them");
    }
    return;
  }
  ++m.sinceSync;
  ++readingsSinceStatus_;
  rows_.push_back({m.id, makeReading(++m.lastSeq, utcTime(wallMs), values, m.energy.totals())});
  rowMeters_.push_back(&m);
  scheduleCommit(0);  // at the end of this pass over the lines
}

void Gateway::countRejected(Meter& m, uint64_t count) {
  m.rejectedUnsaved += count;
  if (!store_) return;
  try {
    store_->addRejected(m.id, m.rejectedUnsaved, utcTime(wallClockMs()));
    m.rejectedUnsaved = 0;
  } catch (const sqlite::Error& e) {
    log_("database: " + std::string(e.what()) + "; the count of rejected frames is added at the next try");
  }
}

void Gateway::scheduleCommit(int64_t withinMs) { commitAtMs_ = std::min(commitAtMs_, monotonicMs() + withinMs); }

ReadingStore::MeterRecord Gateway::record(const Meter& m) const {
  return {m.id, m.committedSeq, m.committedTime, m.committedEnergy, m.markedSeq, m.reservedSeq};
}

bool Gateway::saveRecords(bool all) {
  std::vector<ReadingStore::MeterRecord> records;
  std::vector<std::pair<Meter*, uint64_t>> raised;
  std::vector<Meter*> saved;
  for (auto& owned : meters_) {
    Meter& m = *owned;
    if (m.removed) continue;
    // Room for well over the readings of one sync period, renewed when half used.
    const uint64_t margin = std::max<uint64_t>(reserveAtLeast, 8 * m.sinceSync);
    const bool reserve = m.reservedSeq < m.lastSeq + margin / 2;
    const bool changed = m.committedSeq != m.savedSeq || m.markedSeq != m.savedMarkedSeq;
    if (!reserve && !(all && changed)) continue;
    records.push_back(record(m));
    saved.push_back(&m);
    if (reserve) {
      records.back().reservedSeq = m.lastSeq + margin;
      raised.emplace_back(&m, m.lastSeq + margin);
    }
  }
  try {
    store_->saveMeters(records);
    if (!raised.empty()) store_->syncToDisk();  // before any of the new numbers goes out
  } catch (const sqlite::Error& e) {
    recordsError_ = e.what();
    if (recordsTrouble_.begins(e)) log_("database: cannot save the meters' records: " + recordsError_);
    return false;
  }
  if (recordsTrouble_.ends()) log_("database: the meters' records saved again");
  for (std::size_t i = 0; i < records.size(); ++i) {
    saved[i]->savedSeq = records[i].lastSeq;
    saved[i]->savedMarkedSeq = records[i].publishedSeq;
  }
  for (auto& [m, seq] : raised) m->reservedSeq = seq;
  return true;
}

bool Gateway::reserveAhead() { return saveRecords(false); }

void Gateway::syncToDisk() {
  syncAtMs_ = INT64_MAX;
  const int64_t now = monotonicMs();
  const bool records = now >= nextRecordsMs_;
  if (records) nextRecordsMs_ = now + recordPeriodMs;
  if (!saveRecords(records)) return;
  try {
    store_->syncToDisk();
    if (syncTrouble_.ends()) log_("database: reaches the disk again");
  } catch (const sqlite::Error& e) {
    if (syncTrouble_.begins(e)) log_(std::string("database: ") + e.what());
  }
  for (auto& m : meters_) m->sinceSync = 0;
}

void Gateway::run(int signalFd) {
  const int stopFd = signalFd;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = stopTag;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, stopFd, &ev);
  if (options_.allSim) nextScanMs_ = monotonicMs() + simScanMs;

  epoll_event ready[64];
  // The watchdog hears from this loop itself: a loop that hangs is restarted.
  const int64_t watchdogMs = service::watchdogPeriodMs();
  int64_t nextAliveMs = watchdogMs > 0 ? monotonicMs() : INT64_MAX;
  int64_t nextTick = INT64_MIN;  // of the meters; recomputed after every pass over them
  int64_t lingerUntil = 0;
  for (;;) {
    if (const int64_t wait = lingerUntil - monotonicMs(); wait > 0) {
      const timespec pause{0, static_cast<long>(wait) * 1000000};
      nanosleep(&pause, nullptr);
    }
    const int64_t next = std::min({commitAtMs_, nextScanMs_, syncAtMs_, nextIntervalCheckMs_, statusAtMs_, nextAliveMs,
                                   nextTick == INT64_MIN ? 0 : nextTick});
    const int64_t now = monotonicMs();
    const int timeout = next == INT64_MAX ? -1 : static_cast<int>(std::clamp<int64_t>(next - now, 0, 60000));
    const int n = epoll_wait(epoll_, ready, 64, timeout);
    const int64_t at = monotonicMs();
    bool lines = false;
    std::size_t largest = 0;  // bytes of the biggest read of this pass
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = ready[i].data.u64;
      if (tag == stopTag) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, stopFd, nullptr);
        return;
      }
      if (tag == hubTag) {
        hub_->drain();
        continue;
      }
      Meter& m = *meters_[tag - firstMeterTag];
      lines = true;
      largest = std::max(largest, m.link->readable(at, (ready[i].events & (EPOLLHUP | EPOLLERR)) != 0));
      watch(m);
      nextTick = std::min(nextTick, m.link->nextTickMs());  // a partial frame brings it closer
    }
    const int64_t later = monotonicMs();
    if (later >= nextTick) {
      nextTick = INT64_MAX;
      for (const auto& m : meters_) {
        if (m->removed) continue;
        if (m->link->nextTickMs() <= later) {
          m->link->tick(later);
          watch(*m);
        }
        nextTick = std::min(nextTick, m->link->nextTickMs());
      }
    }
    if (later >= nextScanMs_) {
      scanSimulators();
      nextScanMs_ = later + simScanMs;
      nextTick = INT64_MIN;  // a new meter has its own
    }
    if (later >= commitAtMs_) {
      commitAtMs_ = INT64_MAX;
      if (!commit()) commitAtMs_ = later + retryMs;
    }
    if (later >= syncAtMs_) syncToDisk();
    if (later >= nextIntervalCheckMs_) closeIntervals();
    if (later >= statusAtMs_) publishStatus();
    if (later >= nextAliveMs) {
      service::alive();
      nextAliveMs = later + watchdogMs;
    }
    // Lines that bring a frame now and then are read together: the next pass waits a little,
    // and its frames share a wake-up, a commit and a hand-over to the broker's client. A line
    // that streams is read again at once.
    lingerUntil = lines && largest < streamingBytes ? at + coalescing() : 0;
  }
}

bool Gateway::commit() {
  // A meter's acknowledgements are marked along with its next reading, whose page of the
  // table is written anyway; all of them once the oldest has waited markDelayMs.
  const bool allMarks = !marking_.empty() && (monotonicMs() >= marksDueMs_ || stopping_);
  for (Meter* m : rowMeters_) m->inBatch = true;
  std::vector<ReadingStore::Published> published;
  std::vector<Meter*> marked, later;
  for (Meter* m : marking_) {
    if (!allMarks && !m->inBatch) {
      later.push_back(m);
      continue;
    }
    for (const Meter::Mark& k : m->marks) published.push_back({m->id, k.first, k.last, k.published});
    marked.push_back(m);
  }
  for (Meter* m : rowMeters_) m->inBatch = false;
  if (!store_ || (rows_.empty() && published.empty())) {
    resumeForwarding();
    return true;
  }
  try {
    store_->write(rows_, published);
  } catch (const sqlite::Error& e) {
    if (writeTrouble_.begins(e)) {
      log_(std::string("database: ") + e.what() + "; readings are kept in memory (at most " +
           std::to_string(maxHeldReadings) + ") and written once it can, tried every second");
    }
    return false;
  }
  if (writeTrouble_.ends()) {
    std::string text = "database: written again; " + std::to_string(rows_.size()) + " readings had been held in memory";
    if (notKept_ > 0) {
      text += ", " + std::to_string(notKept_) + " newer ones were not kept (their energy is in the totals)";
    }
    log_(text);
    notKept_ = 0;
  }
  if (syncAtMs_ == INT64_MAX) syncAtMs_ = monotonicMs() + syncPeriodMs;
  if (!marked.empty()) {
    for (Meter* m : marked) {
      m->marks.clear();
      m->markedSeq = m->publishedSeq;
    }
    marking_.swap(later);
    if (marking_.empty()) marksDueMs_ = INT64_MAX;
  }
  if (!marking_.empty()) scheduleCommit(marksDueMs_ - monotonicMs());
  std::vector<Meter*> touched;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Meter& m = *rowMeters_[i];
    m.committedSeq = rows_[i].reading.seq;
    m.committedTime = rows_[i].reading.time;
    m.committedEnergy = rows_[i].reading.energy;
    if (pg_ && (i + 1 == rows_.size() || rowMeters_[i + 1] != &m)) pg_->committed(m.pgIndex, m.committedSeq);
    if (metrics_) {
      StateValues v = single(rows_[i].reading);
      applyPowerSign(v, m.entry.powerSign);
      metrics_->reading(m.id, v.values);
    }
    if (!connected_) continue;
    if (!m.fromDatabase) {
      if (m.fresh.size() < handOverLimit()) {
        m.fresh.push_back(rows_[i].reading);
      } else {
        m.fresh.clear();  // the broker lags: catch up from the database
        m.fromDatabase = true;
      }
    }
    if (touched.empty() || touched.back() != &m) touched.push_back(&m);
  }
  rows_.clear();
  rowMeters_.clear();
  if (!stopping_) forwardSome(touched);
  resumeForwarding();
  return true;
}

void Gateway::resumeForwarding() {
  if (!forwardStalled_ || stopping_) return;
  forwardStalled_ = false;
  std::vector<Meter*> all;
  for (auto& m : meters_) all.push_back(m.get());
  forwardSome(all);
}

void Gateway::forwardSome(std::vector<Meter*>& meters) {
  std::sort(meters.begin(), meters.end());
  meters.erase(std::unique(meters.begin(), meters.end()), meters.end());
  std::vector<StateMessage> out;
  for (Meter* m : meters) forward(*m, out);
  if (out.empty()) return;
  // Nothing goes out beyond its meter's reservation on disk.
  if (std::any_of(meters.begin(), meters.end(), [](const Meter* m) { return m->sentSeq > m->reservedSeq; }) &&
      !reserveAhead()) {
    // Said. The batch goes back: it goes out from the database once a reservation holds.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      Meter& m = *byHubIndex_.at(static_cast<std::size_t>(it->meter));
      m.outstanding.pop_back();
      m.sentSeq = it->state.firstSeq - 1;
      m.open = IntervalSummary();
      m.fromDatabase = true;
      m.fresh.clear();
    }
    forwardStalled_ = true;
    scheduleCommit(retryMs);
    return;
  }
  hub_->publish(connection_, std::move(out));
}

int64_t Gateway::coalescing() const {
  if (options_.allSim && options_.interval == 0) return coalesceMs;
  for (const auto& m : meters_) {
    if (!m->removed && options_.intervalOf(m->entry) == 0) return coalesceMs;
  }
  return intervalCoalesceMs;
}

// How many readings one meter may have handed over: the budget shared out, at least a window.
std::size_t Gateway::handOverLimit() const {
  return std::clamp<std::size_t>(handOverBudget / std::max<std::size_t>(1, meters_.size()), MqttHub::window,
                                 handOverBudget / 4);
}

void Gateway::forward(Meter& m, std::vector<StateMessage>& out) {
  const std::size_t limit = handOverLimit();
  // Handed over in good-sized pieces: half the limit free, or everything there is.
  if (!hub_ || !connected_ || m.removed || m.outstanding.size() > limit / 2) return;
  const std::size_t room = limit - m.outstanding.size();
  std::vector<GatewayReading> batch;
  if (m.fromDatabase) {
    try {
      store_->unpublished(m.id, m.sentSeq, m.committedSeq, room, batch);
    } catch (const sqlite::Error& e) {
      log_(std::string("database: ") + e.what());
      return;
    }
    // Fewer than asked for: the database has nothing more up to the newest commit.
    if (batch.size() < room) m.fromDatabase = false;
  } else {
    while (!m.fresh.empty() && batch.size() < room) {
      if (m.fresh.front().seq > m.sentSeq) batch.push_back(m.fresh.front());
      m.fresh.pop_front();
    }
  }
  const unsigned interval = options_.intervalOf(m.entry);
  for (const GatewayReading& r : batch) {
    m.sentSeq = r.seq;
    if (interval == 0) {
      enqueue(m, single(r), out);
      continue;
    }
    const int64_t slot = IntervalSummary::slotOf(r, interval);
    if (!m.open.empty() && m.open.slot() != slot) enqueue(m, m.open.take(interval), out);
    m.open.add(r, slot);
  }
  // Every reading numbered so far is summed, and the interval is over.
  if (!m.open.empty() && m.sentSeq == m.lastSeq && wallClockMs() >= m.open.endMs(interval) + graceMs)
    enqueue(m, m.open.take(interval), out);
  if (!m.open.empty()) nextIntervalCheckMs_ = std::min(nextIntervalCheckMs_, monotonicMs() + 1000);
}

void Gateway::enqueue(Meter& m, StateValues v, std::vector<StateMessage>& out) {
  applyPowerSign(v, m.entry.powerSign);
  m.outstanding.emplace_back(v.firstSeq, v.values.seq);
  out.push_back({m.hubIndex, std::move(v)});
}

// Intervals that are over without a reading of the next one (a meter that fell silent).
void Gateway::closeIntervals() {
  nextIntervalCheckMs_ = INT64_MAX;
  std::vector<Meter*> open;
  for (auto& m : meters_) {
    if (!m->open.empty()) open.push_back(m.get());
  }
  forwardSome(open);
}

void Gateway::publishStatus() {
  const int64_t now = monotonicMs();
  statusAtMs_ = now + statusPeriodMs;
  if (now - lastStatusMs_ >= statusSoonMs) {
    readingsPerSecond_ = static_cast<double>(readingsSinceStatus_) * 1000.0 / static_cast<double>(now - lastStatusMs_);
    readingsSinceStatus_ = 0;
    lastStatusMs_ = now;
  }
  uint64_t backlog = 0, rejected = 0;
  unsigned connected = 0;
  std::string meters;
  for (const auto& m : meters_) {
    if (m->removed) continue;
    backlog += m->committedSeq - std::min(m->committedSeq, m->publishedSeq);
    rejected += m->link->rejectedFrames();
    connected += m->link->online() ? 1 : 0;
    meters += meters.empty() ? "{" : ",";
    appendJsonString(meters, m->id);
    meters += ":{\"state\":";
    appendJsonString(meters, m->link->online() ? payloadOnline : payloadOffline);
    meters += ",\"port\":";
    appendJsonString(meters, m->entry.port());
    meters += ",\"last_seq\":" + std::to_string(m->committedSeq) + '}';
  }
  if (metrics_) metrics_->gateway(backlog, rejected, connected_);
  if (!hub_) return;
  std::string s = "{\"state\":\"online\",\"gateway\":";
  appendJsonString(s, gatewayId_);
  s += ",\"version\":";
  appendJsonString(s, AC_VERSION);
  s += ",\"started\":";
  appendJsonString(s, text(started_));
  s += ",\"database\":";
  appendJsonString(s, store_ ? store_->path() : options_.db);
  s += ",\"backlog\":" + std::to_string(backlog);
  s += ",\"readings_per_second\":";
  appendNumber(s, std::round(readingsPerSecond_ * 10) / 10);
  s += ",\"rejected_frames\":" + std::to_string(rejected);
  s += ",\"connected_meters\":" + std::to_string(connected);
  s += ",\"meters\":" + (meters.empty() ? std::string("{") : meters) + "}}";
  hub_->setStatus(std::move(s));
}

void Gateway::scanSimulators() {
  for (const sim_ports::Meter& p : sim_ports::published()) {
    if (byId_.count(p.name) > 0) continue;
    std::string error;
    auto entry = parseMeter("sim:" + p.name, error);
    if (entry) {
      std::vector<std::string> ids;
      for (const auto& m : meters_) ids.push_back(m->id);
      error = meter_id::clash(entry->id, ids);
      if (!error.empty()) entry.reset();
    }
    if (!entry) {
      if (std::find(skippedSims_.begin(), skippedSims_.end(), p.name) == skippedSims_.end()) {
        skippedSims_.push_back(p.name);
        log_("simulated meter \"" + p.name + "\" left alone: " + error);
      }
      continue;
    }
    log_("meter " + p.name + ": a simulated meter appeared");
    addMeter(*entry, true);
  }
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
