// The state message of a meter: which meter, what it says, and its JSON.
#pragma once

#include <string>

#include "intervalSummary.h"

// One state message for the state client: the meter's number (from MqttHub::addMeter) and
// what it says. Its acknowledgement names the seq of its (last) reading.
struct StateMessage {
  int meter = 0;
  StateValues state;
};

// {"time":…,"seq":…,"voltage":…,…,"reactive_energy_leading":…} into `out` (replaced); an
// interval's message also carries "interval", "readings", "power_min" and "power_max".
void stateJson(const StateValues& v, std::string& out);
inline void stateJson(const GatewayReading& r, std::string& out) { stateJson(single(r), out); }
