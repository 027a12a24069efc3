// What acgate's tests expect of it whatever the test: its command line parsed from a test's
// arguments, and the sensors of a meter's discovery configs.
#pragma once

#include <QStringList>
#include <string>
#include <vector>

#include "options.h"

inline ParseOutcome parseArgs(const QStringList& args) {
  std::vector<std::string> storage{"acgate"};
  for (const QString& a : args) storage.push_back(a.toStdString());
  std::vector<const char*> argv;
  for (const std::string& s : storage) argv.push_back(s.c_str());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

// Device class, unit and state class as Home Assistant accepts them together, in the order
// of the configs.
struct ExpectedSensor {
  const char* field;
  const char* deviceClass;
  const char* unit;  // nullptr: none
  const char* stateClass;
  bool intervalOnly;  // only for a meter with a reporting interval
};
inline constexpr ExpectedSensor expectedSensors[] = {
    {"voltage", "voltage", "V", "measurement", false},
    {"current", "current", "A", "measurement", false},
    {"frequency", "frequency", "Hz", "measurement", false},
    {"power", "power", "W", "measurement", false},
    {"power_min", "power", "W", "measurement", true},
    {"power_max", "power", "W", "measurement", true},
    {"reactive_power", "reactive_power", "var", "measurement", false},
    {"apparent_power", "apparent_power", "VA", "measurement", false},
    {"power_factor", "power_factor", nullptr, "measurement", false},
    {"energy_import", "energy", "kWh", "total_increasing", false},
    {"energy_export", "energy", "kWh", "total_increasing", false},
    {"reactive_energy_lagging", "reactive_energy", "kvarh", "total_increasing", false},
    {"reactive_energy_leading", "reactive_energy", "kvarh", "total_increasing", false},
};
