// Runs the firmware on the simulated board for one load: the pairs go to a sample file,
// `acfront-sim --samples FILE --stdout --start` runs the whole firmware (start-up, ADC
// interrupt, engine, telemetry) over them, and its frames come back decoded.
#pragma once

#include <string>
#include <vector>

#include "bench.h"
#include "signal_model.h"

namespace accuracy {

// False with a reason in `why` when the simulator could not be run, failed, or sent
// something that is not a stream of frames. `tmpDir` holds the sample file while it runs.
// `flash`: the calibration sector's file for --flash (empty: none, the sector erased).
bool runOnSimulator(const std::string& simulator, const std::string& tmpDir,
                    const std::vector<CodePair>& pairs, std::vector<Reading>& readings,
                    std::string& why, const std::string& flash = {});

// Generates the pairs of every point at each start phase of `setup` and runs them on `jobs`
// simulators at a time; each point's result holds the worst of its start phases.
std::vector<PointResult> runGrid(const std::string& simulator, const std::string& tmpDir,
                                 const std::vector<Point>& grid, const RunLength& len, int jobs,
                                 const Setup& setup = {});

// Calibrates the board of `setup` as accal does, at 230 V 5 A and power factor 1 and then at
// 60 degrees, into the sector file `setup.flash` (made anew). False with the reason.
bool calibrateBoard(const std::string& simulator, const std::string& tmpDir, const RunLength& len,
                    const Setup& setup, std::string& why);

}  // namespace accuracy
