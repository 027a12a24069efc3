// The test program's result-frame hook: records each call instead of sending.
#include "engine_fixture.h"
#include "telemetry.h"

SentFrames& sentFrames() {
  static SentFrames frames;
  return frames;
}

void EM_sendResultFrame(const EM_Phase_Results* result) { sentFrames().results.push_back(*result); }
