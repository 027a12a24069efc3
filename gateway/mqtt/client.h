// One client of the broker as an I/O thread drives it (libmosquitto, non-blocking): its role,
// its phase, what it has queued and in flight, and what the library's callbacks found.
#pragma once

#include <mosquitto.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "mqtt/mqttHub.h"

namespace mqtt {

inline constexpr int keepaliveSeconds = 30;
// After a failed connect, the next: from the first delay doubling up to the longest.
inline constexpr int firstRetryMs = 1000;
inline constexpr int longestRetryMs = 5000;
inline constexpr int miscPeriodMs = 1000;  // keep-alive bookkeeping of the library

// Results of a call that say the connection is gone or going, not that the call was wrong.
bool connectionGoing(int rc);

// errno's text; 0: the peer closed the connection.
std::string errnoText(int e);

struct Client {
  enum class Role { State, Availability };
  enum class Phase { Idle, Connecting, Up };

  Role role = Role::State;
  std::string clientId;
  mosquitto* mosq = nullptr;
  Phase phase = Phase::Idle;
  int fd = -1;
  bool pollingIn = true;
  bool pollingOut = false;
  uint32_t connection = 0;  // counts connect attempts
  int64_t nextAttemptMs = 0;
  int64_t connectStartMs = 0;
  int failures = 0;

  // Availability client: its meter's topic and what it says there.
  std::string availabilityTopic;
  bool online = false;

  // State client.
  struct InFlight {
    int mid;
    int meter;
    uint64_t seq;
  };
  std::vector<std::string> stateTopics;  // per meter; empty once removed
  std::vector<std::pair<int, DiscoveryConfig>> discovery;  // meter (-1: the gateway), config
  std::string statusTopic, status;
  std::deque<StateMessage> queue;  // handed over, not yet sent
  std::deque<InFlight> inflight;   // sent, in the order sent
  MqttHub::Acked acked;            // not yet reported
  MqttHub::Acked refused;          // by the library, not yet reported
  int refusedCode = MOSQ_ERR_SUCCESS;
  int64_t ackedSinceMs = 0;
  std::string payload;

  // Set by the library's callbacks, looked at once its call has returned.
  bool justUp = false;
  bool connackRefused = false;
  int connackCode = 0;
  bool lost = false;
  int lostCode = 0;
  int lostErrno = 0;
  std::string libraryError;  // the library's last error line while connecting
};

// The library's callbacks of `c`, which it calls with `c` as its object.
void setCallbacks(mosquitto* mosq);
void dropLogCallback(mosquitto* mosq);  // once connected: it formats every line

}  // namespace mqtt
