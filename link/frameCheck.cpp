#include "frameCheck.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "em_interval.h"
#include "result_frame.h"
#include "user_config.h"

namespace {

// The largest magnitude of a DC-free sample (_iq23 units): the converter's whole span of
// 4096 counts of 4096 units each, which a sample minus a DC estimate taken from earlier
// samples cannot exceed.
constexpr uint64_t kLargestSample = uint64_t{4096} * 4096u;

// The RMS value the engine reports when every sample of an interval has the largest
// magnitude: one sample whose square is the whole sum, a reciprocal of 1.0 (Q30).
uint32_t largestRms(uint32_t scaleFactor, bool voltage) {
  EM_Metrology metro{};
  metro.oneDivSC = _iq30{1} << 30;
  EM_Phase_Calibration calibration{};
  calibration.voltageSF = scaleFactor;
  calibration.currentSF = scaleFactor;
  EM_Phase_Configuration phase{};
  phase.phaseCalibPtr = &calibration;
  EM_Phase_Results result{};
  if (voltage) {
    metro.vDotProd = static_cast<int64_t>(kLargestSample * kLargestSample);
    EM_calcVRMSDivSqrt(&metro, &phase, &result);
    return result.VRMS;
  }
  metro.iDotProd = static_cast<int64_t>(kLargestSample * kLargestSample);
  EM_calcIRMSDivSqrt(&metro, &phase, &result);
  return result.IRMS;
}

// ---- How far the powers can be from V x I --------------------------------------------------
//
// Units: samples v, i in _iq23 units (one ADC count is 4096); RMS fields 1/16384 V and A;
// power fields 1/512 W, var, VA; Q24 factors Vsf, Isf; Q30 factors Psf, Qsf. An interval has
// N pairs, 2793 <= N <= 4097: it ends after 4097 pairs, or at the 50th accepted cycle, each
// longer than EM_HAL_ADC_MIN_FREQ_COUNT / 256 = 57.1 pairs (the first may have begun in the
// interval before). The reciprocal d = floor((2^30 - 1) / N) lies in (2^30 / N - 1, 2^30 / N].
// Vr, Ir are the true RMS values of the interval's samples, sqrt(sum v^2 / N).
//
// RMS: VRMS = floor(floor(sqrt(floor(sum v^2 d / 2^30))) Vsf / 2^24). Working back, with
// a = Vsf / 2^24 and e = 4097 / 2^30,
//   Vr < (2^24 / Vsf) u,   u = sqrt(((VRMS + 1 + a)^2 + a^2) / (1 - e)),
// and Ir < (2^24 / Isf) w, w the same of IRMS with Isf.
//
// Active power: m = floor(sum v i d / 2^30), power = floor(-m / 2^23), P = floor(power Psf /
// 2^30); each floor adds less than 1 in magnitude and d <= 2^30 / N, so with Cauchy-Schwarz
// (|sum v i| <= N Vr Ir)
//   |P| <= Vr Ir Psf / 2^53 + Psf / 2^53 + Psf / 2^30 + 1 < rP u w + cP,
//   rP = Psf / (32 Vsf Isf)  (x 2^19 in W per V A: 0.99845 for the built-in factors).
//
// Reactive power: the same steps on sum (4096 y) i, y the all-pass output in counts (int16,
// never wrapping: |y| < (1 + 2g) 4096 + 1 / (1 - g) < 2^14). y differs from the voltage in
// three ways, each bounded in RMS over the interval:
//   - its input is x = floor(v / 4096): less than one count from v / 4096;
//   - the all-pass keeps the energy of what enters it in the interval (gain 1 at every
//     frequency); what it carries in from the interval before is a decaying z0 (-G)^n with
//     |z0| = |x - G y| <= 4096 (1 + g + 2 g^2) (|x| <= 4096: a DC-free sample within the
//     converter's span), of energy z0^2 / (1 - g^2);
//   - its products are truncated (less than one count each), an error e with
//     e[n] = -G e[n - 1] + (0 to -1) that stays below 1 / (1 - g) in magnitude;
// where g is the largest |G| of the coefficient grid, at its lowest frequency (45 Hz:
// 0.9317). So sqrt(sum (4096 y)^2 / N) < Vr + 4096 D with
//   D = 1 + 1 / (1 - g) + 4096 (1 + g + 2 g^2) / sqrt((1 - g^2) 2793)   (798 counts),
//   |Q| < rQ (u + m90) w + cQ,   m90 = 4096 D a  (140 V for the built-in factor),
// rQ and cQ as rP and cP with Qsf. Most of m90 is the carried-in part: just after the voltage
// is cut at an interval's end, VRMS reads 0 while the 90-degree voltage still decays.
//
// Phase correction: when the engine turns (P, Q) by the calibration's angle (Q30 cosine C,
// sine S of EM_phaseRotation, each floored), P' <= (BP |C| + BQ |S|) / 2^30 + 1 and likewise
// Q', BP and BQ the bounds above; S <= sqrt(BP^2 + BQ^2) sqrt(C^2 + S^2) / 2^30 + 2 (its root
// and shifts only round down). Without a correction the powers stay as bounded and S <=
// sqrt(BP^2 + BQ^2).
//
// A calibration not yet told takes the largest value each term can have over the windows
// (every bound above grows with each of a, rP, rQ, cP, cQ, |C|, |S|): the factors at the
// windows' upper edges, rP and rQ from windowCheck's own truncated compare, the phase at
// either edge of its window.
constexpr long double kSamplesLeast = 2793.0L;
constexpr long double kSamplesMost = 4097.0L;
constexpr long double kLargestCounts = 4096.0L;
// The bounds are worked out in long double (64-bit mantissa); this covers its rounding.
constexpr long double kRoundingSlack = 1.0L + 0x1p-40L;

long double rmsRoot(uint32_t field, long double a) {
  const long double t = static_cast<long double>(field) + 1.0L + a;
  return std::sqrt((t * t + a * a) / (1.0L - kSamplesMost / 0x1p30L));
}

long double largestAllPassCoefficient() {
  const long double pi = 3.14159265358979323846264338327950288L;
  const long double w = 2.0L * pi * (EM_REACT_POW_IIR_MIN_FREQ / 100.0L) / EM_SAMPLING_FREQUENCY;
  return (1.0L - std::sin(w)) / std::cos(w);
}

// D above, in counts.
long double quadratureCounts() {
  const long double g = largestAllPassCoefficient();
  const long double carried = kLargestCounts * (1.0L + g + 2.0L * g * g) / std::sqrt((1.0L - g * g) * kSamplesLeast);
  return 1.0L + 1.0L / (1.0L - g) + carried;
}

// rP of a power factor with the RMS factors: frame units of power per frame unit of V x I.
long double powerRatio(uint32_t powerSF, uint32_t voltageSF, uint32_t currentSF) {
  // A factor of 0 the meter never takes; held at 1 so that the ratio stays finite.
  return static_cast<long double>(powerSF) /
         (32.0L * std::max<uint32_t>(voltageSF, 1u) * static_cast<long double>(std::max<uint32_t>(currentSF, 1u)));
}

// The largest rP windowCheck lets through: (Psf >> 18) w.rms 100 <= w.power rms(c) 130 with
// rms(c) <= Vsf Isf / 2^32 and Psf < ((Psf >> 18) + 1) 2^18.
long double windowRatio(uint32_t builtInPower, const calibration_line::Windows& w) {
  const long double top = (100.0L + calibration_line::kWindowPercent) / 100.0L;
  const long double shifted = static_cast<long double>(builtInPower >> 18) * top / (static_cast<long double>(w.rms) * 0x1p32L);
  const long double least = static_cast<long double>(w.low[0]) * w.low[1];
  return (shifted * 0x1p18L + 0x1p18L / least) / 32.0L;
}

long double powerStep(uint32_t powerSF) { return powerSF / 0x1p53L + powerSF / 0x1p30L + 1.0L; }

calibration_line::Windows builtInWindows() {
  return calibration_line::windowsAround({EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF,
                                          EM_CAL_REACTIVE_POWER_SF, EM_CAL_PHASE_CORRECTION});
}

}  // namespace

