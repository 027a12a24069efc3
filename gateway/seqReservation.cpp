// The meters' records (energy_totals): saved now and then, and the numbers a meter may use
// reserved on disk before any of them goes out.
#include <algorithm>

#include "clocks.h"
#include "gatewayMeter.h"

namespace {

// Energy ahead of the totals `now`, reserved with the numbers: what energyAheadMs bring at the
// pace since the last reservation (`elapsedMs` ago, counted as at least a second), at least
// 1 Wh (varh).
constexpr int64_t energyAheadMs = 300000;

EnergyTotals energyAheadOf(const EnergyTotals& now, const EnergyTotals& base, int64_t elapsedMs) {
  const double scale = static_cast<double>(energyAheadMs) / static_cast<double>(std::max<int64_t>(elapsedMs, 1000));
  auto ahead = [&](double n, double b) { return n + std::max(0.001, (n - b) * scale); };
  return {ahead(now.importKWh, base.importKWh), ahead(now.exportKWh, base.exportKWh),
          ahead(now.laggingKvarh, base.laggingKvarh), ahead(now.leadingKvarh, base.leadingKvarh)};
}

}  // namespace

bool Gateway::beyondEnergyAhead(const Meter& m, const EnergyTotals& e) {
  const EnergyTotals& a = m.energyAhead;
  return e.importKWh > a.importKWh || e.exportKWh > a.exportKWh || e.laggingKvarh > a.laggingKvarh ||
         e.leadingKvarh > a.leadingKvarh;
}

ReadingStore::MeterRecord Gateway::record(const Meter& m) const {
  // Held readings acknowledged before they are committed are settled beyond the database.
  return {m.id, m.committedSeq, m.committedTime, m.committedEnergy, std::min(m.markedSeq, m.committedSeq), m.reservedSeq};
}

bool Gateway::saveRecords(bool all) {
  std::vector<ReadingStore::MeterRecord> records;
  std::vector<std::pair<Meter*, uint64_t>> raised;
  std::vector<std::pair<Meter*, EnergyTotals>> energyRaised;
  std::vector<Meter*> saved;
  for (auto& owned : meters_) {
    Meter& m = *owned;
    if (m.removed) continue;
    // Room for well over the readings of one sync period, renewed when half used.
    const uint64_t margin = std::max<uint64_t>(reserveAtLeast, 8 * m.sinceSync);
    const EnergyTotals now = m.energy.totals();
    const bool energyShort = beyondEnergyAhead(m, now);
    const bool reserve = m.reservedSeq < m.lastSeq + margin / 2 || energyShort;
    const bool changed = m.committedSeq != m.savedSeq || m.markedSeq != m.savedMarkedSeq;
    if (!reserve && !(all && changed)) continue;
    records.push_back(record(m));
    saved.push_back(&m);
    if (reserve) {
      records.back().reservedSeq = std::max(m.reservedSeq, m.lastSeq + margin);
      raised.emplace_back(&m, records.back().reservedSeq);
      records.back().energyAhead = energyAheadOf(now, m.energyBase, monotonicMs() - m.energyBaseMs);
      energyRaised.emplace_back(&m, now);
    }
  }
  try {
    store_->saveMeters(records, all);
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
  for (std::size_t i = 0, r = 0; i < records.size(); ++i) {
    if (r < energyRaised.size() && energyRaised[r].first == saved[i]) {
      saved[i]->energyAhead = records[i].energyAhead;
      saved[i]->energyBase = energyRaised[r++].second;
      saved[i]->energyBaseMs = monotonicMs();
    }
  }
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
    markWhole();
  } catch (const sqlite::Error& e) {
    if (syncTrouble_.begins(e)) log_(std::string("database: ") + e.what());
  }
  for (auto& m : meters_) m->sinceSync = 0;
}
