// What may name a meter and prefix its topics.
#include "meterId.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cstdio>
#include <string>

#include "meterName.h"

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

// Whether the library takes `text`'s characters in a topic.
bool libraryValid(const std::string& text) {
  return mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

std::string hex(const std::string& text) {
  std::string out;
  char buf[4];
  for (const char c : text) {
    std::snprintf(buf, sizeof buf, " %02X", static_cast<unsigned char>(c));
    out += buf;
  }
  return out.empty() ? "(empty)" : out;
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

TEST(MeterId, BidirectionalControlsAndNulAreRefused) {
  const Case cases[] = {
      {"plain", "House", nullptr},
      {"right-to-left override U+202E", "a\xE2\x80\xAE" "b", "U+202E"},
      {"left-to-right embedding U+202A", "\xE2\x80\xAA" "a", "U+202A"},
      {"left-to-right mark U+200E", "a\xE2\x80\x8E", "U+200E"},
      {"right-to-left mark U+200F", "a\xE2\x80\x8F", "U+200F"},
      {"isolate U+2066", "a\xE2\x81\xA6", "U+2066"},
      {"pop isolate U+2069", "a\xE2\x81\xA9", "U+2069"},
      {"Arabic letter mark U+061C", "a\xD8\x9C", "U+061C"},
      {"NUL", std::string("a\0b", 3), "NUL"},
  };
  for (const Case& c : cases) {
    const std::string why = meter_id::textProblem(c.text);
    if (c.said == nullptr) {
      EXPECT_EQ(why, "") << c.what;
    } else {
      EXPECT_NE(why.find(c.said), std::string::npos) << c.what << ": " << why;
      EXPECT_NE(meter_id::problem(c.text), "") << c.what;
    }
  }
  EXPECT_EQ(meter_id::textProblem("Z\xC3\xA4hler \xE2\x80\x94 K\xC3\xBC" "che"), "");  // an em dash, umlauts
}

TEST(MeterId, HomeAssistantIdsMustDiffer) {
  const std::vector<std::string> others{"a.b", "bench"};
  EXPECT_EQ(meter_id::homeAssistantId("a.b c-d_e\xC3\xA4"), "a_b_c-d_e__");
  EXPECT_NE(meter_id::clash("a_b", others).find("Home Assistant id \"a_b\" is that of the meter \"a.b\""),
            std::string::npos);
  EXPECT_NE(meter_id::clash("a b", others).find("\"a.b\""), std::string::npos);
  EXPECT_NE(meter_id::clash("bench", others).find("a second meter with the id \"bench\""), std::string::npos);
  // Home Assistant's entity ids are lowercase: ids that differ only in case would be one.
  EXPECT_NE(meter_id::clash("Bench", others).find("the meter \"bench\" differs from it only in case"), std::string::npos);
  EXPECT_NE(meter_id::clash("A.B", others).find("\"a.b\""), std::string::npos);
  EXPECT_NE(meter_id::clash("A_b", others).find("Home Assistant id \"A_b\" is that of the meter \"a.b\""),
            std::string::npos);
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

// The simulated meters' names keep to meter_name's rule, the library's check written out so
// that the simulator links no MQTT library: on every text that could tell them apart, the
// two must agree, and acgate's ids must be the names the simulator may publish.
TEST(MeterId, TheNameRuleIsTheLibrarys) {
  const std::string tricky[] = {
      "bench", " ", "~", "Z\xC3\xA4hler", "\xE2\x82\xAC",              // taken
      std::string("a\0b", 3), "\x01", "\x1F", "\x7F",                     // C0 controls, DEL
      "\xC2\x80", "\xC2\x9F", "\xC2\xA0",                                 // C1 controls; U+00A0 taken
      "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xE0\xA0\x80",  // overlong; U+0800 taken
      "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF0\x90\x80\x80",          // overlong; U+10000 taken
      "\xED\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xEE\x80\x80",      // around the surrogates
      "\xEF\xB7\x8F", "\xEF\xB7\x90", "\xEF\xB7\xAF", "\xEF\xB7\xB0",      // around U+FDD0-U+FDEF
      "\xEF\xBF\xBD", "\xEF\xBF\xBE", "\xEF\xBF\xBF",                       // U+FFFD, U+FFFE, U+FFFF
      "\xF0\x9F\x98\x80", "\xF0\x9F\xBF\xBE", "\xF0\x9F\xBF\xBF",          // U+1F600, U+1FFFE, U+1FFFF
      "\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBE", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",  // the end of Unicode
      "\xF5\x80\x80\x80", "\xF7\xBF\xBF\xBF", "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80",
      "\xFE", "\xFF", "\x80", "\xBF", "a\x80" "b",                           // never UTF-8, lone continuations
      "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xC3" "A", "\xE2\x82" "A", "a\xF0\x9F\x98" "b",  // cut short
      "\xC3\xA4\xC3", "\xE2\x82\xAC\xED\xA0\x80",                           // good, then refused
      "\xED\xA0\xBD\xED\xB8\x80",                                         // a surrogate pair (CESU-8)
  };
  for (const std::string& t : tricky) {
    EXPECT_EQ(meter_name::refusedCharacter(t).empty(), libraryValid(t)) << hex(t);
    EXPECT_EQ(meter_name::problem(t).empty(), libraryTakes(t)) << hex(t);
    EXPECT_EQ(meter_id::problem(t), meter_name::problem(t)) << hex(t);
  }

  // Every text of one or two bytes, every one of three led by 0xE0-0xEF, and every one of
  // four led by 0xF0-0xFF whose last two bytes are at or beside the continuation bytes' ends.
  long texts = 0, differ = 0;
  auto compare = [&](const std::string& t) {
    ++texts;
    if (meter_name::refusedCharacter(t).empty() != libraryValid(t) && ++differ <= 10) ADD_FAILURE() << hex(t);
  };
  for (int a = 0; a < 256; ++a) {
    compare(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) compare({static_cast<char>(a), static_cast<char>(b)});
  }
  for (int a = 0xE0; a <= 0xEF; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c = 0; c < 256; ++c) compare({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
  const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0xBD, 0xBE, 0xBF, 0xC0, 0xFF};
  for (int a = 0xF0; a <= 0xFF; ++a)
    for (int b = 0; b < 256; ++b)
      for (const int c : edges)
        for (const int d : edges)
          compare({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
  EXPECT_EQ(differ, 0) << "of " << texts;
}

}  // namespace
