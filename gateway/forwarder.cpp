// From the database to the broker's client: committed readings handed over in order, summed
// into intervals where a meter reports in intervals, within the reservation on disk; and
// their acknowledgements settled.
#include <algorithm>

#include "clocks.h"
#include "gatewayMeter.h"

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
  if (m.ledger.marks().empty()) marking_.push_back(&m);
  m.ledger.settle(first, last, published);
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
