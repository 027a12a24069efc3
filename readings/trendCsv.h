// The readings of a trend as comma-separated text (plain C++, no Qt).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "trendSeries.h"

// Local time with its offset from UTC, ISO 8601 to the millisecond:
// 2024-05-01T12:30:01.123+02:00.
std::string isoLocalTime(int64_t msSinceEpoch);

// The header row of trendCsv.
extern const char* const trendCsvHeader;

// Appends a header row and one row per reading: its time on the axis (the meter's clock
// anchored to the PC's, TrendSeries), the PC's time of its arrival, the frame count, the
// seven values (shortest digits that read back as the same number) and the four energy
// totals from the first reading up to and including that row, in kWh and kvarh with 9
// decimals. Lines end in "\r\n", as RFC 4180 has them.
void appendTrendCsv(std::string& out, const TrendSeries& series);

// The same text handed to `write` in pieces of about chunkBytes, so that a month of readings
// never lies in memory as a whole; false as soon as `write` returns false.
bool writeTrendCsv(const TrendSeries& series, const std::function<bool(const std::string&)>& write,
                   std::size_t chunkBytes = 1 << 20);
