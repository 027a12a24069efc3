// What acgate's tests expect of it whatever the test: its command line parsed from a test's
// arguments, the order of a meter's state messages, and the sensors of a meter's discovery
// configs.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <string>
#include <vector>

#include "gateway/options.h"

inline ParseOutcome parseArgs(const QStringList& args) {
  std::vector<std::string> storage{"acgate"};
  for (const QString& a : args) storage.push_back(a.toStdString());
  std::vector<const char*> argv;
  for (const std::string& s : storage) argv.push_back(s.c_str());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

inline qint64 seqOf(const QJsonObject& state) { return static_cast<qint64>(state.value(QStringLiteral("seq")).toDouble()); }

// The seq numbers of state messages, in arrival order.
inline QVector<qint64> seqs(const QVector<QJsonObject>& states) {
  QVector<qint64> got;
  for (const QJsonObject& s : states) got.push_back(seqOf(s));
  return got;
}

// Every reading first..upTo arrived, none ahead of one before it: a seq is either the next
// new one or a repeat of one already seen (QoS 1); those before `first` are passed over.
// Empty when it holds, else what broke it.
inline QString inOrderAtLeastOnce(const QVector<qint64>& got, qint64 first, qint64 upTo) {
  qint64 newest = first - 1;
  for (qint64 s : got) {
    if (s == newest + 1) newest = s;
    else if (s > newest) return QStringLiteral("seq %1 came after %2").arg(s).arg(newest);
  }
  if (newest < upTo) return QStringLiteral("only up to seq %1 of %2").arg(newest).arg(upTo);
  return {};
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
