// What the MQTT sink asks of the loop: a meter's numbers, its committed readings from the
// database, reservations on disk, and the settled readings it hands back for marking.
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
