// What may name a meter and prefix its topics in acgate. A meter id is a level of MQTT topics
// (<prefix>/<id>/state) and, spelled for Home Assistant, part of the discovery topics and
// unique ids. The id keeps to the rule that the simulated meters' names share
// (firmware/sim/ports/meterName.h); the broker's client library has the last word on what a
// topic may hold. Plain C++ on libmosquitto's checks, no Qt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace meter_id {

inline constexpr std::size_t maxPrefixBytes = 128;

// Why `id` cannot name a meter; empty when it can. An id is 1 to 64 bytes of UTF-8 that the
// MQTT library takes in a topic (no control characters U+0000-U+001F and U+007F-U+009F, no
// noncharacters such as U+FDD0 or U+FFFE), without '/', '+' or '#'.
std::string problem(std::string_view id);

// Why `text` cannot stand as a meter's id or name: a NUL (which cuts the text short in
// PostgreSQL and in C strings) or a bidirectional control (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), which makes it read otherwise than it is. Empty when it holds
// neither.
std::string textProblem(std::string_view text);

// The id as Home Assistant spells it: letters, digits, '_' and '-' kept, every other byte '_'.
std::string homeAssistantId(std::string_view text);

// Why the meter `id` cannot go beside the meters `others`: one of them has the same id, an id
// that differs only in case, or a Home Assistant id that is the same but for case (Home
// Assistant makes its entity ids lowercase, so one meter would take the other's entities).
// Empty when it can.
std::string clash(std::string_view id, const std::vector<std::string>& others);

// Why `prefix` cannot begin every topic; empty when it can. Levels separated by '/', none of
// them empty, no '+', '#', spaces or anything the MQTT library refuses in a topic, not
// starting with '$' (the broker's own topics), at most 128 bytes.
std::string prefixProblem(std::string_view prefix);

}  // namespace meter_id
