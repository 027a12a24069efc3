// The hook through which the engine hands each interval's results to the telemetry writer.
#pragma once

#include "meter.h"

// Builds the result frame from result and sends it; called by EM_processForegroundData as
// its last step when datasendflag is 1. Defined by the board's telemetry writer (a test
// supplies its own), not by the engine library.
void EM_sendResultFrame(const EM_Phase_Results* result);
