#include "signal_model.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "user_config.h"

namespace accuracy {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr int kAllPassLastEntry = EM_REACT_POW_IIR_LENGTH - 1;

// Phase of the voltage fundamental at time t, reduced to one turn first so that long runs
// keep full precision.
double fundamentalPhase(const Load& load, double t) {
  const double turns = load.frequency * t;
  return kTwoPi * (turns - std::floor(turns)) + load.startPhaseRad;
}

uint16_t toCode(double counts) {
  // Nearest code; the converter cannot go beyond its range.
  const double code = std::floor(2048.0 + counts + 0.5);
  return static_cast<uint16_t>(std::clamp(code, 0.0, 4095.0));
}

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

double voltsPerCount() { return static_cast<double>(EM_CAL_VOLTAGE_SF) / 67108864.0; }  // 2^26
double ampsPerCount() { return static_cast<double>(EM_CAL_CURRENT_SF) / 67108864.0; }

double fullScaleVrms() { return kFullScalePeakCounts * voltsPerCount() / std::numbers::sqrt2; }
double fullScaleIrms() { return kFullScalePeakCounts * ampsPerCount() / std::numbers::sqrt2; }
double maxCurrent() { return fullScaleIrms(); }

Exact exactValues(const Load& load) {
  Exact e;
  double v2 = load.voltage * load.voltage;
  double i2 = load.current * load.current;
  e.p = load.voltage * load.current * std::cos(load.lagRad);
  e.qFundamental = load.voltage * load.current * std::sin(load.lagRad);
  e.q = e.qFundamental;
  for (const Harmonic& h : load.harmonics) {
    const double vh = load.voltage * h.voltageRatio;
    const double ih = load.current * h.currentRatio;
    v2 += vh * vh;
    i2 += ih * ih;
    e.p += vh * ih * std::cos(h.lagRad);
    e.q += vh * ih * std::sin(h.lagRad);
  }
  e.vrms = std::sqrt(v2);
  e.irms = std::sqrt(i2);
  e.s = std::hypot(e.p, e.q);
  e.pf = e.s > 0.0 ? std::abs(e.p) / e.s : 0.0;
  e.frequency = load.frequency;
  return e;
}

double voltageAt(const Load& load, double t) {
  const double a = fundamentalPhase(load, t);
  double v = std::sin(a);
  for (const Harmonic& h : load.harmonics) v += h.voltageRatio * std::sin(h.order * a);
  return std::numbers::sqrt2 * load.voltage * v;
}

double currentAt(const Load& load, double t) {
  const double a = fundamentalPhase(load, t);
  double i = std::sin(a - load.lagRad);
  for (const Harmonic& h : load.harmonics) i += h.currentRatio * std::sin(h.order * a - h.lagRad);
  return std::numbers::sqrt2 * load.current * i;
}

FrontEnd::FrontEnd(const Load& load, const Board& board)
    : load_(load), seen_(load), board_(board), rng_(load.noiseSeed) {
  seen_.lagRad += board.currentLagRad;
  for (Harmonic& h : seen_.harmonics) h.lagRad += board.currentLagRad;
}

double FrontEnd::gaussian() {
  // Box-Muller on our own generator, so that a grid point's noise is the same on every
  // toolchain.
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  const double u1 = (static_cast<double>(splitmix64(rng_) >> 11) + 0.5) * 0x1.0p-53;
  const double u2 = static_cast<double>(splitmix64(rng_) >> 11) * 0x1.0p-53;
  const double r = std::sqrt(-2.0 * std::log(u1));
  spare_ = r * std::sin(kTwoPi * u2);
  haveSpare_ = true;
  return r * std::cos(kTwoPi * u2);
}

CodePair FrontEnd::pair(uint64_t n) {
  const double t = static_cast<double>(n) / kPairsPerSecond;
  double iCounts = board_.currentGain * currentAt(seen_, t) / ampsPerCount() + load_.currentOffsetCounts;
  double vCounts = board_.voltageGain * voltageAt(seen_, t) / voltsPerCount() + load_.voltageOffsetCounts;
  if (load_.noiseCounts > 0.0) {
    iCounts += load_.noiseCounts * gaussian();
    vCounts += load_.noiseCounts * gaussian();
  }
  return {toCode(iCounts), toCode(vCounts)};
}

std::vector<CodePair> generatePairs(const Load& load, uint64_t count, const Board& board) {
  FrontEnd fe(load, board);
  std::vector<CodePair> out;
  out.reserve(count);
  for (uint64_t n = 0; n < count; ++n) out.push_back(fe.pair(n));
  return out;
}

double allPassCoefficient(int index) {
  const double f = (EM_REACT_POW_IIR_MIN_FREQ + (index << EM_REACT_POW_IIR_SHIFT)) / 100.0;
  const double w = kTwoPi * f / kPairsPerSecond;
  return std::trunc((std::sin(w) - 1.0) / std::cos(w) * 0x1.0p30) * 0x1.0p-30;
}

int allPassIndex(unsigned frequencyReading) {
  if (frequencyReading < EM_REACT_POW_IIR_MIN_FREQ) return 0;
  const int index =
      static_cast<int>((frequencyReading - EM_REACT_POW_IIR_MIN_FREQ) >> EM_REACT_POW_IIR_SHIFT);
  return std::min(index, kAllPassLastEntry);
}

double allPassLagRad(double g, double frequency) {
  // H(z) = (G + z^-1) / (1 + G z^-1) on the unit circle.
  const std::complex<double> zInv = std::polar(1.0, -kTwoPi * frequency / kPairsPerSecond);
  const std::complex<double> h = (g + zInv) / (1.0 + g * zInv);
  double lag = -std::arg(h);
  if (lag < 0.0) lag += kTwoPi;
  return lag;
}

double allPassReactive(const Load& load, double g) {
  double q = load.voltage * load.current *
             std::cos(allPassLagRad(g, load.frequency) - load.lagRad);
  for (const Harmonic& h : load.harmonics) {
    const double theta = allPassLagRad(g, h.order * load.frequency);
    q += load.voltage * h.voltageRatio * load.current * h.currentRatio * std::cos(theta - h.lagRad);
  }
  return q;
}

}  // namespace accuracy
