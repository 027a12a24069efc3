// What passes between the hub's owner and its I/O threads: commands to a thread (in its
// inbox, woken through an eventfd) and events back (in the hub's outbox, delivered by drain()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/mqttHub.h"

namespace mqtt {

struct Client;

struct Command {
  enum class Kind { AddClient, AddMeter, Discovery, RemoveMeter, Status, Publish, Availability, Retire, Stop };
  Kind kind = Kind::AddClient;
  Client* client = nullptr;
  uint32_t connection = 0;
  bool online = false;
  int graceMs = 0;
  int meter = 0;
  std::string stateTopic;  // or the status
  std::vector<DiscoveryConfig> discovery;
  std::vector<std::string> clear;
  std::vector<StateMessage> messages;
};

struct Event {
  enum class Kind { Connected, Disconnected, Acked, Refused, Log };
  Kind kind = Kind::Log;
  uint32_t connection = 0;
  MqttHub::Acked acked;
  std::string text;
};

}  // namespace mqtt
