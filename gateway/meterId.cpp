#include "meterId.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>

namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Bytes of the UTF-8 sequence that `lead` starts (1 for a byte that starts none).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string hexBytes(std::string_view bytes) {
  std::string out;
  char buf[8];
  for (const char c : bytes) {
    std::snprintf(buf, sizeof buf, "%s0x%02X", out.empty() ? "" : " ", static_cast<unsigned char>(c));
    out += buf;
  }
  return out;
}

// The first character of `text` that the MQTT library refuses, as a phrase ("the character
// U+0085" or "the bytes 0xED 0xA0 0x80"); empty when it takes all of it.
std::string refusedCharacter(std::string_view text) {
  if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS) return {};
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
    const std::string_view one = text.substr(at, n);
    if (mosquitto_validate_utf8(one.data(), static_cast<int>(n)) != MOSQ_ERR_SUCCESS) {
      if (n == 1 && static_cast<unsigned char>(one[0]) < 0x80) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "the control character U+%04X", static_cast<unsigned char>(one[0]));
        return buf;
      }
      // Well-formed but refused (C1 controls, noncharacters) or not UTF-8 at all.
      return "the bytes " + hexBytes(one);
    }
    at += n;
  }
  return "bytes that are not UTF-8";
}

}  // namespace

namespace meter_id {

std::string problem(std::string_view id) {
  if (id.empty()) return "the name is empty";
  if (id.size() > maxIdBytes) return "the name is longer than " + std::to_string(maxIdBytes) + " bytes";
  for (const char c : {'/', '+', '#'}) {
    if (id.find(c) != std::string_view::npos) {
      return std::string("the name holds a '") + c + "', which MQTT reads as " +
             (c == '/' ? "a topic level separator" : "a wildcard");
    }
  }
  if (const std::string refused = refusedCharacter(id); !refused.empty())
    return "the name holds " + refused + ", which MQTT refuses in a topic";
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
  if (const std::string refused = refusedCharacter(prefix); !refused.empty())
    return "the prefix holds " + refused + ", which MQTT refuses in a topic";
  if (mosquitto_pub_topic_check2(prefix.data(), prefix.size()) != MOSQ_ERR_SUCCESS)
    return "MQTT refuses the prefix as a topic";
  return {};
}

}  // namespace meter_id
