#include "synth_signal.h"

#include <cmath>
#include <initializer_list>
#include <numbers>

#include "user_config.h"

namespace ac_signal {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr uint64_t kAnchorPairs = 4096;  // recurrence steps between exact phases

}  // namespace

FrontEnd FrontEnd::fromCalibration(uint32_t voltageSF, uint32_t currentSF, int16_t offsetTrim) {
  constexpr double k = 67108864.0;  // 2^26 = 16384 x 2^24 / 4096
  FrontEnd fe;
  fe.countsPerVolt = k / static_cast<double>(voltageSF);
  fe.countsPerAmpere = k / static_cast<double>(currentSF);
  fe.offsetTrim = offsetTrim;
  return fe;
}

FrontEnd FrontEnd::meter(int16_t offsetTrim) {
  return fromCalibration(EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, offsetTrim);
}

uint16_t FrontEnd::code(double counts) const {
  // Nearest code (ties up), then the converter's offset error.
  const double ideal = std::floor(counts + 2048.5) - static_cast<double>(offsetTrim);
  if (!(ideal > 0.0)) return 0;  // NaN included
  if (ideal >= 4095.0) return 4095;
  return static_cast<uint16_t>(ideal);
}

SyntheticSource::SyntheticSource(const Waveform& w, const FrontEnd& fe) : fe_(fe) {
  const double sqrt2 = std::numbers::sqrt2;
  const double cyclesPerPair = w.freqHz / kSampleRate;
  const double lagCycles = w.phaseDeg / 360.0;
  auto add = [&](Tone* tones, int& count, double peak, int order, double phaseCycles) {
    Tone& t = tones[count++];
    t.peak = peak;
    t.cyclesPerPair = cyclesPerPair * order;
    t.phaseCycles = phaseCycles;
    t.stepC = std::cos(kTwoPi * t.cyclesPerPair);
    t.stepS = std::sin(kTwoPi * t.cyclesPerPair);
  };
  const double vPeak = sqrt2 * w.vrms * fe.countsPerVolt;
  const double iPeak = sqrt2 * w.irms * fe.countsPerAmpere;
  add(v_, vCount_, vPeak, 1, 0.0);
  add(i_, iCount_, iPeak, 1, -lagCycles);
  for (int k = 0; k < w.vHarmonicCount && k < kMaxHarmonics; ++k) {
    const Harmonic& h = w.vHarmonics[k];
    add(v_, vCount_, vPeak * h.percent / 100.0, h.order, h.phaseDeg / 360.0);
  }
  for (int k = 0; k < w.iHarmonicCount && k < kMaxHarmonics; ++k) {
    const Harmonic& h = w.iHarmonics[k];
    add(i_, iCount_, iPeak * h.percent / 100.0, h.order,
        -lagCycles * h.order + h.phaseDeg / 360.0);
  }
  vDcCounts_ = w.vDc * fe.countsPerVolt;
  iDcCounts_ = w.iDc * fe.countsPerAmpere;
  noise_ = w.noiseCounts;
  rng_ = w.seed;
  const auto pairAt = [](double seconds) { return static_cast<uint64_t>(std::llround(seconds * kSampleRate)); };
  if (w.vDropAt >= 0.0 && w.vDropFor > 0.0) {
    dropBegin_ = pairAt(w.vDropAt);
    dropEnd_ = dropBegin_ + pairAt(w.vDropFor);
  }
  if (w.vSpikeAt >= 0.0) {
    spikePair_ = pairAt(w.vSpikeAt);
    spikeCounts_ = w.vSpikeVolts * fe.countsPerVolt;
  }
  anchor();
}

double SyntheticSource::disturbedVoltage(uint64_t n, double undisturbed) const {
  if (n == spikePair_) return spikeCounts_;
  if (n >= dropBegin_ && n < dropEnd_) return 0.0;
  return undisturbed;
}

void SyntheticSource::anchor() {
  for (Tone* tones : {v_, i_}) {
    const int count = tones == v_ ? vCount_ : iCount_;
    for (int k = 0; k < count; ++k) {
      Tone& t = tones[k];
      // The fraction of a cycle, formed from n in double: exact to well below 1e-6 cycle for
      // any run of years.
      const double cycles = std::fmod(static_cast<double>(n_) * t.cyclesPerPair, 1.0) +
                            t.phaseCycles;
      t.c = std::cos(kTwoPi * cycles);
      t.s = std::sin(kTwoPi * cycles);
    }
  }
}

double SyntheticSource::gaussian() {
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  // splitmix64 for two uniforms in (0, 1], then Box-Muller.
  auto uniform = [this] {
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 1.0) * 0x1.0p-53;
  };
  const double r = std::sqrt(-2.0 * std::log(uniform()));
  const double a = kTwoPi * uniform();
  spare_ = r * std::sin(a);
  haveSpare_ = true;
  return r * std::cos(a);
}

void SyntheticSource::next(uint16_t& currentCode, uint16_t& voltageCode) {
  if (n_ % kAnchorPairs == 0) anchor();
  double v = vDcCounts_;
  double i = iDcCounts_;
  for (int k = 0; k < vCount_; ++k) {
    Tone& t = v_[k];
    v += t.peak * t.s;
    const double c = t.c * t.stepC - t.s * t.stepS;
    t.s = t.s * t.stepC + t.c * t.stepS;
    t.c = c;
  }
  for (int k = 0; k < iCount_; ++k) {
    Tone& t = i_[k];
    i += t.peak * t.s;
    const double c = t.c * t.stepC - t.s * t.stepS;
    t.s = t.s * t.stepC + t.c * t.stepS;
    t.c = c;
  }
  v = disturbedVoltage(n_, v);
  if (noise_ > 0.0) {
    i += noise_ * gaussian();
    v += noise_ * gaussian();
  }
  currentCode = fe_.code(i);
  voltageCode = fe_.code(v);
  ++n_;
}

double SyntheticSource::valueAt(const Tone* tones, int count, double dc, uint64_t n) const {
  double x = dc;
  for (int k = 0; k < count; ++k) {
    const double cycles =
        std::fmod(static_cast<double>(n) * tones[k].cyclesPerPair, 1.0) + tones[k].phaseCycles;
    x += tones[k].peak * std::sin(kTwoPi * cycles);
  }
  return x;
}

double SyntheticSource::voltageAt(uint64_t n) const {
  return disturbedVoltage(n, valueAt(v_, vCount_, vDcCounts_, n)) / fe_.countsPerVolt;
}

double SyntheticSource::currentAt(uint64_t n) const {
  return valueAt(i_, iCount_, iDcCounts_, n) / fe_.countsPerAmpere;
}

}  // namespace ac_signal
