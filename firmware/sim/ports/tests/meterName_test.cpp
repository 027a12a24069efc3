// What may name a meter: the reasons a name is refused (gateway/tests holds the rule to the
// MQTT library's own check).
#include "meterName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MeterName, WhatMayNameAMeter) {
  struct Case {
    const char* what;
    std::string text;
    const char* said;  // in the reason; nullptr: taken
  };
  const Case cases[] = {
      {"plain", "bench", nullptr},
      {"with dash and dot", "rack-1.a", nullptr},
      {"umlaut", "Z\xC3\xA4hler", nullptr},
      {"space", "with space", nullptr},
      {"64 bytes", std::string(64, 'm'), nullptr},
      {"four-byte character", "\xF0\x9F\x98\x80", nullptr},
      {"empty", "", "empty"},
      {"65 bytes", std::string(65, 'm'), "longer than 64 bytes"},
      {"slash", "a/b", "'/', which MQTT reads as a topic level separator"},
      {"plus", "a+", "'+', which MQTT reads as a wildcard"},
      {"hash", "a#", "'#'"},
      {"line break", "line\nbreak", "the control character U+000A, which MQTT refuses in a topic"},
      {"NUL", std::string("a\0b", 3), "the control character U+0000"},
      {"DEL", "del\x7F", "the control character U+007F"},
      {"C1 control U+0085", "a\xC2\x85", "the bytes 0xC2 0x85, which MQTT refuses in a topic"},
      {"noncharacter U+FDD0", "a\xEF\xB7\x90", "the bytes 0xEF 0xB7 0x90"},
      {"noncharacter U+FFFE", "\xEF\xBF\xBE", "0xEF 0xBF 0xBE"},
      {"noncharacter U+10FFFF", "\xF4\x8F\xBF\xBF", "0xF4 0x8F 0xBF 0xBF"},
      {"surrogate", "\xED\xA0\x80", "0xED 0xA0 0x80"},
      {"overlong", "\xE0\x81\x81", "0xE0 0x81 0x81"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "0xF4 0x90 0x80 0x80"},
      {"not UTF-8", "a\xFF", "0xFF"},
      {"cut sequence", "a\xC3", "0xC3"},
      {"broken sequence", "\xC3" "A", "0xC3 0x41"},
  };
  for (const Case& c : cases) {
    const std::string why = meter_name::problem(c.text);
    if (c.said == nullptr) {
      EXPECT_EQ(why, "") << c.what;
    } else {
      EXPECT_NE(why.find(c.said), std::string::npos) << c.what << ": " << why;
    }
  }
}

TEST(MeterName, TheFirstRefusedCharacter) {
  EXPECT_EQ(meter_name::refusedCharacter("Z\xC3\xA4hler"), "");
  EXPECT_EQ(meter_name::refusedCharacter("a\tb\x7F"), "the control character U+0009");
  EXPECT_EQ(meter_name::refusedCharacter("\xC3\xA4\xED\xBF\xBF\x01"), "the bytes 0xED 0xBF 0xBF");
  EXPECT_EQ(meter_name::refusedCharacter("ok\xF0\x9F\x98"), "the bytes 0xF0 0x9F 0x98");
}

}  // namespace
