// acgate --reconcile DAY: per meter, the day's energy in the local database against the
// server's daily rollup of this gateway's readings.
#pragma once

#include <optional>
#include <string>

#include "gateway/options.h"

// Energy differences above this are listed (kWh).
inline constexpr double reconcileToleranceKWh = 0.001;

// Prints one line per meter and energy whose two figures differ by more than 1 Wh, then a
// summary. 0: they agree; 1: differences; 2: the day, the local database or the server could
// not be used (said on standard error).
int reconcile(const GatewayOptions& options, const std::optional<std::string>& pgPassword);
