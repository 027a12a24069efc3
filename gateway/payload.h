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
#include "options.h"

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

// Appends `value` as a JSON number (shortest text that reads back as the same double;
// null for a value JSON cannot hold).
void appendNumber(std::string& out, double value);
// Appends `s` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view s);

// What one state message says: one reading, or the summary of a reporting interval (the
// means of its readings in `values`, whose seq, time and energy totals are its last one's).
struct StateValues {
  GatewayReading values;
  uint64_t firstSeq = 0;  // values.seq for a single reading
  unsigned interval = 0;  // seconds; 0: a single reading
  unsigned count = 1;     // readings summed
  double pMin = 0, pMax = 0;
};

inline StateValues single(const GatewayReading& r) { return {r, r.seq, 0, 1, r.p, r.p}; }

// The readings of one reporting interval of a meter, summed as they come. An interval is a
// slot of the wall clock (UTC, from midnight 1970), so that readings regrouped after a
// restart fall into the same intervals as before.
class IntervalSummary {
 public:
  static int64_t slotOf(const GatewayReading& r, unsigned seconds) {
    return msSinceEpoch(r.time) / (int64_t{seconds} * 1000);
  }
  bool empty() const { return count_ == 0; }
  int64_t slot() const { return slot_; }
  uint64_t firstSeq() const { return firstSeq_; }
  // Wall-clock ms at which the interval is over.
  int64_t endMs(unsigned seconds) const { return (slot_ + 1) * int64_t{seconds} * 1000; }
  void add(const GatewayReading& r, int64_t slot);
  StateValues take(unsigned seconds);  // and starts empty again

 private:
  int64_t slot_ = 0;
  uint64_t firstSeq_ = 0;
  unsigned count_ = 0;
  double sum_[7] = {};  // V, I, f, P, Q, S, PF
  double pMin_ = 0, pMax_ = 0;
  GatewayReading last_;
};

// The powers as published: with ImportPositive, P and Q negated (and P's minimum and maximum
// change places).
void applyPowerSign(StateValues& v, PowerSign sign);

// {"time":…,"seq":…,"voltage":…,…,"reactive_energy_leading":…} into `out` (replaced); an
// interval's message also carries "interval", "readings", "power_min" and "power_max".
void stateJson(const StateValues& v, std::string& out);
inline void stateJson(const GatewayReading& r, std::string& out) { stateJson(single(r), out); }

std::string stateTopic(std::string_view prefix, std::string_view meter);
std::string availabilityTopic(std::string_view prefix, std::string_view meter);
std::string gatewayStatusTopic(std::string_view prefix, std::string_view gatewayId);
inline constexpr std::string_view payloadOnline = "online";
inline constexpr std::string_view payloadOffline = "offline";

// One retained discovery message.
struct DiscoveryConfig {
  std::string topic;    // DISCOVERY/sensor/PREFIX_METER/FIELD/config
  std::string payload;  // JSON
};

// Who publishes the configs, and where.
struct DiscoveryContext {
  std::string_view discoveryPrefix;  // homeassistant
  std::string_view topicPrefix;
  std::string_view gatewayId;
  std::string_view version;
};

// The configs of every field of one meter's state message, sharing one device, which is
// reached through the gateway's device.
std::vector<DiscoveryConfig> discoveryConfigs(const DiscoveryContext& c, const MeterEntry& m, unsigned interval);
// Every topic discoveryConfigs() may use for a meter, whatever its settings: what is cleared
// when the meter goes.
std::vector<std::string> discoveryTopics(const DiscoveryContext& c, std::string_view meter);
// The gateway's own device: its figures from its status message, as diagnostic sensors.
std::vector<DiscoveryConfig> gatewayDiscoveryConfigs(const DiscoveryContext& c);
// Seconds after which Home Assistant shows a meter's values as unavailable without a new
// state message: a few intervals.
unsigned expireAfter(unsigned interval);
