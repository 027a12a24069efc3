#include "registerTotals.h"

#include <algorithm>

namespace {

// The four quantities of EnergyTotals, for loops.
double& part(EnergyTotals& t, int k) {
  return k == 0 ? t.importKWh : k == 1 ? t.exportKWh : k == 2 ? t.laggingKvarh : t.leadingKvarh;
}
double part(const EnergyTotals& t, int k) { return part(const_cast<EnergyTotals&>(t), k); }

}  // namespace

void RegisterTotals::restore(const EnergyTotals& stored) {
  *this = RegisterTotals();
  // The integration goes on from the stored totals, as EnergyIntegrator's did: until the first
  // read the totals are exactly its.
  integration_.restore(stored);
  totals_ = stored;
  totalsAtRead_ = stored;
  integratedAtRead_ = stored;
}

void RegisterTotals::add(const meterData& reading) {
  integration_.add(reading);
  const EnergyTotals now = integration_.totals();
  if (!haveRead_) {
    totals_ = now;
    return;
  }
  for (int k = 0; k < 4; ++k) {
    part(totals_, k) = std::max(part(totals_, k), part(totalsAtRead_, k) + part(now, k) - part(integratedAtRead_, k));
  }
}

bool RegisterTotals::registers(const EnergyTotals& read) {
  bool fell = false;
  for (int k = 0; k < 4; ++k) {
    const double r = part(read, k);
    if (!haveRead_) {
      // The first read of this run: up to the register when it is ahead of the stored totals
      // (what the meter measured while nobody read it), else on from the totals.
      part(offset_, k) = std::max(0.0, part(totals_, k) - r);
    } else if (r < part(lastRead_, k)) {
      // A register that fell: a new count from the totals as they are.
      fell = true;
      part(offset_, k) = part(totals_, k) - r;
    }
    // The anchor of the integration until the next read; the totals never fall below what
    // they were.
    part(totalsAtRead_, k) = r + part(offset_, k);
    part(totals_, k) = std::max(part(totals_, k), part(totalsAtRead_, k));
  }
  if (fell || !connectionRead_) {
    connectionRead_ = true;
    firstRead_ = read;
    integratedAtFirst_ = integration_.totals();
  }
  haveRead_ = true;
  lastRead_ = read;
  integratedAtRead_ = integration_.totals();
  return fell;
}

void RegisterTotals::disconnected() { connectionRead_ = false; }

EnergyTotals RegisterTotals::integrationLessRegisters() const {
  EnergyTotals d;
  if (!connectionRead_) return d;
  for (int k = 0; k < 4; ++k) {
    part(d, k) = (part(integratedAtRead_, k) - part(integratedAtFirst_, k)) - (part(lastRead_, k) - part(firstRead_, k));
  }
  return d;
}