FrameCalibration FrameCalibration::builtIn() {
  return {EM_CAL_VOLTAGE_SF, EM_CAL_CURRENT_SF, EM_CAL_ACTIVE_POWER_SF, EM_CAL_REACTIVE_POWER_SF,
          EM_CAL_PHASE_CORRECTION, true};
}

FrameCalibration FrameCalibration::of(const calibration_line::Constants& c) {
  return {c.voltageSF, c.currentSF, c.activePowerSF, c.reactivePowerSF, c.phaseCorrection, true};
}

FrameCalibration FrameCalibration::untold() {
  // The factors at the windows' upper edges (the RMS full scale); the powers' ratios and the
  // phase are taken from the windows where the check is built.
  const calibration_line::Windows w = builtInWindows();
  return {w.high[0], w.high[1], w.high[2], w.high[3], EM_CAL_PHASE_CORRECTION, false};
}

const char* faultName(FrameFault fault) {
  switch (fault) {
    case FrameFault::none: return "a frame";
    case FrameFault::header: return "no header";
    case FrameFault::voltage: return "a voltage beyond the converter's full scale";
    case FrameFault::current: return "a current beyond the converter's full scale";
    case FrameFault::frequency: return "a frequency outside the mains-cycle window";
    case FrameFault::apparentPower: return "an apparent power that does not follow from P and Q";
    case FrameFault::powerFactor: return "a power factor that does not follow from P and S";
    case FrameFault::activeBeyondVI: return "an active power beyond what VRMS and IRMS allow";
    case FrameFault::reactiveBeyondVI: return "a reactive power beyond what VRMS and IRMS allow";
    case FrameFault::apparentBeyondVI: return "an apparent power beyond what VRMS and IRMS allow";
  }
  return "?";
}

