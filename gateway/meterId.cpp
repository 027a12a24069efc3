#include "meterId.h"

#include <mosquitto.h>

#include <cstdio>

#include "meterName.h"

namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The library's own check of a topic's characters. meter_name's rule is the same written out
// (the tests hold the two to the same answers); the library has the last word all the same.
bool libraryTakes(std::string_view text) {
  return mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

// ASCII letters lowercase, as Home Assistant's entity ids have them.
std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

namespace meter_id {

std::string problem(std::string_view id) {
  if (std::string why = meter_name::problem(id); !why.empty()) return why;
  if (!libraryTakes(id)) return "the name holds bytes that MQTT refuses in a topic";
  return textProblem(id);
}

std::string textProblem(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "it holds a NUL (U+0000)";
  // The controls' UTF-8: U+061C is D8 9C; the others are E2 80 8E/8F, E2 80 AA-AE, E2 81 A6-A9.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned code = 0;
    if (b(0) == 0xD8 && b(1) == 0x9C) {
      code = 0x061C;
    } else if (b(0) == 0xE2 && i + 2 < text.size()) {
      if (b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE))) code = 0x2000 + b(2) - 0x80;
      if (b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9) code = 0x2040 + b(2) - 0x80;
    }
    if (code != 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", code);
      return std::string("it holds the bidirectional control U+") + hex + ", which makes it read otherwise than it is";
    }
  }
  return {};
}

std::string homeAssistantId(std::string_view text) {
  std::string id(text);
  for (char& c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return id;
}

std::string clash(std::string_view id, const std::vector<std::string>& others) {
  const std::string spelt = homeAssistantId(id);
  const std::string ha = lowercase(spelt);
  for (const std::string& other : others) {
    if (other == id) return "a second meter with the id " + quoted(id);
    if (lowercase(other) == lowercase(std::string(id))) {
      return "the meter " + quoted(other) + " differs from it only in case (Home Assistant would make them one)";
    }
    if (lowercase(homeAssistantId(other)) == ha) {
      return "its Home Assistant id " + quoted(spelt) + " is that of the meter " + quoted(other) +
             " (one would replace the other in Home Assistant)";
    }
  }
  return {};
}

std::string prefixProblem(std::string_view prefix) {
  if (prefix.empty()) return "the prefix is empty";
  if (prefix.size() > maxPrefixBytes) return "the prefix is longer than " + std::to_string(maxPrefixBytes) + " bytes";
  if (prefix.front() == '$') return "the prefix starts with '$', which marks the broker's own topics";
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = prefix.find('/', start);
    const std::string_view level = prefix.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (level.empty()) return "the prefix has an empty topic level (a '/' at either end or two together)";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const char c : {'+', '#', ' '}) {
    if (prefix.find(c) != std::string_view::npos) {
      return std::string("the prefix holds ") + (c == ' ' ? "a space" : std::string("a '") + c + "', a wildcard");
    }
  }
  if (const std::string refused = meter_name::refusedCharacter(prefix); !refused.empty())
    return "the prefix holds " + refused + ", which MQTT refuses in a topic";
  if (!libraryTakes(prefix)) return "the prefix holds bytes that MQTT refuses in a topic";
  if (mosquitto_pub_topic_check2(prefix.data(), prefix.size()) != MOSQ_ERR_SUCCESS)
    return "MQTT refuses the prefix as a topic";
  return {};
}

}  // namespace meter_id
