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
bool runOnSimulator(const std::string& simulator, const std::string& tmpDir,
                    const std::vector<CodePair>& pairs, std::vector<Reading>& readings,
                    std::string& why);

// Generates the pairs of every point and runs them on `jobs` simulators at a time.
std::vector<PointResult> runGrid(const std::string& simulator, const std::string& tmpDir,
                                 const std::vector<Point>& grid, const RunLength& len, int jobs);

}  // namespace accuracy
