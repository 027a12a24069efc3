#include "mqtt/topics.h"

std::string stateTopic(std::string_view prefix, std::string_view meter) {
  return std::string(prefix) + '/' + std::string(meter) + "/state";
}

std::string availabilityTopic(std::string_view prefix, std::string_view meter) {
  return std::string(prefix) + '/' + std::string(meter) + "/availability";
}

std::string gatewayStatusTopic(std::string_view prefix, std::string_view gatewayId) {
  return std::string(prefix) + "/gateway/" + std::string(gatewayId) + "/status";
}
