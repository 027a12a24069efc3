#include "meterName.h"

#include <algorithm>
#include <cstdio>

namespace {

// Bytes of the UTF-8 sequence that `lead` starts (1 for a byte that starts none). A text is
// cut into sequences by this alone, so that a refused one is named with the bytes it spans.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Whether one sequence (as sequenceLength cuts it, shorter at the end of a text) encodes a
// character that MQTT takes.
bool takenCharacter(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  char32_t c = 0;  // the code point, built 6 bits per continuation byte
  if (lead < 0x80) {
    length = 1, c = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {  // 0xC0 and 0xC1 could only start an overlong form
    length = 2, c = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {  // 0xF5 to 0xF7 could only start code points past U+10FFFF
    length = 4, c = lead & 0x07u;
  } else {
    return false;  // a continuation byte without its lead, or 0xF8 to 0xFF (never UTF-8)
  }
  if (bytes.size() != length) return false;  // cut short at the end of the text
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0u) != 0x80u) return false;  // not a continuation byte
    c = (c << 6) | (b & 0x3Fu);
  }
  static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};  // least code point of each length
  if (c < shortest[length] || c > 0x10FFFF) return false;               // overlong, or past Unicode
  if (c >= 0xD800 && c <= 0xDFFF) return false;                          // UTF-16 surrogates
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;                          // noncharacters
  if ((c & 0xFFFEu) == 0xFFFEu) return false;                            // U+xxFFFE, U+xxFFFF: noncharacters
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;               // C0 controls, DEL, C1 controls
  return true;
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

}  // namespace

namespace meter_name {

std::string refusedCharacter(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
    const std::string_view one = text.substr(at, n);
    if (!takenCharacter(one)) {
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
  return {};
}

std::string problem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > maxBytes) return "the name is longer than " + std::to_string(maxBytes) + " bytes";
  for (const char c : {'/', '+', '#'}) {
    if (name.find(c) != std::string_view::npos) {
      return std::string("the name holds a '") + c + "', which MQTT reads as " +
             (c == '/' ? "a topic level separator" : "a wildcard");
    }
  }
  if (const std::string refused = refusedCharacter(name); !refused.empty())
    return "the name holds " + refused + ", which MQTT refuses in a topic";
  return {};
}

}  // namespace meter_name
