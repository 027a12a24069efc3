// A pass's readings and the acknowledgements due, written in one transaction; what it
// committed goes on to PostgreSQL, Prometheus and the broker's client.
#include <algorithm>

#include "clocks.h"
#include "gatewayMeter.h"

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
    for (const Ledger::Mark& k : m->ledger.marks()) published.push_back({m->id, k.first, k.last, k.published});
    marked.push_back(m);
  }
  for (Meter* m : rowMeters_) m->inBatch = false;
  if (!store_ || (rows_.empty() && published.empty())) {
    for (const auto& sink : sinks_) sink->commitEnded();
    return true;
  }
  try {
    store_->write(rows_, published);
  } catch (const sqlite::Error& e) {
    if (writeTrouble_.begins(e)) {
      log_(std::string("database: ") + e.what() + "; readings are kept in memory (at most " +
           std::to_string(maxHeldReadings) + ") and written once it can, tried every second");
      statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);  // the status says it soon
    }
    return false;
  }
  if (writeTrouble_.ends()) {
    statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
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
      m->ledger.clearMarks();
      m->markedSeq = m->ledger.publishedSeq();
    }
    marking_.swap(later);
    if (marking_.empty()) marksDueMs_ = INT64_MAX;
  }
  if (!marking_.empty()) scheduleCommit(marksDueMs_ - monotonicMs());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Meter& m = *rowMeters_[i];
    m.committedSeq = rows_[i].reading.seq;
    m.committedTime = rows_[i].reading.time;
    m.committedEnergy = rows_[i].reading.energy;
    const bool newest = i + 1 == rows_.size() || rowMeters_[i + 1] != &m;
    for (const auto& sink : sinks_) sink->committed(m.index, rows_[i].reading, newest);
  }
  rows_.clear();
  rowMeters_.clear();
  for (const auto& sink : sinks_) sink->commitEnded();
  return true;
}
