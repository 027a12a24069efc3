// Home Assistant's discovery configs: one retained message per field of a meter's state
// message, and the gateway's own figures as diagnostic sensors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/options.h"

// One retained discovery message.
struct DiscoveryConfig {
  std::string topic;    // DISCOVERY/sensor/PREFIX_METER/FIELD/config (binary_sensor for a problem sensor)
  std::string payload;  // JSON
};

// Who publishes the configs, and where.
struct DiscoveryContext {
  std::string_view discoveryPrefix;  // homeassistant
  std::string_view topicPrefix;
  std::string_view gatewayId;
  std::string_view version;
  bool postgres = false;  // the gateway forwards to PostgreSQL (--pg)
};

// The configs of every field of one meter's state message, sharing one device, which is
// reached through the gateway's device.
std::vector<DiscoveryConfig> discoveryConfigs(const DiscoveryContext& c, const MeterEntry& m, unsigned interval);
// Every topic discoveryConfigs() may use for a meter, whatever its settings: what is cleared
// when the meter goes.
std::vector<std::string> discoveryTopics(const DiscoveryContext& c, std::string_view meter);
// Where the meter's constants come from ("built-in", "record N", "not told"), from the
// gateway's status message: a diagnostic sensor of the meter's device, and its topic.
DiscoveryConfig calibrationDiscoveryConfig(const DiscoveryContext& c, const MeterEntry& m);
std::string calibrationDiscoveryTopic(const DiscoveryContext& c, std::string_view meter);
// The gateway's own device: its figures from its status message, as diagnostic sensors, and
// problem binary sensors for the database and (with PostgreSQL) the PostgreSQL sink.
std::vector<DiscoveryConfig> gatewayDiscoveryConfigs(const DiscoveryContext& c);
// Seconds after which Home Assistant shows a meter's values as unavailable without a new
// state message: a few intervals.
unsigned expireAfter(unsigned interval);