uint16_t FrameCheck::frequencyOfPeriod(uint32_t mainPeriod) {
  EM_Metrology metro{};
  metro.cycleCount = EM_MIN_CYCLES_FOR_FREQUENCY;
  metro.mainPeriod = mainPeriod;
  metro.prevMainPeriod = mainPeriod + 1u;  // the period moved: the frequency is worked out
  EM_Algorithm_Configuration algo{};
  algo.freqSampling = EM_SAMPLING_FREQUENCY;
  EM_Phase_Results result{};
  EM_calcFreq(&metro, &result, &algo);
  return result.frequency;
}

// The smoothed period is the average, truncated, of the last one and a new cycle. A cycle
// counts only when its length up to the sample before the crossing lies strictly inside the
// window; the crossing's place adds up to one sample (256). From a start at 0 the truncation
// leaves the average one below the shortest cycle at most.
uint32_t FrameCheck::shortestPeriod() { return EM_HAL_ADC_MIN_FREQ_COUNT; }
uint32_t FrameCheck::longestPeriod() { return uint32_t{EM_HAL_ADC_MAX_FREQ_COUNT} - 1u + 256u; }

FrameCheck::FrameCheck(FrameCalibration calibration)
    : maxVrms_(largestRms(calibration.voltageSF, true)),
      maxIrms_(largestRms(calibration.currentSF, false)),
      minFrequency_(frequencyOfPeriod(longestPeriod())),
      maxFrequency_(frequencyOfPeriod(shortestPeriod())) {
  voltageStep_ = calibration.voltageSF / 0x1p24L;
  currentStep_ = calibration.currentSF / 0x1p24L;
  activeStep_ = powerStep(calibration.activePowerSF);
  reactiveStep_ = powerStep(calibration.reactivePowerSF);
  quadratureMargin_ = kLargestCounts * quadratureCounts() * voltageStep_;
  auto rotation = [](int32_t phase) {
    const EM_Rotation r = EM_phaseRotation(static_cast<int16_t>(phase));
    return std::pair<long double, long double>{std::fabs(static_cast<long double>(r.cosine)),
                                               std::fabs(static_cast<long double>(r.sine))};
  };
  if (calibration.told) {
    activeRatio_ = powerRatio(calibration.activePowerSF, calibration.voltageSF, calibration.currentSF);
    reactiveRatio_ = powerRatio(calibration.reactivePowerSF, calibration.voltageSF, calibration.currentSF);
    rotates_ = calibration.phaseCorrection != 0;
    std::tie(rotCos_, rotSin_) = rotation(calibration.phaseCorrection);
  } else {
    const calibration_line::Windows w = builtInWindows();
    activeRatio_ = windowRatio(EM_CAL_ACTIVE_POWER_SF, w);
    reactiveRatio_ = windowRatio(EM_CAL_REACTIVE_POWER_SF, w);
    rotates_ = true;
    const auto low = rotation(w.phaseLow), high = rotation(w.phaseHigh);
    rotCos_ = 0x1p30L;  // the window holds 0, where the cosine is 1
    rotSin_ = std::max(low.second, high.second);
  }
}

