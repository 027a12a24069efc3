// What one state message says (one reading, or the means of a reporting interval) and the
// power sign it is published with (plain C++, no Qt).
#pragma once

#include <cstdint>

#include "gateway/options.h"
#include "reading.h"

// What one state message says: one reading, or the summary of a reporting interval (the
// means of its readings in `values`, whose seq, time and energy totals are its last one's).
struct StateValues {
  GatewayReading values;
  uint64_t firstSeq = 0;  // values.seq for a single reading
  unsigned interval = 0;  // seconds; 0: a single reading
  unsigned count = 1;     // readings summed
  double pMin = 0, pMax = 0;
};

inline StateValues single(const GatewayReading& r) { return {r, r.seq, 0, 1, r.p, r.p}; }

// The readings of one reporting interval of a meter, summed as they come. An interval is a
// slot of the wall clock (UTC, from midnight 1970), so that readings regrouped after a
// restart fall into the same intervals as before.
class IntervalSummary {
 public:
  static int64_t slotOf(const GatewayReading& r, unsigned seconds) {
    return msSinceEpoch(r.time) / (int64_t{seconds} * 1000);
  }
  bool empty() const { return count_ == 0; }
  int64_t slot() const { return slot_; }
  uint64_t firstSeq() const { return firstSeq_; }
  // Wall-clock ms at which the interval is over.
  int64_t endMs(unsigned seconds) const { return (slot_ + 1) * int64_t{seconds} * 1000; }
  void add(const GatewayReading& r, int64_t slot);
  StateValues take(unsigned seconds);  // and starts empty again

 private:
  int64_t slot_ = 0;
  uint64_t firstSeq_ = 0;
  unsigned count_ = 0;
  double sum_[7] = {};  // V, I, f, P, Q, S, PF
  double pMin_ = 0, pMax_ = 0;
  GatewayReading last_;
};

// The powers as published: with ImportPositive, P and Q negated (and P's minimum and maximum
// change places).
void applyPowerSign(StateValues& v, PowerSign sign);
