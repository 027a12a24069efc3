#include "energy.h"

#include "em_sample.h"
#include "user_config.h"

namespace {

// The meter's interval, as its engine ends it: at the nominal frequency's number of mains
// cycles, or on the pair after which the sample count exceeds its limit.
constexpr double cyclesPerInterval = EM_MAIN_NOM_FREQ;
constexpr double maxPairsPerInterval = EM_MAX_INTERVAL_SAMPLES + 1;
constexpr double pairsPerSecond = EM_SAMPLING_FREQUENCY;
static_assert(cyclesPerInterval == 50.0 && maxPairsPerInterval == 4097.0 && pairsPerSecond == 4000.0);

constexpr double secondsPerHour = 3600.0;
constexpr double wattsPerKilowatt = 1000.0;
constexpr double wsPerKWh = secondsPerHour * wattsPerKilowatt;

// Below this frequency 50 cycles last longer than the pair limit, and the limit ended the
// interval: 50 × 4000 / 4097 = 48.816 Hz.
constexpr double slowestCycleEnd = cyclesPerInterval * pairsPerSecond / maxPairsPerInterval;

}  // namespace

double intervalSeconds(double freqHz) {
  if (freqHz > slowestCycleEnd) return cyclesPerInterval / freqHz;
  return maxPairsPerInterval / pairsPerSecond;
}

void EnergyIntegrator::add(const meterData& reading) {
  if (!reading.hasEntries) return;
  const double dt = intervalSeconds(reading.Freq);
  const double p = reading.Pactive * dt;
  const double q = reading.Preactive * dt;
  if (p < 0) importWs_ -= p; else exportWs_ += p;
  if (q < 0) laggingVars_ -= q; else leadingVars_ += q;
  seconds_ += dt;
  ++intervals_;
}

EnergyTotals EnergyIntegrator::totals() const {
  return {importWs_ / wsPerKWh, exportWs_ / wsPerKWh, laggingVars_ / wsPerKWh, leadingVars_ / wsPerKWh};
}

void EnergyIntegrator::restore(const EnergyTotals& t) {
  *this = EnergyIntegrator();
  importWs_ = t.importKWh * wsPerKWh;
  exportWs_ = t.exportKWh * wsPerKWh;
  laggingVars_ = t.laggingKvarh * wsPerKWh;
  leadingVars_ = t.leadingKvarh * wsPerKWh;
}
