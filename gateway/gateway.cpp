#include "gateway.h"

#include <unistd.h>

#include <QString>
#include <algorithm>

#include "comPort.h"
#include "meterLink.h"
#include "mqttHub.h"

struct Gateway::Meter {
  std::string id;
  std::unique_ptr<MeterLink> link;
  EnergyIntegrator energy;
  uint64_t lastSeq = 0;       // given to the newest reading
  uint64_t committedSeq = 0;  // newest reading on disk

  // Towards the broker.
  int session = -1;
  bool connected = false;
  uint32_t connection = 0;
  uint64_t sentSeq = 0;                // newest reading handed to the client on this connection
  std::deque<uint64_t> outstanding;    // handed and not acknowledged, in the order sent
  std::deque<GatewayReading> fresh;    // committed, following sentSeq, not yet handed
  bool fromDatabase = true;            // readings after sentSeq may be in the database only
};

namespace {

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// Client ids: letters, digits, '-', '_' and '.' only.
std::string clientIdPart(std::string text) {
  for (char& c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    if (!keep) c = '_';
  }
  return text;
}

}  // namespace

Gateway::Gateway(GatewayOptions options, std::optional<std::string> password, Log log, QObject* parent)
    : QObject(parent), options_(std::move(options)), password_(std::move(password)), log_(std::move(log)) {
  commitTimer_.setSingleShot(true);
  connect(&commitTimer_, &QTimer::timeout, this, [this] { commit(); });
  simScan_.setInterval(1000);
  connect(&simScan_, &QTimer::timeout, this, &Gateway::scanSimulators);
}

Gateway::~Gateway() { shutdown(); }

bool Gateway::start(std::string& error) {
  try {
    store_ = std::make_unique<ReadingStore>(options_.db);
  } catch (const sqlite::Error& e) {
    error = std::string("cannot use the database: ") + e.what();
    return false;
  }
  log_("database " + options_.db + " open");

  if (options_.mqtt) {
    MqttSettings s;
    s.broker = *options_.mqtt;
    s.user = options_.mqttUser;
    s.password = password_;
    s.cafile = options_.mqttCafile;
    s.clientPrefix = "acgate-" + clientIdPart(hostName()) + '-' + clientIdPart(options_.topic) + '-';
    MqttHub::Events e;
    e.connected = [this](int session, uint32_t connection) {
      Meter& m = *bySession_.at(session);
      m.connected = true;
      m.connection = connection;
      forward(m);
    };
    e.disconnected = [this](int session) {
      Meter& m = *bySession_.at(session);
      m.connected = false;
      // What was not acknowledged goes out again, from the database.
      if (!m.outstanding.empty()) m.sentSeq = m.outstanding.front() - 1;
      m.outstanding.clear();
      m.fresh.clear();
      m.fromDatabase = true;
    };
    e.acked = [this](int session, const std::vector<uint64_t>& seqs) {
      Meter& m = *bySession_.at(session);
      for (uint64_t seq : seqs) {
        auto it = m.outstanding.begin();
        if (it == m.outstanding.end() || *it != seq) it = std::find(m.outstanding.begin(), m.outstanding.end(), seq);
        if (it != m.outstanding.end()) m.outstanding.erase(it);
        acked_.emplace_back(&m, seq);
      }
      scheduleCommit(markDelayMs);
      if (!stopping_) forward(m);
    };
    e.log = log_;
    hub_ = std::make_unique<MqttHub>(std::move(s), std::move(e));
  } else {
    log_("no --mqtt: readings go to the database only");
  }

  for (const MeterSpec& spec : options_.meters) addMeter(spec);
  if (options_.allSim) {
    log_("following every simulated meter published in " + simulatorPortsDir().toStdString());
    scanSimulators();
    simScan_.start();
  }
  return true;
}

Gateway::Meter& Gateway::addMeter(const MeterSpec& spec) {
  auto owned = std::make_unique<Meter>();
  Meter& m = *owned;
  m.id = spec.id;
  const ReadingStore::MeterState state = store_->meterState(m.id);
  m.lastSeq = m.committedSeq = state.lastSeq;
  m.energy.restore(state.energy);
  if (hub_) {
    m.session = hub_->addSession(m.id, stateTopic(options_.topic, m.id), availabilityTopic(options_.topic, m.id),
                                 options_.haDiscovery ? discoveryConfigs(options_.topic, m.id)
                                                      : std::vector<DiscoveryConfig>{});
    bySession_[m.session] = &m;
  }
  MeterLink::Callbacks cb;
  cb.reading = [this, &m](const meterData& values, int64_t wallMs) { onReading(m, values, wallMs); };
  cb.availability = [this, &m](bool online) { onAvailability(m, online); };
  cb.log = log_;
  m.link = std::make_unique<MeterLink>(spec, std::move(cb), this);
  byId_[m.id] = &m;
  meters_.push_back(std::move(owned));
  if (state.lastSeq > 0) {
    log_("meter " + m.id + ": readings go on from seq " + std::to_string(state.lastSeq + 1));
  }
  m.link->start();
  return m;
}

