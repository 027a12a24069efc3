// Meters come and go: added at the start, by a reload or when a simulated meter appears;
// changed or removed by a reload.
#include <algorithm>
#include <cstdio>

#include "clocks.h"
#include "gatewayMeter.h"
#include "meterId.h"
#include "meterLine.h"
#include "sim_ports.h"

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
  m.energyAhead = record.energyAhead;
  m.energyBase = record.energy;
  m.energyBaseMs = monotonicMs();
  if ((systemStopped_ || walLost_ || heldLost_ || record.lostReadings) && !(record.energyAhead == EnergyTotals{})) {
    // Readings given out may be lost with what the database lost; the totals go on from above
    // any they carried, so that they never fall for a sink that holds them.
    const EnergyTotals& a = record.energyAhead;
    const EnergyTotals& e = record.energy;
    m.committedEnergy = {std::max(e.importKWh, a.importKWh), std::max(e.exportKWh, a.exportKWh),
                         std::max(e.laggingKvarh, a.laggingKvarh), std::max(e.leadingKvarh, a.leadingKvarh)};
    m.energyBase = m.committedEnergy;
  }
  m.energy.restore(m.committedEnergy);
  // Readings after the saved record may have been marked since: the first one that is not.
  std::vector<GatewayReading> first;
  store_->unpublished(m.id, record.publishedSeq, record.lastSeq, 1, first);
  const uint64_t settled = first.empty() ? record.lastSeq : first.front().seq - 1;
  m.ledger.restart(settled);
  m.markedSeq = m.savedMarkedSeq = settled;
  if (record.lostReadings && !systemStopped_) sayLost("meter " + m.id + ": numbers up to " +
                                                       std::to_string(record.reservedSeq) + " were given out");
  if ((systemStopped_ || walLost_ || heldLost_ || record.lostReadings) && record.reservedSeq > record.lastSeq) {
    // Numbers up to the reservation may have been published and lost with the system or the
    // WAL; the ones the database lacks will never be acknowledged, and are settled as they are.
    m.lastSeq = record.reservedSeq;
    m.ledger.settleRun(record.lastSeq + 1, record.reservedSeq);
    if (m.ledger.publishedSeq() == m.lastSeq) m.markedSeq = m.lastSeq;
  }
  m.givenSeq = m.lastSeq;
  for (const auto& sink : sinks_) sink->meterAdded(m.index, entry, {m.committedSeq, settled});
  MeterLink::Callbacks cb;
  cb.reading = [this, &m](const meterData& values, int64_t wallMs) { onReading(m, values, wallMs); };
  cb.availability = [this, &m](bool online) {
    log_("meter " + m.id + ": " + (online ? "online" : "offline"));
    // Nothing more comes from it for now: what it sent need not wait for others.
    if (!online) scheduleCommit(0);
    for (const auto& sink : sinks_) sink->meterOnline(m.index, online);
    statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
  };
  cb.availability = [this, &m, availability = std::move(cb.availability)](bool online) {
    if (!online) m.energy.disconnected();
    availability(online);
  };
  cb.registers = [this, &m](const MeterRegisters& r) {
    if (stopping_ || m.removed) return;
    // mWh (mvarh) to kWh (kvarh); a reversed meter's directions change places, as its readings'.
    EnergyTotals read{r.importWh() / 1000.0, r.exportWh() / 1000.0, r.laggingVarh() / 1000.0, r.leadingVarh() / 1000.0};
    if (m.entry.reversed) read = {read.exportKWh, read.importKWh, read.leadingKvarh, read.laggingKvarh};
    const bool first = !m.energy.followsRegisters();
    if (m.energy.registers(read)) {
      log_("meter " + m.id + ": its energy registers went back (a reset, " + std::to_string(r.resets) +
           " so far, another meter, or a power cut without warning); a new count goes on from the totals");
    } else if (first) {
      char wh[96];
      std::snprintf(wh, sizeof wh, "%.3f Wh imported, %.3f exported, %u intervals", r.importWh(), r.exportWh(),
                    static_cast<unsigned>(r.intervals));
      log_("meter " + m.id + ": the totals follow the meter's energy registers (" + wh + ")");
    }
  };
  cb.log = log_;
  cb.rejected = [this, &m](uint64_t count) { countRejected(m, count); };
  cb.constants = [this](const FrameReader::ConstantsInUse&) { statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs); };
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
  for (const auto& sink : sinks_) sink->meterRemoved(m.index);
  m.removed = true;
  byId_.erase(m.id);
  log_("meter " + m.id + ": removed" + (options_.haDiscovery ? ", its discovery configs cleared" : ""));
  statusAtMs_ = std::min(statusAtMs_, monotonicMs() + statusSoonMs);
}

void Gateway::changeMeter(Meter& m, const MeterEntry& entry) {
  const MeterEntry before = m.entry;
  m.entry = entry;
  if (before.port() != entry.port()) {
    m.link->stop();
    watch(m);
    MeterLink::Callbacks cb = m.link->callbacks();
    m.link = std::make_unique<MeterLink>(entry, std::move(cb));
    m.link->start(monotonicMs());
    watch(m);
  }
  for (const auto& sink : sinks_) sink->meterChanged(m.index, entry, m.committedSeq);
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

void Gateway::scanSimulators() {
  for (const sim_ports::Meter& p : sim_ports::published()) {
    if (byId_.count(p.name) > 0) continue;
    std::string error;
    auto entry = parseMeter(simulatedPort(p.name), error);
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
