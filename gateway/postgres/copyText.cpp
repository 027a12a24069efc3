#include "postgres/copyText.h"

#include <charconv>
#include <cmath>

void appendCopyText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

void appendCopyNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\\N";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void appendCopyRow(std::string& copy, std::string_view gatewayId, std::string_view meter, const GatewayReading& r) {
  appendCopyText(copy, gatewayId);
  copy += '\t';
  appendCopyText(copy, meter);
  copy += '\t';
  copy += std::to_string(r.seq);
  copy += '\t';
  copy += text(r.time);
  for (double v : {r.vrms, r.irms, r.freq, r.p, r.q, r.s, r.pf, r.energy.importKWh, r.energy.exportKWh,
                   r.energy.laggingKvarh, r.energy.leadingKvarh}) {
    copy += '\t';
    appendCopyNumber(copy, v);
  }
  copy += '\n';
}
