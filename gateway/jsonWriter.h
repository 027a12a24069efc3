// The JSON that acgate writes (state messages, its status, discovery configs): appended
// piece by piece into a std::string, no document in memory.
#pragma once

#include <string>
#include <string_view>

// Appends `value` as a JSON number (shortest text that reads back as the same double;
// null for a value JSON cannot hold).
void appendNumber(std::string& out, double value);
// Appends `s` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view s);

