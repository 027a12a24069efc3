#include "valueText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

std::string valueText(double value) {
  // Large enough for the longest shortest-form double: sign, 17 digits, point, e-308.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  const double magnitude = std::fabs(value);
  const bool fixed = magnitude == 0.0 || (magnitude >= 0.0001 && magnitude < 1e16);
  // The scientific form already is the exponent notation wanted (at least two exponent
  // digits, sign always, no point after a single digit); inf and nan pass through too.
  if (!fixed || !std::isfinite(value)) return std::string(sci);

  // Split "-d.ddde+XX" into sign, digit string and decimal exponent.
  std::string_view rest = sci;
  std::string out;
  if (rest.front() == '-') {
    out += '-';
    rest.remove_prefix(1);
  }
  const std::size_t ePos = rest.find('e');
  std::string digits;
  for (char c : rest.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(rest.substr(ePos + 1)).c_str());

  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, intDigits);
    out += '.';
    out += digits.substr(intDigits);
  }
  return out;
}
