// One reading as acgate stores and publishes it, and its time: UTC text with milliseconds
// (plain C++, no Qt).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "energy.h"
#include "meterData.h"

// UTC with milliseconds, "2026-12-24T10:00:00.123Z" (24 characters, no terminator).
using UtcTime = std::array<char, 24>;
UtcTime utcTime(int64_t msSinceEpoch);
inline std::string_view text(const UtcTime& t) { return {t.data(), t.size()}; }
// The milliseconds since the epoch that `t` shows.
int64_t msSinceEpoch(const UtcTime& t);

// One reading of one meter as stored: seq counts the meter's readings from 1 for the life of
// the database; energy holds the meter's totals including this reading.
struct GatewayReading {
  uint64_t seq = 0;
  UtcTime time{};
  double vrms = 0, irms = 0, freq = 0, p = 0, q = 0, s = 0, pf = 0;
  EnergyTotals energy;
};

GatewayReading makeReading(uint64_t seq, const UtcTime& time, const meterData& values, const EnergyTotals& energy);
