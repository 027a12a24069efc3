// What acgate stores and publishes for one reading, and the texts it publishes: the state
// message, the topics and the Home Assistant discovery configs (plain C++, no Qt).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "energy.h"
#include "meterData.h"

// UTC with milliseconds, "2026-12-24T10:00:00.123Z" (24 characters, no terminator).
using UtcTime = std::array<char, 24>;
UtcTime utcTime(int64_t msSinceEpoch);
inline std::string_view text(const UtcTime& t) { return {t.data(), t.size()}; }

// One reading of one meter as stored: seq counts the meter's readings from 1 for the life of
// the database; energy holds the meter's totals including this reading.
struct GatewayReading {
  uint64_t seq = 0;
  UtcTime time{};
  double vrms = 0, irms = 0, freq = 0, p = 0, q = 0, s = 0, pf = 0;
  EnergyTotals energy;
};

GatewayReading makeReading(uint64_t seq, const UtcTime& time, const meterData& values, const EnergyTotals& energy);

// Appends `value` as a JSON number (shortest text that reads back as the same double;
// null for a value JSON cannot hold).
void appendNumber(std::string& out, double value);
// Appends `s` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view s);

// {"time":…,"seq":…,"voltage":…,…,"reactive_energy_leading":…} into `out` (replaced).
void stateJson(const GatewayReading& r, std::string& out);

std::string stateTopic(std::string_view prefix, std::string_view meter);
std::string availabilityTopic(std::string_view prefix, std::string_view meter);
inline constexpr std::string_view payloadOnline = "online";
inline constexpr std::string_view payloadOffline = "offline";

// One retained discovery message.
struct DiscoveryConfig {
  std::string topic;    // homeassistant/sensor/PREFIX_METER/FIELD/config
  std::string payload;  // JSON
};
// The configs of every field of one meter's state message, sharing one device.
std::vector<DiscoveryConfig> discoveryConfigs(std::string_view prefix, std::string_view meter);
