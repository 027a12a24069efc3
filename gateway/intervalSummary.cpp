#include "intervalSummary.h"

#include <algorithm>

#include "frame.h"

namespace {
// The frame's own decimals for V, I, f, P, Q, S, PF: a mean says no more than a reading.
constexpr int places[7] = {3, 3, 3, 2, 3, 3, 3};
}  // namespace

void IntervalSummary::add(const GatewayReading& r, int64_t slot) {
  if (count_ == 0) {
    slot_ = slot;
    firstSeq_ = r.seq;
    pMin_ = pMax_ = r.p;
    for (double& s : sum_) s = 0;
  }
  ++count_;
  const double v[7] = {r.vrms, r.irms, r.freq, r.p, r.q, r.s, r.pf};
  for (int i = 0; i < 7; ++i) sum_[i] += v[i];
  pMin_ = std::min(pMin_, r.p);
  pMax_ = std::max(pMax_, r.p);
  last_ = r;
}

StateValues IntervalSummary::take(unsigned seconds) {
  StateValues out;
  out.values = last_;
  const double n = count_;
  double* mean[7] = {&out.values.vrms, &out.values.irms, &out.values.freq, &out.values.p,
                     &out.values.q,    &out.values.s,    &out.values.pf};
  for (int i = 0; i < 7; ++i) *mean[i] = roundDecimals(sum_[i] / n, places[i]);
  out.firstSeq = firstSeq_;
  out.interval = seconds;
  out.count = count_;
  out.pMin = pMin_;
  out.pMax = pMax_;
  count_ = 0;
  return out;
}

void applyPowerSign(StateValues& v, PowerSign sign) {
  if (sign != PowerSign::ImportPositive) return;
  v.values.p = -v.values.p;
  v.values.q = -v.values.q;
  const double lowest = -v.pMax;
  v.pMax = -v.pMin;
  v.pMin = lowest;
}
