#include "mqtt/mqttSink.h"

#include <algorithm>

#include "clocks.h"
#include "mqtt/topics.h"
#include "store.h"

MqttSink::MqttSink(MqttSettings settings, const GatewayOptions& options, std::string gatewayId, Loop& loop, Log log)
    : options_(options), gatewayId_(std::move(gatewayId)), loop_(loop), log_(std::move(log)) {
  MqttHub::Events e;
  e.connected = [this](uint32_t connection) {
    connected_ = true;
    loop_.brokerConnected(true);
    connection_ = connection;
    forwardAll();
  };
  e.disconnected = [this] {
    connected_ = false;
    loop_.brokerConnected(false);
    // What was not acknowledged goes out again, from the database.
    for (Meter& m : meters_) {
      if (!m.outstanding.empty()) m.sentSeq = m.outstanding.front().first - 1;
      else if (!m.open.empty()) m.sentSeq = m.open.firstSeq() - 1;
      m.open = IntervalSummary();
      m.outstanding.clear();
      m.fresh.clear();
      m.fromDatabase = true;
    }
  };
  e.acked = [this](const MqttHub::Acked& acked) { settle(acked, ReadingStore::acknowledged); };
  e.refused = [this](const MqttHub::Acked& refused, const std::string& reason) {
    for (const auto& [index, seq] : refused) {
      Meter& m = meters_.at(static_cast<std::size_t>(index));
      if (reason == m.refusal) continue;
      m.refusal = reason;
      log_("meter " + m.id + ": the MQTT library refuses its state message (" + reason + "); seq " +
           std::to_string(seq) + " and any later message it refuses stay in the database, marked published = " +
           std::to_string(ReadingStore::refused));
    }
    settle(refused, ReadingStore::refused);
  };
  e.log = log_;
  hub_ = std::make_unique<MqttHub>(std::move(settings), std::move(e));
  if (options_.haDiscovery) hub_->setDiscovery(-1, gatewayDiscoveryConfigs(discoveryContext()), {});
}

MqttSink::~MqttSink() = default;

DiscoveryContext MqttSink::discoveryContext() const {
  return {options_.discoveryPrefix, options_.topic, gatewayId_, AC_VERSION, !options_.pg.empty()};
}

std::vector<DiscoveryConfig> MqttSink::meterDiscovery(const MeterEntry& entry) const {
  if (!options_.haDiscovery) return {};
  std::vector<DiscoveryConfig> configs = discoveryConfigs(discoveryContext(), entry, options_.intervalOf(entry));
  configs.push_back(calibrationDiscoveryConfig(discoveryContext(), entry));
  return configs;
}

std::vector<std::string> MqttSink::meterDiscoveryTopics(const std::string& meter) const {
  std::vector<std::string> topics = discoveryTopics(discoveryContext(), meter);
  topics.push_back(calibrationDiscoveryTopic(discoveryContext(), meter));
  return topics;
}

void MqttSink::meterAdded(std::size_t meter, const MeterEntry& entry, const MeterStart& start) {
  if (meters_.size() <= meter) meters_.resize(meter + 1);
  Meter& m = meters_[meter];
  m.id = entry.id;
  m.entry = entry;
  m.sentSeq = start.publishedSeq;
  // Its discovery configs follow at its first frame: only a line that is this gateway's
  // becomes a device in Home Assistant.
  m.hubIndex = hub_->addMeter(m.id, stateTopic(options_.topic, m.id), availabilityTopic(options_.topic, m.id), {});
}

void MqttSink::meterChanged(std::size_t meter, const MeterEntry& entry, uint64_t) {
  Meter& m = meters_.at(meter);
  m.entry = entry;
  // Readings summed under the old interval are summed again under the new one.
  if (!m.open.empty()) {
    m.sentSeq = m.open.firstSeq() - 1;
    m.open = IntervalSummary();
    m.fresh.clear();
    m.fromDatabase = true;
  }
  if (hub_ && m.discovered) hub_->setDiscovery(m.hubIndex, meterDiscovery(entry), meterDiscoveryTopics(m.id));
}

void MqttSink::meterRemoved(std::size_t meter) {
  Meter& m = meters_.at(meter);
  if (hub_) {
    // Its retained availability goes too: a meter no longer followed is no device that is offline.
    std::vector<std::string> clear =
        options_.haDiscovery ? meterDiscoveryTopics(m.id) : std::vector<std::string>{};
    clear.push_back(availabilityTopic(options_.topic, m.id));
    hub_->removeMeter(m.hubIndex, std::move(clear));
  }
  m.removed = true;
  m.open = IntervalSummary();
  m.fresh.clear();
}

void MqttSink::meterOnline(std::size_t meter, bool online) {
  if (!hub_) return;
  Meter& m = meters_.at(meter);
  hub_->setAvailability(m.hubIndex, online);
  if (online && !m.discovered && options_.haDiscovery) {
    m.discovered = true;
    hub_->setDiscovery(m.hubIndex, meterDiscovery(m.entry), {});
  }
}

