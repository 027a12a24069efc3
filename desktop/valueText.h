// How acdesk writes a decoded value into a result field.
#pragma once

#include <string>

// Shortest digits that read back as the same double. Fixed notation with at least one
// digit after the point for zero and for magnitudes from 0.0001 up to below 1e16
// (230.0, 0.062, -0.0); exponent notation otherwise (-1.8014398509481984e+16, 5e-05).
std::string valueText(double value);
