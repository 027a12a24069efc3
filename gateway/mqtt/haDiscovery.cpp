#include "mqtt/haDiscovery.h"

#include <algorithm>
#include <array>

#include "jsonWriter.h"
#include "meterId.h"
#include "mqtt/topics.h"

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
constexpr std::array<Field, 5> gatewayFields{{
    {"backlog", "Backlog", nullptr, "readings", "measurement", 0, false},
    {"readings_per_second", "Readings per second", nullptr, "readings/s", "measurement", 1, false},
    {"rejected_frames", "Rejected frames", nullptr, "frames", "total_increasing", 0, false},
    {"connected_meters", "Connected meters", nullptr, "meters", "measurement", 0, false},
    {"readings_held", "Readings held", nullptr, "readings", "measurement", 0, false},
}};
constexpr Field postgresBacklog{"postgres_backlog", "PostgreSQL backlog", nullptr, "readings", "measurement", 0, false};

// The gateway's problem binary sensors: on while the status says that part fails.
struct Problem {
  const char* key;
  const char* name;
  const char* valueTemplate;
};
constexpr Problem databaseProblem{"database", "Database", "{{ 'OFF' if value_json.database_state == 'ok' else 'ON' }}"};
constexpr Problem postgresProblem{
    "postgres", "PostgreSQL",
    "{{ 'ON' if value_json.postgres is defined and value_json.postgres.state != 'connected' else 'OFF' }}"};

std::string meterNode(const DiscoveryContext& c, std::string_view meter) {
  return meter_id::homeAssistantId(std::string(c.topicPrefix) + '_' + std::string(meter));
}

std::string gatewayNode(const DiscoveryContext& c) {
  return meter_id::homeAssistantId(std::string(c.topicPrefix) + "_gateway_" + std::string(c.gatewayId));
}

std::string configTopic(const DiscoveryContext& c, const std::string& node, const char* key,
                        const char* component = "sensor") {
  return std::string(c.discoveryPrefix) + '/' + component + '/' + node + '/' + key + "/config";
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

// The members every entity's config begins with: its name, ids (the entity id in `domain`),
// and where its state comes from.
std::string entityHead(const char* domain, const std::string& name, const std::string& key, const std::string& node,
                       const std::string& stateTopic, const std::string& valueTemplate) {
  std::string p = "{\"name\":";
  appendJsonString(p, name);
  p += ",\"unique_id\":";
  appendJsonString(p, node + '_' + key);
  p += ",\"default_entity_id\":";
  appendJsonString(p, std::string(domain) + '.' + entityObjectId(node + '_' + key));
  p += ",\"state_topic\":";
  appendJsonString(p, stateTopic);
  p += ",\"value_template\":";
  appendJsonString(p, valueTemplate);
  return p;
}

// `extra` (JSON members, each with its leading comma), the device and the origin, closing the config.
std::string entityTail(const std::string& extra, const std::string& device, const std::string& originJson) {
  return extra + ",\"device\":" + device + ",\"origin\":" + originJson + '}';
}

// One sensor's config; `extra` is JSON members (each with its leading comma).
std::string sensorConfig(const Field& f, const std::string& node, const std::string& stateTopic,
                         const std::string& device, const std::string& originJson, const std::string& extra,
                         const std::string& valueTemplate = {}) {
  std::string p = entityHead("sensor", f.name, f.key, node, stateTopic,
                             valueTemplate.empty() ? std::string("{{ value_json.") + f.key + " }}" : valueTemplate);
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
  return p + entityTail(extra, device, originJson);
}

std::string problemConfig(const Problem& f, const std::string& node, const std::string& stateTopic,
                          const std::string& device, const std::string& originJson, const std::string& extra) {
  std::string p = entityHead("binary_sensor", f.name, f.key, node, stateTopic, f.valueTemplate);
  p += ",\"device_class\":\"problem\",\"payload_on\":\"ON\",\"payload_off\":\"OFF\"";
  return p + entityTail(extra, device, originJson);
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
  configs.push_back({configTopic(c, node, databaseProblem.key, "binary_sensor"),
                     problemConfig(databaseProblem, node, status, dev, origin(c), extra)});
  if (c.postgres) {
    configs.push_back({configTopic(c, node, postgresBacklog.key),
                       sensorConfig(postgresBacklog, node, status, dev, origin(c), extra,
                                    "{{ value_json.postgres.backlog if value_json.postgres is defined else 0 }}")});
    configs.push_back({configTopic(c, node, postgresProblem.key, "binary_sensor"),
                       problemConfig(postgresProblem, node, status, dev, origin(c), extra)});
  }
  return configs;
}

std::string calibrationDiscoveryTopic(const DiscoveryContext& c, std::string_view meter) {
  return configTopic(c, meterNode(c, meter), "calibration");
}

DiscoveryConfig calibrationDiscoveryConfig(const DiscoveryContext& c, const MeterEntry& m) {
  const std::string node = meterNode(c, m.id);
  const std::string status = gatewayStatusTopic(c.topicPrefix, c.gatewayId);
  // The id as a string literal of the template (JSON's escapes are the template's too).
  std::string id;
  appendJsonString(id, m.id);
  std::string p = "{\"name\":\"Calibration\",\"unique_id\":";
  appendJsonString(p, node + "_calibration");
  p += ",\"default_entity_id\":";
  appendJsonString(p, "sensor." + entityObjectId(node + "_calibration"));
  p += ",\"state_topic\":";
  appendJsonString(p, status);
  p += ",\"value_template\":";
  appendJsonString(p, "{{ (value_json.meters[" + id + "] | default({})).constants | default('not told') }}");
  p += ",\"entity_category\":\"diagnostic\",\"icon\":\"mdi:tune-vertical\",\"device\":";
  p += device(c, node, m.name.empty() ? "AC meter " + m.id : m.name, "acfront", gatewayNode(c));
  p += ",\"origin\":";
  p += origin(c);
  p += '}';
  return {calibrationDiscoveryTopic(c, m.id), p};
}
