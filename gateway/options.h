// acgate's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Which way round the published powers are.
enum class PowerSign {
  Meter,           // the meter's own: a load reads negative P (and negative Q when inductive)
  ImportPositive,  // P and Q negated: a load reads positive
};

// One meter, named on the command line or in the configuration file.
struct MeterEntry {
  std::string id;       // NAME of sim:NAME, or the device's base name, or the file's `id`
  std::string device;   // the path to open; empty for a simulated meter
  std::string simName;  // NAME of sim:NAME; empty for a device
  std::string name;     // shown by Home Assistant; empty: "AC meter ID"
  std::optional<unsigned> interval;  // seconds per state message; unset: the gateway's
  PowerSign powerSign = PowerSign::Meter;
  // The current sensor is fitted the other way round: P and Q are negated as they come in,
  // so import and export (and lagging and leading) change places.
  bool reversed = false;
  bool simulated() const { return !simName.empty(); }
  std::string port() const;  // as the line names it: the device, or sim:NAME
  bool operator==(const MeterEntry&) const = default;
};

struct BrokerAddress {
  std::string host;
  uint16_t port = 0;
  bool operator==(const BrokerAddress&) const = default;
  // HOST:PORT, or [IPv6]:PORT.
  std::string text() const;
};

inline constexpr uint16_t mqttPlainPort = 1883;
inline constexpr uint16_t mqttTlsPort = 8883;
inline constexpr uint16_t metricsDefaultPort = 9464;

// Longest reporting interval, seconds (a day).
inline constexpr unsigned longestInterval = 86400;

struct GatewayOptions {
  std::vector<MeterEntry> meters;
  bool allSim = false;
  std::string db = "./acmeter.sqlite";
  std::optional<BrokerAddress> mqtt;  // no MQTT without it
  std::string topic = "acmeter";
  std::string mqttUser;
  std::string mqttPasswordFile;
  std::string mqttCafile;
  bool haDiscovery = true;
  std::string discoveryPrefix = "homeassistant";
  // Seconds of readings per state message; 0: every reading its own message.
  unsigned interval = 0;
  std::optional<BrokerAddress> metrics;  // Prometheus's /metrics served there
  std::string configFile;                // read again on SIGHUP; empty: none

  unsigned intervalOf(const MeterEntry& m) const { return m.interval.value_or(interval); }
  std::string pg;              // libpq connection string; no PostgreSQL without it
  std::string pgPasswordFile;
  // Days of raw readings the server keeps (whole day partitions); 0: for ever.
  int pgRetentionDays = 90;
  // --reconcile DAY (YYYY-MM-DD): the day's energy per meter, here and on the server, compared.
  std::string reconcileDay;
};

// The result of parsing: options, or what to print and the exit code.
struct ParseOutcome {
  std::optional<GatewayOptions> options;
  std::string message;  // help text, or the error naming the bad option
  int exitCode = 0;
};

ParseOutcome parseOptions(int argc, const char* const* argv);

// The meter a METER argument names. Empty optional and `error` set when it names none.
std::optional<MeterEntry> parseMeter(const std::string& text, std::string& error);

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; the port defaults to `defaultPort`. `what` starts
// the error ("--mqtt").
std::optional<BrokerAddress> parseBroker(const std::string& text, uint16_t defaultPort, std::string& error,
                                         const std::string& what = "--mqtt");

// The password: the first line of the file, without its line end. Empty optional and
// `error` set, naming `option` and the file, when it cannot be read, is empty, or others may read or
// change it.
std::optional<std::string> readPasswordFile(const std::string& path, std::string& error,
                                            const std::string& option = "--mqtt-password-file");
