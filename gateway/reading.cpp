#include "reading.h"

#include <ctime>

namespace {

void put2(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

UtcTime utcTime(int64_t msSinceEpoch) {
  const int64_t ms = ((msSinceEpoch % 1000) + 1000) % 1000;
  const std::time_t seconds = static_cast<std::time_t>((msSinceEpoch - ms) / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  UtcTime t{};
  const auto year = static_cast<unsigned>(tm.tm_year + 1900);
  put2(t.data(), year / 100);
  put2(t.data() + 2, year % 100);
  t[4] = '-';
  put2(t.data() + 5, static_cast<unsigned>(tm.tm_mon + 1));
  t[7] = '-';
  put2(t.data() + 8, static_cast<unsigned>(tm.tm_mday));
  t[10] = 'T';
  put2(t.data() + 11, static_cast<unsigned>(tm.tm_hour));
  t[13] = ':';
  put2(t.data() + 14, static_cast<unsigned>(tm.tm_min));
  t[16] = ':';
  put2(t.data() + 17, static_cast<unsigned>(tm.tm_sec));
  t[19] = '.';
  t[20] = static_cast<char>('0' + ms / 100);
  put2(t.data() + 21, static_cast<unsigned>(ms % 100));
  t[23] = 'Z';
  return t;
}

int64_t msSinceEpoch(const UtcTime& t) {
  auto num = [&](std::size_t at, std::size_t digits) {
    int v = 0;
    for (std::size_t i = at; i < at + digits; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  return static_cast<int64_t>(timegm(&tm)) * 1000 + num(20, 3);
}

GatewayReading makeReading(uint64_t seq, const UtcTime& time, const meterData& v, const EnergyTotals& energy) {
  return {seq, time, v.Vrms, v.Irms, v.Freq, v.Pactive, v.Preactive, v.Papparent, v.Pfactor, energy};
}
