// COPY's text format: the rows of a batch as the server reads them from STDIN.
#pragma once

#include <string>
#include <string_view>

#include "reading.h"

// Appends `text` with backslash, tab and line ends escaped.
void appendCopyText(std::string& out, std::string_view text);
// Appends the shortest text that reads back as the same double; NaN (NULL in the local
// table) as NULL.
void appendCopyNumber(std::string& out, double value);
// Appends one row of acmeter.readings: gateway, meter, seq, time_utc, the seven values and
// the four totals, tab-separated, with its line end.
void appendCopyRow(std::string& out, std::string_view gatewayId, std::string_view meter, const GatewayReading& r);
