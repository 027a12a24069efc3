// Test support: puts every static instance of the engine back to its load-time value, so
// that each test case starts from the state the firmware has after loading.
#pragma once

namespace engine_state {

// Restores the values captured when the test program started (before any test ran).
void restore();

}  // namespace engine_state
