// What may name a meter: the rule that a simulated meter's published name and, in acgate,
// every meter id keep to. A name is one level of MQTT topics (<prefix>/<name>/state), so it
// holds only what the broker's client library takes in a topic. The library's check is
// written out here, so that the simulator links no MQTT library; gateway/tests holds the two
// to the same answers. Plain C++, standard library only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace meter_name {

inline constexpr std::size_t maxBytes = 64;

// Why `name` cannot name a meter; empty when it can. A name is 1 to 64 bytes of UTF-8 that
// MQTT takes in a topic (see refusedCharacter), without '/', '+' or '#'.
std::string problem(std::string_view name);

// The first character of `text` that MQTT refuses in a topic, as a phrase ("the control
// character U+000A", "the bytes 0xED 0xA0 0x80"); empty when it takes all of it. MQTT takes
// well-formed UTF-8 (each character in its shortest form, no UTF-16 surrogates, nothing past
// U+10FFFF, no sequence cut short) without control characters (U+0000-U+001F, U+007F-U+009F)
// and without noncharacters (U+FDD0-U+FDEF and the last two of every plane: U+FFFE, U+FFFF,
// U+1FFFE, ... U+10FFFF).
std::string refusedCharacter(std::string_view text);

}  // namespace meter_name
