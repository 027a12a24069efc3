// acgate's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One meter named on the command line.
struct MeterEntry {
  std::string id;       // NAME of sim:NAME, or the device's base name
  std::string device;   // the path to open; empty for a simulated meter
  std::string simName;  // NAME of sim:NAME; empty for a device
  bool simulated() const { return !simName.empty(); }
};

struct BrokerAddress {
  std::string host;
  uint16_t port = 0;
};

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
  std::string pg;              // libpq connection string; no PostgreSQL without it
  std::string pgPasswordFile;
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

// HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; the port defaults to `defaultPort`.
std::optional<BrokerAddress> parseBroker(const std::string& text, uint16_t defaultPort, std::string& error);

// The password: the first line of the file, without its line end. Empty optional and
// `error` (naming `option`) set when the file cannot be read.
std::optional<std::string> readPasswordFile(const std::string& path, std::string& error,
                                            const std::string& option = "--mqtt-password-file");
