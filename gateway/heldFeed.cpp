// While the database fails: the readings held in memory go to the broker all the same, but
// only those whose numbers and totals are reserved on disk already, so that a run killed before
// they are written can give none of those numbers again, nor lower totals (the next run sees
// <database>.seq-whole gone and goes on after the reservation). The others wait for room.
#include <algorithm>
#include <stdexcept>

#include "gatewayMeter.h"
#include "seqMarks.h"

void Gateway::giveHeld() {
  std::vector<std::size_t> given;  // indices into rows_
  std::vector<Meter*> waiting;     // meters whose next held reading waits for a reservation
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Meter& m = *rowMeters_[i];
    const GatewayReading& r = rows_[i].reading;
    if (m.removed || r.seq <= m.givenSeq) continue;
    if (std::find(waiting.begin(), waiting.end(), &m) != waiting.end()) continue;
    if (r.seq > m.reservedSeq || beyondEnergyAhead(m, r.energy)) {
      waiting.push_back(&m);
      continue;
    }
    given.push_back(i);
  }
  if (!waiting.empty() && !heldWaitSaid_) {
    heldWaitSaid_ = true;
    log_("database: held readings beyond the numbers or totals reserved on disk are not published until the "
         "reservation can be extended (first: meter " + waiting.front()->id + ")");
  }
  if (given.empty()) return;
  if (!wholeGone_) {
    try {
      removeWholeMark(options_.db);
    } catch (const std::runtime_error& e) {
      log_(std::string("database: held readings are not published: ") + e.what());
      return;
    }
    wholeGone_ = true;
  }
  for (std::size_t k = 0; k < given.size(); ++k) {
    const std::size_t i = given[k];
    Meter& m = *rowMeters_[i];
    m.givenSeq = rows_[i].reading.seq;
    const bool newest = k + 1 == given.size() || rowMeters_[given[k + 1]] != &m;
    for (const auto& sink : sinks_) sink->held(m.index, rows_[i].reading, newest);
  }
  for (const auto& sink : sinks_) sink->heldEnded();
}

void Gateway::markWhole() {
  if (!wholeGone_) return;
  for (const auto& m : meters_) {
    if (!m->removed && m->committedSeq < m->givenSeq) return;
  }
  try {
    makeWholeMark(options_.db);
  } catch (const std::runtime_error&) {
    return;  // tried again after the next sync
  }
  wholeGone_ = false;
}
