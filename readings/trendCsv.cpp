#include "trendCsv.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "energy.h"

const char* const trendCsvHeader =
    "Time,PC arrival time,Data number,Vrms (V),Irms (A),Frequency (Hz),Pactive (W),Preactive (var),Papparent (VA),"
    "Pfactor,Imported (kWh),Exported (kWh),Lagging (kvarh),Leading (kvarh)";

std::string isoLocalTime(int64_t msSinceEpoch) {
  // Floor division, so that times before the epoch keep a positive millisecond part.
  int64_t seconds = msSinceEpoch / 1000;
  int64_t ms = msSinceEpoch % 1000;
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offsetMin = local.tm_gmtoff / 60;
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", date, static_cast<int>(ms), offsetMin < 0 ? '-' : '+',
                std::labs(offsetMin) / 60, std::labs(offsetMin) % 60);
  return out;
}

namespace {

void appendShortest(std::string& out, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendEnergy(std::string& out, double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 9);
  out.append(buf, r.ptr);
}

}  // namespace

void appendTrendCsv(std::string& out, const TrendSeries& series) {
  writeTrendCsv(series, [&out](const std::string& piece) {
    out += piece;
    return true;
  });
}

bool writeTrendCsv(const TrendSeries& series, const std::function<bool(const std::string&)>& write,
                   std::size_t chunkBytes) {
  std::string out;
  out.reserve(chunkBytes + 512);
  out += trendCsvHeader;
  out += "\r\n";
  EnergyIntegrator energy;
  for (std::size_t i = 0; i < series.size(); ++i) {
    const TrendSample s = series[i];
    meterData reading;
    reading.Freq = s[TrendQuantity::Freq];
    reading.Pactive = s[TrendQuantity::Pactive];
    reading.Preactive = s[TrendQuantity::Preactive];
    energy.add(reading);

    out += isoLocalTime(series.timeMs(i));
    out += ',';
    out += isoLocalTime(s.arrivalMs);
    out += ',';
    out += std::to_string(s.counter);
    for (double v : s.value) {
      out += ',';
      appendShortest(out, v);
    }
    const EnergyTotals t = energy.totals();
    for (double e : {t.importKWh, t.exportKWh, t.laggingKvarh, t.leadingKvarh}) {
      out += ',';
      appendEnergy(out, e);
    }
    out += "\r\n";
    if (out.size() >= chunkBytes) {
      if (!write(out)) return false;
      out.clear();
    }
  }
  return out.empty() || write(out);
}
