#include "mqtt/stateMessage.h"

#include <charconv>
#include <utility>

#include "jsonWriter.h"

void stateJson(const StateValues& v, std::string& out) {
  const GatewayReading& r = v.values;
  out.clear();
  out += "{\"time\":\"";
  out += text(r.time);
  out += "\",\"seq\":";
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, r.seq).ptr);
  if (v.interval > 0) {
    out += ",\"interval\":";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v.interval).ptr);
    out += ",\"readings\":";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v.count).ptr);
  }
  const std::pair<const char*, double> values[] = {
      {",\"voltage\":", r.vrms},
      {",\"current\":", r.irms},
      {",\"frequency\":", r.freq},
      {",\"power\":", r.p},
  };
  for (const auto& [key, value] : values) {
    out += key;
    appendNumber(out, value);
  }
  if (v.interval > 0) {
    out += ",\"power_min\":";
    appendNumber(out, v.pMin);
    out += ",\"power_max\":";
    appendNumber(out, v.pMax);
  }
  const std::pair<const char*, double> rest[] = {
      {",\"reactive_power\":", r.q},
      {",\"apparent_power\":", r.s},
      {",\"power_factor\":", r.pf},
      {",\"energy_import\":", r.energy.importKWh},
      {",\"energy_export\":", r.energy.exportKWh},
      {",\"reactive_energy_lagging\":", r.energy.laggingKvarh},
      {",\"reactive_energy_leading\":", r.energy.leadingKvarh},
  };
  for (const auto& [key, value] : rest) {
    out += key;
    appendNumber(out, value);
  }
  out += '}';
}
