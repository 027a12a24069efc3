// The topics acgate publishes under its prefix, and what a meter's availability topic says.
#pragma once

#include <string>
#include <string_view>

std::string stateTopic(std::string_view prefix, std::string_view meter);
std::string availabilityTopic(std::string_view prefix, std::string_view meter);
std::string gatewayStatusTopic(std::string_view prefix, std::string_view gatewayId);
inline constexpr std::string_view payloadOnline = "online";
inline constexpr std::string_view payloadOffline = "offline";
