// The rollups of the readings on the server: per meter per minute, per 15 minutes and per
// day, their views, and the function that folds new readings into them.
#pragma once

#include <string>

// The SQL that makes them (part of the schema's upgrade to version 2).
std::string rollupSchemaSql();

// Readings folded per meter at most in one call of acmeter.fold_rollups.
inline constexpr int foldRowsPerMeter = 100000;
