// The readings that waited and the refusals due, written in transactions of at most
// commitChunkRows readings; what they committed goes on to PostgreSQL, Prometheus and the
// broker's client, and the WAL to the disk at once.
#include <algorithm>

#include "clocks.h"
#include "gatewayMeter.h"

bool Gateway::commit() {
  // Acknowledgements cost no write (published_seq, saved with the records, says them); the
  // library's refusals are runs written with the next commit, all of them once the oldest has
  // waited markDelayMs.
  const bool allMarks = !marking_.empty() && (monotonicMs() >= marksDueMs_ || stopping_ || !rows_.empty());
  std::vector<ReadingStore::Published> published;
  std::vector<Meter*> marked;
  if (allMarks) {
    for (Meter* m : marking_) {
      for (const Ledger::Mark& k : m->ledger.marks()) published.push_back({m->id, k.first, k.last, k.published});
      marked.push_back(m);
    }
  }
  if (!store_ || (rows_.empty() && published.empty())) {
    for (const auto& sink : sinks_) sink->commitEnded();
    return true;
  }
  // In pieces, so that readings held while the disk was full never need the room of all of
  // them in the WAL at once; each piece goes on to the sinks once it is committed.
  std::size_t done = 0;
  bool ok = true;
  do {
    const std::size_t to = std::min(rows_.size(), done + commitChunkRows);
    try {
      store_->write(rows_, done, to, done == 0 ? published : std::vector<ReadingStore::Published>{});
    } catch (const sqlite::Error& e) {
      if (writeTrouble_.begins(e)) {
        log_(std::string("database: ") + e.what() + "; readings are kept in memory (at most " +
             std::to_string(maxHeldReadings) + ") and written once it can, tried every second");
        statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);  // the status says it soon
      }
      ok = false;
      break;
    }
    if (done == 0 && !marked.empty()) {
      for (Meter* m : marked) {
        m->ledger.clearMarks();
        m->markedSeq = m->ledger.publishedSeq();
      }
      marking_.clear();
      marksDueMs_ = INT64_MAX;
    }
    // No sink is told totals above those reserved on disk (said if they cannot be).
    bool ahead = false;
    for (std::size_t i = done; i < to && !ahead; ++i) ahead = beyondEnergyAhead(*rowMeters_[i], rows_[i].reading.energy);
    if (ahead) saveRecords(false);
    for (std::size_t i = done; i < to; ++i) {
      Meter& m = *rowMeters_[i];
      m.committedSeq = rows_[i].reading.seq;
      m.committedTime = rows_[i].reading.time;
      m.committedEnergy = rows_[i].reading.energy;
      m.givenSeq = std::max(m.givenSeq, m.committedSeq);
      const bool newest = i + 1 == to || rowMeters_[i + 1] != &m;
      for (const auto& sink : sinks_) sink->committed(m.index, rows_[i].reading, newest);
    }
    for (const auto& sink : sinks_) sink->commitEnded();
    done = to;
  } while (done < rows_.size());
  const std::size_t held = done;
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(done));
  rowMeters_.erase(rowMeters_.begin(), rowMeters_.begin() + static_cast<std::ptrdiff_t>(done));
  if (!ok) {
    giveHeld();
    return false;
  }
  if (writeTrouble_.ends()) {
    heldWaitSaid_ = false;
    statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
    std::string text = "database: written again; " + std::to_string(held) + " readings had been held in memory";
    if (notKept_ > 0) {
      text += ", " + std::to_string(notKept_) + " newer ones were not kept (their energy is in the totals)";
    }
    log_(text);
    notKept_ = 0;
    // The WAL that grew while the disk was full gives its room back.
    try {
      store_->checkpoint();
    } catch (const sqlite::Error& e) {
      log_(std::string("database: ") + e.what());
    }
  }
  if (held > 0) syncAtMs_ = 0;  // on disk at once: within a second of the oldest reading's frame
  if (!marking_.empty()) scheduleCommit(marksDueMs_ - monotonicMs());
  return true;
}
