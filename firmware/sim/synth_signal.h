// Synthetic mains signals and the meter's analogue front end, for the simulated meter,
// tests and benches.
//
// The front end maps volts and amperes at the meter's inputs to the 12-bit codes of the two
// conversions (memory 0 current, memory 1 voltage) such that the engine, with the
// calibration of user_config.h, reads the true values: a voltage sample of R in _iq23 units
// reads as R x voltageSF / 2^24 in 1/16384 V, and one ADC count is 4096 _iq23 units, so
// one volt is 16384 x 2^24 / (voltageSF x 4096) = 2^26 / voltageSF counts (5.719 counts at
// the built-in calibration); likewise for the current with currentSF (77.07 counts per A).
// Codes are centred on mid-scale 2048 and clipped to 0..4095. Polarity is direct: a
// positive voltage times a positive current is a positive product, which the engine reports
// as a negative power.
#pragma once

#include <cstdint>

namespace ac_signal {

inline constexpr double kSampleRate = 4000.0;  // pairs per second of the board
inline constexpr int kMaxHarmonics = 8;

struct Harmonic {
  int order = 0;          // multiple of the mains frequency, 2 or more
  double percent = 0.0;   // peak relative to the fundamental's peak, %
  double phaseDeg = 0.0;  // relative to the channel's own fundamental, in its own cycles
};

// What is connected to the meter's inputs.
struct Waveform {
  double vrms = 230.0;     // V, fundamental
  double irms = 5.0;       // A, fundamental
  double phaseDeg = 0.0;   // the current lags the voltage by this (positive: inductive)
  double freqHz = 50.0;
  Harmonic vHarmonics[kMaxHarmonics] = {};
  int vHarmonicCount = 0;
  Harmonic iHarmonics[kMaxHarmonics] = {};
  int iHarmonicCount = 0;
  double vDc = 0.0;          // V
  double iDc = 0.0;          // A
  double noiseCounts = 0.0;  // RMS of Gaussian noise on each conversion, ADC counts
  uint64_t seed = 1;         // of the noise
  // Disturbances of the voltage input, times in seconds from pair 0 (negative: none). From
  // vDropAt the input reads 0 V for vDropFor seconds (the mains voltage lost); the one pair
  // at vSpikeAt reads vSpikeVolts (a spike). The converter's noise stays on both.
  double vDropAt = -1.0;
  double vDropFor = 0.0;
  double vSpikeAt = -1.0;
  double vSpikeVolts = 0.0;
};

struct FrontEnd {
  double countsPerVolt = 0.0;
  double countsPerAmpere = 0.0;
  // Factory offset trim of the converter: it reads this many counts low, which the
  // firmware's offset correction (adding the trim) undoes.
  int16_t offsetTrim = 0;

  // From the Q24 scale factors of a calibration.
  static FrontEnd fromCalibration(uint32_t voltageSF, uint32_t currentSF, int16_t offsetTrim);
  // The meter's built-in calibration (user_config.h).
  static FrontEnd meter(int16_t offsetTrim = 0);

  // Code of a conversion whose input, in counts from mid-scale, is `counts`.
  uint16_t code(double counts) const;
};

// Sample pairs of a waveform at 4000 pairs per second, pair 0 at time 0. Cheap per pair
// (phasor recurrences, re-anchored to the exact phase every 4096 pairs), so that runs of
// days of simulated time stay exact and fast.
class SyntheticSource {
 public:
  SyntheticSource(const Waveform& waveform, const FrontEnd& frontEnd);

  // Codes of the next pair: memory 0 (current), memory 1 (voltage).
  void next(uint16_t& currentCode, uint16_t& voltageCode);

  // Instantaneous inputs of pair n, V and A (without noise).
  double voltageAt(uint64_t n) const;
  double currentAt(uint64_t n) const;

  uint64_t pairsDone() const { return n_; }

 private:
  struct Tone {
    double peak = 0.0;             // counts
    double cyclesPerPair = 0.0;
    double phaseCycles = 0.0;      // at pair 0
    double c = 1.0, s = 0.0;       // cos, sin of the phase of the current pair
    double stepC = 1.0, stepS = 0.0;
  };
  static constexpr int kMaxTones = 1 + kMaxHarmonics;

  void anchor();
  double gaussian();
  double valueAt(const Tone* tones, int count, double dc, uint64_t n) const;
  // The voltage input at pair n, counts without noise, given its undisturbed value.
  double disturbedVoltage(uint64_t n, double undisturbed) const;

  FrontEnd fe_;
  Tone v_[kMaxTones];
  Tone i_[kMaxTones];
  int vCount_ = 0;
  int iCount_ = 0;
  double vDcCounts_ = 0.0;
  double iDcCounts_ = 0.0;
  double noise_ = 0.0;
  uint64_t dropBegin_ = UINT64_MAX, dropEnd_ = UINT64_MAX;  // pairs [begin, end) read 0 V
  uint64_t spikePair_ = UINT64_MAX;
  double spikeCounts_ = 0.0;
  uint64_t rng_ = 0;
  double spare_ = 0.0;
  bool haveSpare_ = false;
  uint64_t n_ = 0;
};

}  // namespace ac_signal
