// The synthetic load of the accuracy bench: what the mains and the load are (volts, amperes,
// angles), what the exact results of that signal are, and how the meter's front end turns it
// into the 12-bit codes the firmware converts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace accuracy {

// ---- Front end ---------------------------------------------------------------------------

// One ADC count of each channel in volts and amperes, from the compiled-in calibration: the
// meter reads VRMS = R x voltageSF / 2^24 in 1/16384 V, with R in _iq23 sample units and
// 4096 sample units per count, so one count is voltageSF / 2^26 V (likewise for current).
double voltsPerCount();
double ampsPerCount();

// Largest excursion from mid-scale (2048) that stays inside 0..4095 on both sides: 2047
// counts. A sine with this peak is the front end's full scale.
inline constexpr double kFullScalePeakCounts = 2047.0;
double fullScaleVrms();  // V rms of the full-scale sine, about 253.1 V
double fullScaleIrms();  // A rms of the full-scale sine, about 18.78 A

// Rated values of the meter under test. The basic (and nominal) current 5 A is 26.6 % of
// the current channel's full scale; the maximum current is the full scale itself.
inline constexpr double kRatedVoltage = 230.0;   // V rms
inline constexpr double kRatedCurrent = 5.0;     // A rms, Ib = In
inline constexpr double kRatedFrequency = 50.0;  // Hz
double maxCurrent();                              // A rms, = fullScaleIrms()

// ---- The load ----------------------------------------------------------------------------

// A harmonic of order `order` >= 2 of both channels, with amplitudes relative to the
// fundamental's (RMS ratio) and the angle by which the current harmonic lags the voltage
// harmonic of the same order.
struct Harmonic {
  int order = 3;
  double voltageRatio = 0.0;
  double currentRatio = 0.0;
  double lagRad = 0.0;
};

// v(t) = sqrt2 V1 [sin(w t + a0) + sum_h kv_h sin(h (w t + a0))]
// i(t) = sqrt2 I1 [sin(w t + a0 - phi) + sum_h ki_h sin(h (w t + a0) - phi_h)]
// plus, at the front end, a constant offset and white Gaussian noise in ADC counts, then
// rounding to whole codes and clamping to 0..4095. The offsets, noise and quantisation are
// errors of the front end: they are not part of the exact values.
struct Load {
  double voltage = kRatedVoltage;        // V rms of the fundamental
  double current = kRatedCurrent;        // A rms of the fundamental
  double lagRad = 0.0;                   // current lags voltage (inductive) when > 0
  double frequency = kRatedFrequency;    // Hz
  double startPhaseRad = 0.0;            // a0: phase of the voltage at the first sample
  std::vector<Harmonic> harmonics;
  double voltageOffsetCounts = 0.0;      // added to every voltage code
  double currentOffsetCounts = 0.0;      // added to every current code
  double noiseCounts = 0.0;              // standard deviation, both channels, independent
  uint64_t noiseSeed = 1;
};

// Tolerances of the board under test: its converter sees the voltage and the current this
// many times larger, and the current this much later (rad, at every order), than the load.
// Errors of the board: not part of the exact values.
struct Board {
  double voltageGain = 1.0;
  double currentGain = 1.0;
  double currentLagRad = 0.0;
};

// The exact results of a load, in the meter's units (V, A, W, var, VA, Hz), with the
// meter's own definitions:
//   Vrms, Irms   including the harmonics;
//   P            sum over orders of Vh Ih cos(phi_h);
//   Q            sum over orders of Vh Ih sin(phi_h) (per-order reactive power: each order
//                contributes as if its voltage had been delayed by a quarter of its own
//                period), positive for a lagging current;
//   S            sqrt(P^2 + Q^2), as the meter forms it (not Vrms x Irms);
//   PF           |P| / S;
//   f            the mains frequency.
// The meter reports P and Q with the opposite sign (a consumed, lagging load reads negative
// power); `meterSignP` and `meterSignQ` are the values the meter should report.
struct Exact {
  double vrms = 0.0;
  double irms = 0.0;
  double p = 0.0;
  double q = 0.0;
  double qFundamental = 0.0;  // V1 I1 sin(phi): the fundamental's share of q
  double s = 0.0;
  double pf = 0.0;
  double frequency = 0.0;
  double meterSignP() const { return -p; }
  double meterSignQ() const { return -q; }
};

Exact exactValues(const Load& load);

// Instantaneous volts and amperes of the load at time t (s), before the front end.
double voltageAt(const Load& load, double t);
double currentAt(const Load& load, double t);

// The sample clock of the board: 4000 pairs per second, pair n taken at n / 4000 s.
inline constexpr double kPairsPerSecond = 4000.0;

// One converted pair as the ADC delivers it: memory 0 current, memory 1 voltage.
struct CodePair {
  uint16_t current;
  uint16_t voltage;
};

// Front end: volts and amperes of pair n into codes, with offset, noise, rounding to the
// nearest code and clamping to the converter's range.
class FrontEnd {
 public:
  explicit FrontEnd(const Load& load, const Board& board = {});
  CodePair pair(uint64_t n);

 private:
  double gaussian();
  const Load& load_;
  Load seen_;  // the load as the board's converter sees it
  Board board_;
  uint64_t rng_;
  bool haveSpare_ = false;
  double spare_ = 0.0;
};

std::vector<CodePair> generatePairs(const Load& load, uint64_t count, const Board& board = {});

// ---- A model of the meter's 90-degree shift ------------------------------------------------

// The coefficient the engine's table holds for entry `index` (45.00 Hz + 0.02 Hz x index,
// 0..1000, the grid of user_config.h), recomputed: trunc(((sin w - 1) / cos w) x 2^30) / 2^30,
// w = 2 pi f / 4000.
double allPassCoefficient(int index);
// The entry the engine chooses for a frequency reading in 0.01 Hz.
int allPassIndex(unsigned frequencyReading);
// Lag (rad) of the first-order all-pass y[n] = G (x[n] - y[n-1]) + x[n-1] at `frequency` Hz
// sampled at 4000 pairs per second.
double allPassLagRad(double g, double frequency);
// The reactive power an ideal engine with coefficient g reports for the load (in the
// natural sign, positive for lagging): sum over orders of Vh Ih cos(theta_h - phi_h), with
// theta_h the all-pass lag at the order's frequency. Equals Exact::q when every theta_h is
// 90 degrees.
double allPassReactive(const Load& load, double g);

}  // namespace accuracy
