// The PC's two clocks, in ms: the monotonic one for waits, periods and time-outs (never goes
// back, starts at an arbitrary point), the wall clock for what readings are stamped with.
#pragma once

#include <cstdint>

// Monotonic clock, ms since an arbitrary start (the system's boot).
int64_t monotonicMs();

// Wall clock, ms since 1970-01-01 UTC.
int64_t wallClockMs();