FrameCheck::PowerBounds FrameCheck::powerBounds(uint32_t vrms, uint32_t irms) const {
  const long double u = rmsRoot(vrms, voltageStep_), w = rmsRoot(irms, currentStep_);
  const long double p = activeRatio_ * u * w + activeStep_;
  const long double q = reactiveRatio_ * (u + quadratureMargin_) * w + reactiveStep_;
  PowerBounds b{};
  if (rotates_) {
    b.active = (p * rotCos_ + q * rotSin_) / 0x1p30L + 1.0L;
    b.reactive = (q * rotCos_ + p * rotSin_) / 0x1p30L + 1.0L;
    b.apparent = std::sqrt(p * p + q * q) * std::sqrt(rotCos_ * rotCos_ + rotSin_ * rotSin_) / 0x1p30L + 2.0L;
  } else {
    b.active = p;
    b.reactive = q;
    b.apparent = std::sqrt(p * p + q * q);
  }
  b.active *= kRoundingSlack;
  b.reactive *= kRoundingSlack;
  b.apparent *= kRoundingSlack;
  return b;
}

FrameFault FrameCheck::check(const uint8_t* frame) const {
  if (frame[0] != result_frame::kHeader) return FrameFault::header;
  const result_frame::Values v = result_frame::decode(frame);
  if (v.VRMS > maxVrms_) return FrameFault::voltage;
  if (v.IRMS > maxIrms_) return FrameFault::current;
  if (v.frequency != 0 && (v.frequency < minFrequency_ || v.frequency > maxFrequency_)) return FrameFault::frequency;
  // The engine's powers stay far below 2^62 in magnitude; its apparent-power step is only
  // defined below that (its normalising shift would go negative), so larger ones are refused
  // before it runs.
  constexpr uint64_t kPowerLimit = uint64_t{1} << 62;
  if (EM_magnitude(v.activePower) >= kPowerLimit || EM_magnitude(v.reactivePower) >= kPowerLimit)
    return FrameFault::apparentPower;
  EM_Phase_Results r{};
  r.activePower = v.activePower;
  r.reactivePower = v.reactivePower;
  EM_calcApparentPower(&r);
  if (r.apparentPower != v.apparentPower) return FrameFault::apparentPower;
  EM_calcPowerFactor(&r);
  if (r.powerFactor != v.powerFactor) return FrameFault::powerFactor;
  const PowerBounds b = powerBounds(v.VRMS, v.IRMS);
  if (!(static_cast<long double>(EM_magnitude(v.activePower)) <= b.active)) return FrameFault::activeBeyondVI;
  if (!(static_cast<long double>(EM_magnitude(v.reactivePower)) <= b.reactive)) return FrameFault::reactiveBeyondVI;
  if (!(static_cast<long double>(v.apparentPower) <= b.apparent)) return FrameFault::apparentBeyondVI;
  return FrameFault::none;
}
