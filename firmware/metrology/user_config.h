// Compiled-in configuration and calibration of the meter.
#pragma once

#include <cstdint>

// ---- Sampling and mains -------------------------------------------------------------------

// Sample pairs per second: the rate at which the board's timer triggers the ADC. The
// frequency result and the choice of the all-pass coefficient are worked out from it.
inline constexpr uint16_t EM_SAMPLING_FREQUENCY = 4000;

// Nominal mains frequency in Hz; also the number of mains cycles that make one interval.
inline constexpr uint8_t EM_MAIN_NOM_FREQ = 50;

// Accepted mains-cycle lengths in 1/256 sample (both bounds exclusive), derived from the
// sampling rate: cycles of 70 Hz down to 40 Hz, the fractions cut off.
inline constexpr uint16_t EM_HAL_ADC_MIN_FREQ_COUNT =
    static_cast<uint16_t>(uint32_t{EM_SAMPLING_FREQUENCY} * 256u / 70u);
inline constexpr uint16_t EM_HAL_ADC_MAX_FREQ_COUNT =
    static_cast<uint16_t>(uint32_t{EM_SAMPLING_FREQUENCY} * 256u / 40u);
static_assert(EM_HAL_ADC_MIN_FREQ_COUNT == 14628 && EM_HAL_ADC_MAX_FREQ_COUNT == 25600);

// All-pass coefficient grid: entry 0 at 45.00 Hz (0.01 Hz), one entry per 2^shift x 0.01 Hz
// = 0.02 Hz, 1001 entries up to 65.00 Hz. Entry i is trunc(((sin w - 1) / cos w) x 2^30),
// w = 2 pi f(i) / EM_SAMPLING_FREQUENCY. The table itself (g_constant.cpp) is generated
// from these values by tools/g_constant_gen.cpp: after a change here, rebuild the target
// g-constant of the host build, which rewrites it (the build fails until then).
inline constexpr uint16_t EM_REACT_POW_IIR_MIN_FREQ = 4500;
inline constexpr uint8_t EM_REACT_POW_IIR_SHIFT = 1;
inline constexpr uint16_t EM_REACT_POW_IIR_LENGTH = 1001;

// Active power whose magnitude does not exceed this (1/512 W) reads as 0; 0 switches it off.
inline constexpr int64_t EM_RESIDUAL_POWER_CUTOFF = 0;

// ---- Calibration of phase A -----------------------------------------------------------------
// With these factors the results count 1/16384 V, 1/16384 A and 1/512 W, var, VA for the
// board's front end.

// Q24: 0.69940. One ADC count is 4096 sample units, so 0.17485 V per count.
inline constexpr uint32_t EM_CAL_VOLTAGE_SF = 0x00B30BE0;
// Q24: 0.051900, 0.012975 A per count.
inline constexpr uint32_t EM_CAL_CURRENT_SF = 0x000D4951;
// Q30: 0.57988.
inline constexpr uint32_t EM_CAL_ACTIVE_POWER_SF = 0x251CC100;
// Q30: the same as the active factor. The all-pass output has the voltage's own scale, so
// the shifted-voltage x current product needs the same factor as the active one.
inline constexpr uint32_t EM_CAL_REACTIVE_POWER_SF = 0x251CC100;
// 2^-16 rad; 0: the interval computation turns nothing.
inline constexpr int16_t EM_CAL_PHASE_CORRECTION = 0;
