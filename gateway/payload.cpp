#include "payload.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "meterId.h"

namespace {

void put2(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

struct Field {
  const char* key;        // in the state message
  const char* name;       // shown by Home Assistant
  const char* deviceClass;
  const char* unit;       // nullptr: no unit
  const char* stateClass;
  int precision;          // decimals shown
};

// Units as the meter's values carry them; energies as the gateway integrates them.
constexpr std::array<Field, 11> fields{{
    {"voltage", "Voltage", "voltage", "V", "measurement", 3},
    {"current", "Current", "current", "A", "measurement", 3},
    {"frequency", "Frequency", "frequency", "Hz", "measurement", 2},
    {"power", "Active power", "power", "W", "measurement", 2},
    {"reactive_power", "Reactive power", "reactive_power", "var", "measurement", 3},
    {"apparent_power", "Apparent power", "apparent_power", "VA", "measurement", 3},
    {"power_factor", "Power factor", "power_factor", nullptr, "measurement", 3},
    {"energy_import", "Energy imported", "energy", "kWh", "total_increasing", 3},
    {"energy_export", "Energy exported", "energy", "kWh", "total_increasing", 3},
    {"reactive_energy_lagging", "Reactive energy lagging", "reactive_energy", "kvarh", "total_increasing", 3},
    {"reactive_energy_leading", "Reactive energy leading", "reactive_energy", "kvarh", "total_increasing", 3},
}};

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

GatewayReading makeReading(uint64_t seq, const UtcTime& time, const meterData& v, const EnergyTotals& energy) {
  return {seq, time, v.Vrms, v.Irms, v.Freq, v.Pactive, v.Preactive, v.Papparent, v.Pfactor, energy};
}

void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

void stateJson(const GatewayReading& r, std::string& out) {
  out.clear();
  out += "{\"time\":\"";
  out += text(r.time);
  out += "\",\"seq\":";
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, r.seq).ptr);
  const std::pair<const char*, double> values[] = {
      {",\"voltage\":", r.vrms},
      {",\"current\":", r.irms},
      {",\"frequency\":", r.freq},
      {",\"power\":", r.p},
      {",\"reactive_power\":", r.q},
      {",\"apparent_power\":", r.s},
      {",\"power_factor\":", r.pf},
      {",\"energy_import\":", r.energy.importKWh},
      {",\"energy_export\":", r.energy.exportKWh},
      {",\"reactive_energy_lagging\":", r.energy.laggingKvarh},
      {",\"reactive_energy_leading\":", r.energy.leadingKvarh},
  };
  for (const auto& [key, value] : values) {
    out += key;
    appendNumber(out, value);
  }
  out += '}';
}

std::string stateTopic(std::string_view prefix, std::string_view meter) {
  return std::string(prefix) + '/' + std::string(meter) + "/state";
}

std::string availabilityTopic(std::string_view prefix, std::string_view meter) {
  return std::string(prefix) + '/' + std::string(meter) + "/availability";
}

std::vector<DiscoveryConfig> discoveryConfigs(std::string_view prefix, std::string_view meter) {
  const std::string node = meter_id::homeAssistantId(std::string(prefix) + '_' + std::string(meter));
  std::string device = "{\"identifiers\":[";
  appendJsonString(device, node);
  device += "],\"name\":";
  appendJsonString(device, std::string("AC meter ") + std::string(meter));
  device += ",\"model\":\"acfront\",\"manufacturer\":\"acmeter\"}";

  std::vector<DiscoveryConfig> configs;
  for (const Field& f : fields) {
    std::string p = "{\"name\":";
    appendJsonString(p, f.name);
    p += ",\"unique_id\":";
    appendJsonString(p, node + '_' + f.key);
    p += ",\"object_id\":";
    appendJsonString(p, node + '_' + f.key);
    p += ",\"state_topic\":";
    appendJsonString(p, stateTopic(prefix, meter));
    p += ",\"value_template\":";
    appendJsonString(p, std::string("{{ value_json.") + f.key + " }}");
    p += ",\"availability_topic\":";
    appendJsonString(p, availabilityTopic(prefix, meter));
    p += ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"";
    p += ",\"device_class\":";
    appendJsonString(p, f.deviceClass);
    p += ",\"state_class\":";
    appendJsonString(p, f.stateClass);
    if (f.unit != nullptr) {
      p += ",\"unit_of_measurement\":";
      appendJsonString(p, f.unit);
    }
    p += ",\"suggested_display_precision\":";
    p += std::to_string(f.precision);
    p += ",\"device\":";
    p += device;
    p += '}';
    configs.push_back({"homeassistant/sensor/" + node + '/' + f.key + "/config", std::move(p)});
  }
  return configs;
}
