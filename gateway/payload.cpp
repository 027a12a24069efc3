#include "payload.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "meterId.h"

namespace {

// An entity id's object part: lower-case letters, digits and '_' only.
std::string entityObjectId(std::string_view text) {
  std::string id(text);
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return id;
}

void put2(char* at, unsigned v) {
  at[0] = static_cast<char>('0' + v / 10 % 10);
  at[1] = static_cast<char>('0' + v % 10);
}

struct Field {
  const char* key;        // in the state message
  const char* name;       // shown by Home Assistant
  const char* deviceClass;  // nullptr: none
  const char* unit;       // nullptr: no unit
  const char* stateClass;
  int precision;          // decimals shown
  bool intervalOnly;      // in an interval's message only
};

// Units as the meter's values carry them; energies as the gateway integrates them.
constexpr std::array<Field, 13> fields{{
    {"voltage", "Voltage", "voltage", "V", "measurement", 3, false},
    {"current", "Current", "current", "A", "measurement", 3, false},
    {"frequency", "Frequency", "frequency", "Hz", "measurement", 2, false},
    {"power", "Active power", "power", "W", "measurement", 2, false},
    {"power_min", "Active power minimum", "power", "W", "measurement", 2, true},
    {"power_max", "Active power maximum", "power", "W", "measurement", 2, true},
    {"reactive_power", "Reactive power", "reactive_power", "var", "measurement", 3, false},
    {"apparent_power", "Apparent power", "apparent_power", "VA", "measurement", 3, false},
    {"power_factor", "Power factor", "power_factor", nullptr, "measurement", 3, false},
    {"energy_import", "Energy imported", "energy", "kWh", "total_increasing", 3, false},
    {"energy_export", "Energy exported", "energy", "kWh", "total_increasing", 3, false},
    {"reactive_energy_lagging", "Reactive energy lagging", "reactive_energy", "kvarh", "total_increasing", 3, false},
    {"reactive_energy_leading", "Reactive energy leading", "reactive_energy", "kvarh", "total_increasing", 3, false},
}};

// The gateway's figures in its status message, shown as diagnostic sensors.
constexpr std::array<Field, 4> gatewayFields{{
    {"backlog", "Backlog", nullptr, "readings", "measurement", 0, false},
    {"readings_per_second", "Readings per second", nullptr, "readings/s", "measurement", 1, false},
    {"rejected_frames", "Rejected frames", nullptr, "frames", "total_increasing", 0, false},
    {"connected_meters", "Connected meters", nullptr, "meters", "measurement", 0, false},
}};

std::string meterNode(const DiscoveryContext& c, std::string_view meter) {
  return meter_id::homeAssistantId(std::string(c.topicPrefix) + '_' + std::string(meter));
}

std::string gatewayNode(const DiscoveryContext& c) {
  return meter_id::homeAssistantId(std::string(c.topicPrefix) + "_gateway_" + std::string(c.gatewayId));
}

std::string configTopic(const DiscoveryContext& c, const std::string& node, const char* key) {
  return std::string(c.discoveryPrefix) + "/sensor/" + node + '/' + key + "/config";
}

std::string origin(const DiscoveryContext& c) {
  std::string o = "{\"name\":\"acgate\",\"sw_version\":";
  appendJsonString(o, c.version);
  if (std::string_view(AC_SUPPORT_URL).size() > 0) {
    o += ",\"support_url\":";
    appendJsonString(o, AC_SUPPORT_URL);
  }
  return o + '}';
}

// One sensor's config; `extra` is JSON members (each with its leading comma).
std::string sensorConfig(const Field& f, const std::string& node, const std::string& stateTopic,
                         const std::string& device, const std::string& originJson, const std::string& extra) {
  std::string p = "{\"name\":";
  appendJsonString(p, f.name);
  p += ",\"unique_id\":";
  appendJsonString(p, node + '_' + f.key);
  p += ",\"default_entity_id\":";
  appendJsonString(p, "sensor." + entityObjectId(node + '_' + f.key));
  p += ",\"state_topic\":";
  appendJsonString(p, stateTopic);
  p += ",\"value_template\":";
  appendJsonString(p, std::string("{{ value_json.") + f.key + " }}");
  if (f.deviceClass != nullptr) {
    p += ",\"device_class\":";
    appendJsonString(p, f.deviceClass);
  }
  p += ",\"state_class\":";
  appendJsonString(p, f.stateClass);
  if (f.unit != nullptr) {
    p += ",\"unit_of_measurement\":";
    appendJsonString(p, f.unit);
  }
  p += ",\"suggested_display_precision\":";
  p += std::to_string(f.precision);
  p += extra;
  p += ",\"device\":";
  p += device;
  p += ",\"origin\":";
  p += originJson;
  p += '}';
  return p;
}

std::string device(const DiscoveryContext& c, const std::string& node, const std::string& name, const char* model,
                   const std::string& via) {
  std::string d = "{\"identifiers\":[";
  appendJsonString(d, node);
  d += "],\"name\":";
  appendJsonString(d, name);
  d += ",\"model\":";
  appendJsonString(d, model);
  d += ",\"manufacturer\":\"acmeter\",\"sw_version\":";
  appendJsonString(d, c.version);
  if (!via.empty()) {
    d += ",\"via_device\":";
    appendJsonString(d, via);
  }
  return d + '}';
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

void IntervalSummary::add(const GatewayReading& r, int64_t slot) {
  if (count_ == 0) {
    slot_ = slot;
    firstSeq_ = r.seq;
    pMin_ = pMax_ = r.p;
    for (double& s : sum_) s = 0;
  }
  ++count_;
  const double v[7] = {r.vrms, r.irms, r.freq, r.p, r.q, r.s, r.pf};
  for (int i = 0; i < 7; ++i) sum_[i] += v[i];
  pMin_ = std::min(pMin_, r.p);
  pMax_ = std::max(pMax_, r.p);
  last_ = r;
}

StateValues IntervalSummary::take(unsigned seconds) {
  StateValues out;
  out.values = last_;
  const double n = count_;
  double* mean[7] = {&out.values.vrms, &out.values.irms, &out.values.freq, &out.values.p,
                     &out.values.q,    &out.values.s,    &out.values.pf};
  for (int i = 0; i < 7; ++i) *mean[i] = sum_[i] / n;
  out.firstSeq = firstSeq_;
  out.interval = seconds;
  out.count = count_;
  out.pMin = pMin_;
  out.pMax = pMax_;
  count_ = 0;
  return out;
}

void applyPowerSign(StateValues& v, PowerSign sign) {
  if (sign != PowerSign::ImportPositive) return;
  v.values.p = -v.values.p;
  v.values.q = -v.values.q;
  const double lowest = -v.pMax;
  v.pMax = -v.pMin;
  v.pMin = lowest;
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

std::string stateTopic(std::string_view prefix, std::string_view meter) {
  return std::string(prefix) + '/' + std::string(meter) + "/state";
}

std::string availabilityTopic(std::string_view prefix, std::string_view meter) {
  return std::string(prefix) + '/' + std::string(meter) + "/availability";
}

std::string gatewayStatusTopic(std::string_view prefix, std::string_view gatewayId) {
  return std::string(prefix) + "/gateway/" + std::string(gatewayId) + "/status";
}

unsigned expireAfter(unsigned interval) { return std::max(10u, 3 * interval); }

std::vector<DiscoveryConfig> discoveryConfigs(const DiscoveryContext& c, const MeterEntry& m, unsigned interval) {
  const std::string node = meterNode(c, m.id);
  const std::string dev =
      device(c, node, m.name.empty() ? "AC meter " + m.id : m.name, "acfront", gatewayNode(c));
  const std::string originJson = origin(c);
  std::string extra = ",\"availability_topic\":";
  appendJsonString(extra, availabilityTopic(c.topicPrefix, m.id));
  extra += ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\",\"expire_after\":";
  extra += std::to_string(expireAfter(interval));
  std::vector<DiscoveryConfig> configs;
  for (const Field& f : fields) {
    if (f.intervalOnly && interval == 0) continue;
    configs.push_back(
        {configTopic(c, node, f.key), sensorConfig(f, node, stateTopic(c.topicPrefix, m.id), dev, originJson, extra)});
  }
  return configs;
}

std::vector<std::string> discoveryTopics(const DiscoveryContext& c, std::string_view meter) {
  std::vector<std::string> topics;
  for (const Field& f : fields) topics.push_back(configTopic(c, meterNode(c, meter), f.key));
  return topics;
}

std::vector<DiscoveryConfig> gatewayDiscoveryConfigs(const DiscoveryContext& c) {
  const std::string node = gatewayNode(c);
  const std::string dev = device(c, node, "acgate " + std::string(c.gatewayId), "acgate", {});
  const std::string status = gatewayStatusTopic(c.topicPrefix, c.gatewayId);
  std::string extra = ",\"entity_category\":\"diagnostic\",\"availability_topic\":";
  appendJsonString(extra, status);
  extra += ",\"availability_template\":\"{{ value_json.state }}\""
           ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"";
  std::vector<DiscoveryConfig> configs;
  for (const Field& f : gatewayFields)
    configs.push_back({configTopic(c, node, f.key), sensorConfig(f, node, status, dev, origin(c), extra)});
  return configs;
}
