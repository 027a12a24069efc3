#include "meterId.h"

#include <mosquitto.h>

#include "meterName.h"

namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The library's own check of a topic's characters. meter_name's rule is the same written out
// (the tests hold the two to the same answers); the library has the last word all the same.
bool libraryTakes(std::string_view text) {
  return mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

}  // namespace

namespace meter_id {

std::string problem(std::string_view id) {
  if (std::string why = meter_name::problem(id); !why.empty()) return why;
  if (!libraryTakes(id)) return "the name holds bytes that MQTT refuses in a topic";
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
  const std::string ha = homeAssistantId(id);
  for (const std::string& other : others) {
    if (other == id) return "a second meter with the id " + quoted(id);
    if (homeAssistantId(other) == ha) {
      return "its Home Assistant id " + quoted(ha) + " is that of the meter " + quoted(other) +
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