void MqttSink::committed(std::size_t meter, const GatewayReading& r, bool) {
  if (!connected_) return;
  Meter& m = meters_.at(meter);
  if (!m.fromDatabase) {
    if (m.fresh.size() < handOverLimit()) {
      m.fresh.push_back(r);
    } else {
      m.fresh.clear();  // the broker lags: catch up from the database
      m.fromDatabase = true;
    }
  }
  if (touched_.empty() || touched_.back() != meter) touched_.push_back(meter);
}

void MqttSink::commitEnded() {
  std::vector<std::size_t> touched;
  touched.swap(touched_);
  if (!loop_.stopping()) forwardSome(touched);
  resumeForwarding();
}

void MqttSink::status(const GatewayStatus& s) {
  if (hub_) hub_->setStatus(statusJson(s));
}

int MqttSink::eventFd() const { return hub_ ? hub_->eventFd() : -1; }

void MqttSink::drain() {
  if (hub_) hub_->drain();
}

void MqttSink::stop(int) {
  if (!hub_) return;
  // Offline for every meter and the gateway; acknowledgements that come in meanwhile are
  // handed back.
  hub_->setStatus(offlineStatus(gatewayId_));
  hub_->stop(stopGraceMs);
  hub_.reset();
}

void MqttSink::settle(const MqttHub::Acked& messages, int published) {
  std::vector<std::size_t> touched;
  for (const auto& [index, lastSeq] : messages) {
    const auto meter = static_cast<std::size_t>(index);
    Meter& m = meters_.at(meter);
    // The message whose last reading is `lastSeq`.
    auto it = m.outstanding.begin();
    if (it == m.outstanding.end() || it->second != lastSeq)
      it = std::find_if(m.outstanding.begin(), m.outstanding.end(), [&](const auto& o) { return o.second == lastSeq; });
    uint64_t first = lastSeq;  // a message no longer awaited: its reading is marked still
    if (it != m.outstanding.end()) {
      first = it->first;
      m.outstanding.erase(it);
    }
    loop_.settled(meter, first, lastSeq, published);
    if (touched.empty() || touched.back() != meter) touched.push_back(meter);
  }
  loop_.settledAll();
  if (!loop_.stopping()) forwardSome(touched);
}

void MqttSink::resumeForwarding() {
  if (!forwardStalled_ || loop_.stopping()) return;
  forwardStalled_ = false;
  forwardAll();
}

void MqttSink::forwardAll() {
  std::vector<std::size_t> all(meters_.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  forwardSome(all);
}

void MqttSink::forwardSome(std::vector<std::size_t>& meters) {
  std::sort(meters.begin(), meters.end());
  meters.erase(std::unique(meters.begin(), meters.end()), meters.end());
  std::vector<StateMessage> out;
  for (std::size_t meter : meters) forward(meter, out);
  if (out.empty()) return;
  // Nothing goes out beyond its meter's reservation on disk.
  if (std::any_of(meters.begin(), meters.end(),
                  [&](std::size_t meter) { return meters_[meter].sentSeq > loop_.reservedSeq(meter); }) &&
      !loop_.reserveAhead()) {
    // Said. The batch goes back: it goes out from the database once a reservation holds.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      Meter& m = meters_.at(static_cast<std::size_t>(it->meter));
      m.outstanding.pop_back();
      m.sentSeq = it->state.firstSeq - 1;
      m.open = IntervalSummary();
      m.fromDatabase = true;
      m.fresh.clear();
    }
    forwardStalled_ = true;
    loop_.retryLater();
    return;
  }
  hub_->publish(connection_, std::move(out));
}

// How many readings one meter may have handed over: the budget shared out, at least a window.
std::size_t MqttSink::handOverLimit() const {
  return std::clamp<std::size_t>(handOverBudget / std::max<std::size_t>(1, meters_.size()), MqttHub::window,
                                 handOverBudget / 4);
}

void MqttSink::forward(std::size_t meter, std::vector<StateMessage>& out) {
  Meter& m = meters_[meter];
  const std::size_t limit = handOverLimit();
  // Handed over in good-sized pieces: half the limit free, or everything there is.
  if (!hub_ || !connected_ || m.removed || m.outstanding.size() > limit / 2) return;
  const std::size_t room = limit - m.outstanding.size();
  std::vector<GatewayReading> batch;
  if (m.fromDatabase) {
    if (!loop_.unpublished(meter, m.sentSeq, room, batch)) return;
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
  if (!m.open.empty() && m.sentSeq == loop_.lastSeq(meter) && wallClockMs() >= m.open.endMs(interval) + graceMs)
    enqueue(m, m.open.take(interval), out);
  if (!m.open.empty()) nextIntervalCheckMs_ = std::min(nextIntervalCheckMs_, monotonicMs() + 1000);
}

void MqttSink::enqueue(Meter& m, StateValues v, std::vector<StateMessage>& out) {
  applyPowerSign(v, m.entry.powerSign);
  m.outstanding.emplace_back(v.firstSeq, v.values.seq);
  out.push_back({m.hubIndex, std::move(v)});
}

// Intervals that are over without a reading of the next one (a meter that fell silent).
void MqttSink::tick() {
  nextIntervalCheckMs_ = INT64_MAX;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < meters_.size(); ++i) {
    if (!meters_[i].open.empty()) open.push_back(i);
  }
  forwardSome(open);
}