void Gateway::onReading(Meter& m, const meterData& values, int64_t wallMs) {
  if (stopping_) return;
  m.energy.add(values);
  rows_.push_back({m.id, makeReading(++m.lastSeq, utcTime(wallMs), values, m.energy.totals())});
  rowMeters_.push_back(&m);
  scheduleCommit(commitDelayMs);
}

void Gateway::onAvailability(Meter& m, bool online) {
  log_("meter " + m.id + ": " + (online ? "online" : "offline"));
  if (hub_) hub_->setAvailability(m.session, online);
}

void Gateway::scheduleCommit(int withinMs) {
  if (commitTimer_.isActive() && commitTimer_.remainingTime() <= withinMs) return;
  commitTimer_.start(withinMs);
}

bool Gateway::commit() {
  if (!store_ || (rows_.empty() && acked_.empty())) return true;
  // Acknowledged readings as runs of consecutive seq per meter.
  std::sort(acked_.begin(), acked_.end(), [](const auto& a, const auto& b) {
    return a.first->id != b.first->id ? a.first->id < b.first->id : a.second < b.second;
  });
  std::vector<ReadingStore::Published> published;
  for (const auto& [meter, seq] : acked_) {
    if (!published.empty() && published.back().meter == meter->id && published.back().last + 1 >= seq) {
      published.back().last = std::max(published.back().last, seq);
    } else {
      published.push_back({meter->id, seq, seq});
    }
  }
  try {
    store_->write(rows_, published);
  } catch (const sqlite::Error& e) {
    const std::string text = std::string("database: ") + e.what() + "; " + std::to_string(rows_.size()) +
                             " readings kept in memory, trying again every second";
    if (text != lastWriteError_) log_(text);
    lastWriteError_ = text;
    if (!stopping_) commitTimer_.start(retryMs);
    return false;
  }
  if (!lastWriteError_.empty()) {
    log_("database: written again");
    lastWriteError_.clear();
  }
  acked_.clear();
  std::vector<Meter*> touched;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const ReadingStore::Row& row = rows_[i];
    Meter& m = *rowMeters_[i];
    m.committedSeq = row.reading.seq;
    if (!m.connected) continue;
    if (!m.fromDatabase) {
      if (m.fresh.size() < freshLimit) {
        m.fresh.push_back(row.reading);
      } else {
        m.fresh.clear();  // the broker lags: catch up from the database
        m.fromDatabase = true;
      }
    }
    if (touched.empty() || touched.back() != &m) touched.push_back(&m);
  }
  rows_.clear();
  rowMeters_.clear();
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  if (!stopping_) {
    for (Meter* m : touched) forward(*m);
  }
  return true;
}

void Gateway::forward(Meter& m) {
  if (!hub_ || !m.connected || m.outstanding.size() >= MqttHub::window) return;
  const std::size_t room = MqttHub::window - m.outstanding.size();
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
  if (batch.empty()) return;
  for (const GatewayReading& r : batch) m.outstanding.push_back(r.seq);
  m.sentSeq = batch.back().seq;
  hub_->publish(m.session, m.connection, std::move(batch));
}

void Gateway::scanSimulators() {
  COM com;
  const QString dir = simulatorPortsDir() + QLatin1Char('/');
  for (const PortEntry& p : com.list_port()) {
    if (!p.device.startsWith(dir)) continue;
    const std::string name = p.name.toStdString();
    if (byId_.count(name) > 0) continue;
    std::string error;
    auto spec = parseMeter("sim:" + name, error);
    if (!spec) {
      if (std::find(skippedSims_.begin(), skippedSims_.end(), name) == skippedSims_.end()) {
        skippedSims_.push_back(name);
        log_("simulated meter \"" + name + "\" left alone: " + error);
      }
      continue;
    }
    log_("meter " + name + ": a simulated meter appeared");
    addMeter(*spec);
  }
}

bool Gateway::shutdown() {
  if (stopping_) return true;
  stopping_ = true;
  simScan_.stop();
  for (auto& m : meters_) m->link->stop();
  bool ok = commit();
  if (hub_) {
    // Offline for every meter; acknowledgements that come in meanwhile are marked below.
    hub_->stop(2000);
    hub_.reset();
  }
  ok = commit() && ok;
  commitTimer_.stop();
  if (!ok) log_("database: " + std::to_string(rows_.size()) + " readings could not be written");
  store_.reset();
  return ok;
}
