// What the MQTT sink asks of the loop: a meter's numbers, its committed readings from the
// database (and the held ones given out while it fails), reservations on disk, and the settled readings it hands back for marking.
#include <algorithm>

#include "clocks.h"
#include "gatewayMeter.h"

uint64_t Gateway::lastSeq(std::size_t meter) const { return meters_[meter]->lastSeq; }

uint64_t Gateway::reservedSeq(std::size_t meter) const { return meters_[meter]->reservedSeq; }

bool Gateway::unpublished(std::size_t meter, uint64_t afterSeq, std::size_t limit, std::vector<GatewayReading>& out) {
  const Meter& m = *meters_[meter];
  try {
    store_->unpublished(m.id, afterSeq, m.committedSeq, limit, out);
  } catch (const sqlite::Error& e) {
    log_(std::string("database: ") + e.what());
    return false;
  }
  // Then the held readings already given out (while the database fails), in order.
  const uint64_t after = std::max(afterSeq, m.committedSeq);
  for (std::size_t i = 0; i < rows_.size() && out.size() < limit && m.givenSeq > after; ++i) {
    if (rowMeters_[i] != &m) continue;
    const uint64_t seq = rows_[i].reading.seq;
    if (seq > m.givenSeq) break;
    if (seq > after) out.push_back(rows_[i].reading);
  }
  return true;
}

void Gateway::retryLater() { scheduleCommit(retryMs); }

void Gateway::settled(std::size_t meter, uint64_t first, uint64_t last, int published) {
  Meter& m = *meters_[meter];
  if (m.ledger.marks().empty()) marking_.push_back(&m);
  m.ledger.settle(first, last, published);
}

void Gateway::settledAll() {
  if (marksDueMs_ == INT64_MAX) marksDueMs_ = monotonicMs() + markDelayMs;
  scheduleCommit(markDelayMs);
}

void Gateway::brokerConnected(bool connected) {
  connected_ = connected;
  statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
}
