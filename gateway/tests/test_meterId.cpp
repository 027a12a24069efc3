// What may name a meter and prefix its topics.
#include "meterId.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>

namespace {

struct Case {
  const char* what;
  std::string text;
  const char* said;  // in the reason; nullptr: taken
};

// Whether the library would publish to a topic holding `level`: what the rule must match.
bool libraryTakes(const std::string& level) {
  const std::string topic = "acmeter/" + level + "/state";
  return mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS &&
         mosquitto_pub_topic_check2(topic.data(), topic.size()) == MOSQ_ERR_SUCCESS;
}

// Each case taken (and by the library too) or refused with its reason.
template <std::size_t N>
void holdsFor(const Case (&cases)[N], std::string (*rule)(std::string_view)) {
  for (const Case& c : cases) {
    const std::string why = rule(c.text);
    if (c.said == nullptr) {
      EXPECT_EQ(why, "") << c.what;
      EXPECT_TRUE(libraryTakes(c.text)) << c.what;
    } else {
      EXPECT_NE(why.find(c.said), std::string::npos) << c.what << ": " << why;
    }
  }
}

TEST(MeterId, WhatMayNameAMeter) {
  const Case cases[] = {
      {"plain", "bench", nullptr},
      {"with dash and dot", "rack-1.a", nullptr},
      {"umlaut", "Z\xC3\xA4hler", nullptr},
      {"space", "with space", nullptr},
      {"64 bytes", std::string(64, 'm'), nullptr},
      {"empty", "", "empty"},
      {"65 bytes", std::string(65, 'm'), "longer than 64 bytes"},
      {"slash", "a/b", "'/'"},
      {"plus", "a+", "'+', which MQTT reads as a wildcard"},
      {"hash", "a#", "'#'"},
      {"line break", "line\nbreak", "the control character U+000A"},
      {"NUL", std::string("a\0b", 3), "the control character U+0000"},
      {"DEL", "del\x7F", "the control character U+007F"},
      {"C1 control U+0085", "a\xC2\x85", "the bytes 0xC2 0x85, which MQTT refuses in a topic"},
      {"noncharacter U+FDD0", "a\xEF\xB7\x90", "the bytes 0xEF 0xB7 0x90"},
      {"noncharacter U+FFFE", "\xEF\xBF\xBE", "0xEF 0xBF 0xBE"},
      {"surrogate", "\xED\xA0\x80", "0xED 0xA0 0x80"},
      {"not UTF-8", "a\xFF", "0xFF"},
      {"cut sequence", "a\xC3", "0xC3"},
  };
  holdsFor(cases, meter_id::problem);
}

TEST(MeterId, HomeAssistantIdsMustDiffer) {
  const std::vector<std::string> others{"a.b", "bench"};
  EXPECT_EQ(meter_id::homeAssistantId("a.b c-d_e\xC3\xA4"), "a_b_c-d_e__");
  EXPECT_NE(meter_id::clash("a_b", others).find("Home Assistant id \"a_b\" is that of the meter \"a.b\""),
            std::string::npos);
  EXPECT_NE(meter_id::clash("a b", others).find("\"a.b\""), std::string::npos);
  EXPECT_NE(meter_id::clash("bench", others).find("a second meter with the id \"bench\""), std::string::npos);
  EXPECT_EQ(meter_id::clash("Bench", others), "");  // Home Assistant ids keep the case
  EXPECT_EQ(meter_id::clash("a-b", others), "");
}

TEST(MeterId, WhatMayPrefixTopics) {
  const Case cases[] = {
      {"default", "acmeter", nullptr},
      {"levels", "site/rack1/meters", nullptr},
      {"128 bytes", std::string(128, 'p'), nullptr},
      {"umlaut", "geb\xC3\xA4ude", nullptr},
      {"empty", "", "empty"},
      {"very long", std::string(70000, 'p'), "longer than 128 bytes"},
      {"leading slash", "/acmeter", "empty topic level"},
      {"trailing slash", "acmeter/", "empty topic level"},
      {"two slashes", "two//slash", "empty topic level"},
      {"plus", "site/+", "'+', a wildcard"},
      {"hash", "site/#", "'#', a wildcard"},
      {"space", "sp ace", "a space"},
      {"broker's own", "$SYS/x", "'$'"},
      {"C1 control", "a\xC2\x85", "0xC2 0x85"},
      {"tab", "a\tb", "U+0009"},
  };
  holdsFor(cases, meter_id::prefixProblem);
}

}  // namespace
